"""Benchmark workloads: camera configurations (the reference cameras of deravirazev.presets
with some settings changed) and PE streams.

Everything is drawn from fixed seeds, so the driver, its memory-measuring children and the
floor program all see the same inputs. PE streams start at 1 us, and each channel's times
are sorted as a background simulation writes them (except W1u, which shuffles W1's PEs).
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

NS = 1e-9
US = 1e-6
MS = 1e-3
STREAM_START = 1.0 * US

# FlashCam: the reference camera (0.25 ns PMT grid, 250 MS/s ADC with random phase) with
# 128-sample records and a threshold a few single-PE peaks above the background level.
FLASHCAM_GAIN = 15.0
FLASHCAM_SINGLE_PES_ABOVE_BACKGROUND = 4.0
FLASHCAM_SEED = 8

# MultiPMT: the reference module (1 ns PMT and TDC grid, 4 ns ADC with random phase) with
# more ToT noise and jitter.
MULTIPMT_SEED = 9


def presets() -> Any:
    """deravirazev.presets, imported on first use: the driver puts the build under test on
    sys.path before it builds a workload."""
    from deravirazev import presets

    return presets


def background_level_lsb(rate_hz: float) -> float:
    """Mean ADC level that a Poisson PE rate adds (the amplitude spectrum has mean 1)."""
    from deravirazev import spectra

    t, shape = spectra.read(presets().flashcam_settings()["pulse_shape"])
    return rate_hz * FLASHCAM_GAIN * float(shape.sum() * (t[1] - t[0]))


def flashcam_threshold(rate_hz: float) -> int:
    """Offset plus the background level plus 4 single-PE peaks."""
    return int(
        round(
            presets().flashcam_settings()["offset"]
            + background_level_lsb(rate_hz)
            + FLASHCAM_SINGLE_PES_ABOVE_BACKGROUND * FLASHCAM_GAIN
        )
    )


def flashcam_config(rate_hz: float) -> dict[str, Any]:
    """Keyword arguments of deravirazev.FlashCam (the trigger kernel as a plain list)."""
    return dict(
        presets().flashcam_settings(
            gain=FLASHCAM_GAIN,
            waveform_samples=128,
            retrigger_offset=32,
            adc_threshold=flashcam_threshold(rate_hz),
            trigger_offset=-32,
            seed=FLASHCAM_SEED,
        )
    )


def multipmt_config() -> dict[str, Any]:
    return dict(presets().multipmt_settings(tot_noise=0.05, tot_jitter=0.4 * NS, seed=MULTIPMT_SEED))


@dataclass
class Workload:
    """One benchmark: a camera and the calls made on it.

    `mode` is how the module is called: "simulate" (one call per channel with a float64
    array), "pe_list" (one simulate_pe_list call over all channels) or "external" (one
    simulate_external_trigger call). `source` yields the (channel, PE times) pairs; they
    are drawn again on every call of it, so a caller can stream them.
    """

    name: str
    title: str
    camera: str  # "flashcam" or "multipmt"
    config: dict[str, Any]
    mode: str
    source: Callable[[], Iterable[tuple[int, FloatArray]]]
    trigger_times: FloatArray = field(default_factory=lambda: np.empty(0))
    readout_window: float = 0.0
    _channels: list[tuple[int, FloatArray]] | None = None

    @property
    def channels(self) -> list[tuple[int, FloatArray]]:
        if self._channels is None:
            self._channels = list(self.source())
        return self._channels

    @property
    def pes(self) -> int:
        return sum(len(t) for _, t in self.channels)


def poisson_stream(rng: np.random.Generator, rate_hz: float, duration: float) -> FloatArray:
    n = int(rng.poisson(rate_hz * duration))
    return STREAM_START + rng.uniform(0.0, duration, size=n)


def burst(rng: np.random.Generator, t0: float, n: int) -> FloatArray:
    """n PEs within 3 ns from t0."""
    return t0 + rng.uniform(0.0, 3.0 * NS, size=n)


def w1_times() -> FloatArray:
    rng = np.random.default_rng(101)
    times = np.concatenate((poisson_stream(rng, 300e6, 100.0 * US), burst(rng, 50.0 * US, 50)))
    return np.sort(times)


def make_w1() -> Workload:
    return Workload(
        "W1", "FlashCam, one channel", "flashcam", flashcam_config(300e6), "simulate", lambda: [(0, w1_times())]
    )


def make_w1u() -> Workload:
    def source() -> list[tuple[int, FloatArray]]:
        times = w1_times()
        np.random.default_rng(106).shuffle(times)
        return [(0, times)]

    return Workload("W1u", "W1, PEs shuffled", "flashcam", flashcam_config(300e6), "simulate", source)


W2_CHANNELS = 1764
W2_SIGNAL_FIRST = 800
W2_SIGNAL_CHANNELS = 40


def w2_channel(channel: int) -> FloatArray:
    """PE times of one W2 channel, drawn from its own seed so that channels can be built
    one at a time (the memory measurement never holds more than one as NumPy data)."""
    rng = np.random.default_rng((102, channel))
    times = poisson_stream(rng, 100e6, 20.0 * US)
    if W2_SIGNAL_FIRST <= channel < W2_SIGNAL_FIRST + W2_SIGNAL_CHANNELS:
        times = np.concatenate((times, burst(rng, 10.0 * US, int(rng.integers(5, 201)))))
    return np.sort(times)


def iter_w2_channels() -> Iterator[tuple[int, FloatArray]]:
    for channel in range(W2_CHANNELS):
        yield channel, w2_channel(channel)


def make_w2() -> Workload:
    return Workload(
        "W2", "FlashCam camera, 1764 channels", "flashcam", flashcam_config(100e6), "pe_list", iter_w2_channels
    )


def make_w3() -> Workload:
    rng = np.random.default_rng(103)
    triggers = np.sort(STREAM_START + rng.uniform(0.0, 100.0 * US, size=1000))
    return Workload(
        "W3",
        "FlashCam external, 1000 windows",
        "flashcam",
        flashcam_config(300e6),
        "external",
        lambda: [(0, w1_times())],
        trigger_times=triggers,
        readout_window=512.0 * NS,
    )


W4_CHANNELS = 31


def w4_channels() -> list[tuple[int, FloatArray]]:
    rng = np.random.default_rng(104)
    duration = 10.0 * MS
    per_channel = [list(poisson_stream(rng, 2e3, duration)) for _ in range(W4_CHANNELS)]
    for t0 in poisson_stream(rng, 1e3, duration):
        lit = rng.choice(W4_CHANNELS, size=int(rng.integers(2, 7)), replace=False)
        for channel in lit:
            per_channel[int(channel)].extend(burst(rng, float(t0), 1))
    return [(ch, np.sort(np.array(times, dtype=np.float64))) for ch, times in enumerate(per_channel)]


def make_w4() -> Workload:
    return Workload("W4", "MultiPMT module, 31 channels", "multipmt", multipmt_config(), "pe_list", w4_channels)


def w5_channels() -> list[tuple[int, FloatArray]]:
    rng = np.random.default_rng(105)
    return [(0, np.sort(poisson_stream(rng, 50e6, 200.0 * US)))]


def make_w5() -> Workload:
    return Workload("W5", "MultiPMT dense, 50 MHz", "multipmt", multipmt_config(), "simulate", w5_channels)


W6_PES = 1_000_000


def w6_channels() -> list[tuple[int, FloatArray]]:
    """One million PEs at 50 MHz: a whole-run channel, large enough that converting its
    records shows up next to the simulation."""
    rng = np.random.default_rng(107)
    duration = W6_PES / 50e6
    return [(0, np.sort(STREAM_START + rng.uniform(0.0, duration, size=W6_PES)))]


def make_w6() -> Workload:
    return Workload(
        "W6", "MultiPMT channel, 1 million PEs at 50 MHz", "multipmt", multipmt_config(), "simulate", w6_channels
    )


WORKLOADS: dict[str, Callable[[], Workload]] = {
    "W1": make_w1,
    "W2": make_w2,
    "W3": make_w3,
    "W4": make_w4,
    "W5": make_w5,
    "W1u": make_w1u,
    "W6": make_w6,
}


# --- calling the module ----------------------------------------------------------------------


def make_camera(dz: Any, workload: Workload) -> Any:
    if workload.camera == "flashcam":
        return make_flashcam(dz, workload.config)
    return dz.MultiPMT(**workload.config)


def make_flashcam(dz: Any, config: dict[str, Any]) -> Any:
    """A FlashCam from flashcam_config's keyword arguments."""
    kernel = dz.IntVector(config["trigger_kernel"])
    return dz.FlashCam(**{**config, "trigger_kernel": kernel}, early_handling=dz.EarlyHandling.IGNORE)


def pe_list_vector(dz: Any, channels: Iterable[tuple[int, FloatArray]]) -> Any:
    """A PEListVector built channel by channel, without a Python float per PE."""
    pe_list = dz.PEListVector()
    for channel, times in channels:
        pe_list.append((channel, dz.DoubleVector(times)))
    return pe_list


def prepared_call(dz: Any, workload: Workload) -> Callable[[Any], Any]:
    """The module call of a workload, with its inputs converted beforehand: returns
    f(camera) -> records."""
    if workload.mode == "pe_list":
        pe_list = pe_list_vector(dz, workload.channels)
        return lambda camera: camera.simulate_pe_list(pe_list)
    if workload.mode == "external":
        ((channel, times),) = workload.channels
        triggers, window = workload.trigger_times, workload.readout_window
        return lambda camera: camera.simulate_external_trigger(times, triggers, window, channel)
    calls = workload.channels
    if len(calls) == 1:
        ((channel, times),) = calls
        return lambda camera: camera.simulate(times, channel)
    return lambda camera: [r for ch, t in calls for r in camera.simulate(t, ch)]


def records_bytes(workload: Workload, records: Any) -> int:
    """Memory the records hold natively: the record structs and their sample vectors."""
    if workload.camera == "flashcam":
        return sum(40 + 2 * len(r.waveform) for r in records)
    return 24 * len(records)


def pe_list_bytes(workload: Workload) -> int:
    """Memory of the PE list natively: the doubles and one (channel, vector) entry each."""
    return 8 * workload.pes + 32 * len(workload.channels)


def describe(workload: Workload) -> str:
    kinds = {"simulate": "simulate", "pe_list": "simulate_pe_list", "external": "simulate_external_trigger"}
    return f"{workload.name}: {workload.title} ({kinds[workload.mode]}, {workload.pes} PEs)"
