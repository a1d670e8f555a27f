"""The cameras and the background PE lists of the scaling examples (distributed_simulation.py,
threaded_simulation.py): constructor keywords without the seed, so that every shard builds
its own camera with a seed of its own."""

from __future__ import annotations

from pathlib import Path
from typing import TypedDict

import numpy as np
import numpy.typing as npt

DATA_DIR = Path(__file__).resolve().parent / "data"
NS = 1e-9


class FlashCamArgs(TypedDict):
    """FlashCam constructor keywords, except the seed."""

    time_spectrum: str
    amplitude_spectrum: str
    pmt_time_step: float
    adc_step: float
    pulse_shape: str
    jitter: int
    gain: float
    offset: float
    preamp_clip: float
    noise: float
    clip: float
    waveform_samples: int
    retrigger_offset: int
    trigger_kernel: list[int]
    adc_threshold: int
    trigger_norm: int
    trigger_offset: int


class MultiPMTArgs(TypedDict):
    """MultiPMT constructor keywords, except the seed."""

    time_spectrum: str
    amplitude_spectrum: str
    pmt_time_step: float
    tot_step: float
    tot_pulse_shape: str
    tot_threshold: float
    tot_dead_time: float
    tot_noise: float
    tot_jitter: float
    adc_step: float
    adc_pulse_shape: str
    adc_jitter: int
    adc_gain: float
    adc_offset: float
    adc_noise: float
    adc_clip: float
    sample_delay: float


# The cameras of examples/demo.py (see there for the choice of values). The FlashCam
# threshold sits about four PEs above the mean level of 0.2 GHz of night-sky background, so
# that the background alone triggers now and then.
FLASHCAM = FlashCamArgs(
    time_spectrum=str(DATA_DIR / "time_spectrum.txt"),
    amplitude_spectrum=str(DATA_DIR / "amplitude_spectrum.txt"),
    pmt_time_step=0.25 * NS,
    adc_step=4.0 * NS,
    pulse_shape=str(DATA_DIR / "flashcam_pulse_shape.txt"),
    jitter=-1,
    gain=16.0,
    offset=400.0,
    preamp_clip=4000.0,
    noise=3.0,
    clip=4095.0,
    waveform_samples=25,
    retrigger_offset=25,
    trigger_kernel=[1, 1, 1, 1],
    adc_threshold=500,
    trigger_norm=4,
    trigger_offset=-6,
)
MULTIPMT = MultiPMTArgs(
    time_spectrum=str(DATA_DIR / "time_spectrum.txt"),
    amplitude_spectrum=str(DATA_DIR / "amplitude_spectrum.txt"),
    pmt_time_step=1.0 * NS,
    tot_step=1.0 * NS,
    tot_pulse_shape=str(DATA_DIR / "multipmt_tot_pulse_shape.txt"),
    tot_threshold=0.3,
    tot_dead_time=5.0 * NS,
    tot_noise=0.02,
    tot_jitter=0.3 * NS,
    adc_step=4.0 * NS,
    adc_pulse_shape=str(DATA_DIR / "multipmt_adc_pulse_shape.txt"),
    adc_jitter=-1,
    adc_gain=50.0,
    adc_offset=200.0,
    adc_noise=2.0,
    adc_clip=4095.0,
    sample_delay=11.0 * NS,
)

# Background of the examples: FlashCam 0.2 GHz of night-sky background per pixel over 4 us,
# MultiPMT 1 MHz per PMT over 100 us.
BACKGROUND = {"flashcam": (0.2e9, 4e-6), "multipmt": (1e6, 100e-6)}


def background(
    n_channels: int, rate_hz: float, window_s: float, seed: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """Uniform background PEs as (channel, time) arrays, channel by channel: a stand-in for
    the output of a background simulation."""
    rng = np.random.default_rng(seed)
    counts = rng.poisson(rate_hz * window_s, size=n_channels)
    channels = np.repeat(np.arange(n_channels, dtype=np.int64), counts)
    return channels, rng.uniform(0.0, window_s, size=len(channels))
