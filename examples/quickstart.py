"""Quickstart: one FlashCam pixel sees 1 us of night-sky background and a 20-PE flash."""

import numpy as np

import deravirazev as dz
from deravirazev import presets

# The reference camera (its settings: presets.flashcam_settings()), seeded.
camera = presets.flashcam(seed=1)
rng = np.random.default_rng(1)
pe_times = np.concatenate([rng.uniform(0.0, 1e-6, 50), rng.normal(500e-9, 1e-9, 20)])  # seconds
for rec in camera.simulate(pe_times, channel=7):
    start = rec.trigger_time_s + rec.trigger_time_ticks * dz.FlashCamTrigger.SECONDS_PER_TICK
    print(
        f"channel {rec.channel}: window at {start * 1e9:.0f} ns, intsum {rec.intsum:.0f} LSB, "
        f"peak {max(rec.waveform)} LSB"
    )
