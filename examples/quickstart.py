"""Quickstart: one FlashCam pixel sees 1 us of night-sky background and a 20-PE flash."""

from pathlib import Path

import numpy as np

import deravirazev as dz

data = Path(__file__).resolve().parent / "data"
camera = dz.FlashCam(
    time_spectrum=data / "time_spectrum.txt", amplitude_spectrum=data / "amplitude_spectrum.txt",
    pmt_time_step=0.25e-9, adc_step=4e-9, pulse_shape=data / "flashcam_pulse_shape.txt",
    jitter=-1, gain=16.0, offset=400.0, preamp_clip=4000.0, noise=3.0, clip=4095.0,
    waveform_samples=25, retrigger_offset=25, trigger_kernel=[1, 1, 1, 1],
    adc_threshold=500, trigger_norm=4, trigger_offset=-6, seed=1,
)  # fmt: skip
rng = np.random.default_rng(1)
pe_times = np.concatenate([rng.uniform(0.0, 1e-6, 50), rng.normal(500e-9, 1e-9, 20)])  # seconds
for rec in camera.simulate(pe_times, channel=7):
    start = rec.trigger_time_s + rec.trigger_time_ticks * dz.FlashCamTrigger.SECONDS_PER_TICK
    print(
        f"channel {rec.channel}: window at {start * 1e9:.0f} ns, intsum {rec.intsum:.0f} LSB, "
        f"peak {max(rec.waveform)} LSB"
    )
