"""The background PE lists of the scaling examples (distributed_simulation.py,
threaded_simulation.py). Their cameras are the reference ones of deravirazev.presets, each
shard's with a seed of its own."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

# Background of the examples: FlashCam 0.2 GHz of night-sky background per pixel over 4 us
# (the reference threshold sits about four PEs at the pulse peak above its mean level, so
# that it triggers now and then), MultiPMT 1 MHz per PMT over 100 us.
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
