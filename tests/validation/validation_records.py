"""Reading records into NumPy arrays, and the standard errors the checks use."""

from __future__ import annotations

import math
from collections.abc import Iterable

import numpy as np

import deravirazev as dz


def intsums(records: Iterable[dz.FlashCamTrigger]) -> np.ndarray:
    return np.array([r.intsum for r in records], dtype=np.float64)


def waveforms(records: Iterable[dz.FlashCamTrigger]) -> np.ndarray:
    return np.array([list(r.waveform) for r in records], dtype=np.float64)


def starts(records: Iterable[dz.FlashCamTrigger], since: float = 0.0) -> np.ndarray:
    """Window starts from the stamps, in s after `since` (whole seconds taken off first)."""
    whole = math.floor(since)
    return np.array(
        [(r.trigger_time_s - whole) + r.trigger_time_ticks * r.SECONDS_PER_TICK - (since - whole) for r in records],
        dtype=np.float64,
    )


def mean_and_error(values: np.ndarray) -> tuple[float, float]:
    return float(np.mean(values)), float(np.std(values, ddof=1) / math.sqrt(len(values)))


def variance_and_error(values: np.ndarray) -> tuple[float, float]:
    """Sample variance and its standard error sqrt((m4 - m2^2) / n), from the sample's own moments."""
    d = values - np.mean(values)
    m2, m4 = float(np.mean(d**2)), float(np.mean(d**4))
    return float(np.var(values, ddof=1)), math.sqrt(max(m4 - m2 * m2, 0.0) / len(values))


def level_and_variance(samples: np.ndarray) -> tuple[float, float, float, float]:
    """Mean and variance of all samples of (window, sample) rows, each with the standard error
    of the per-window averages (windows independent, samples within one not)."""
    mean = float(samples.mean())
    per_window_mean = samples.mean(axis=1)
    squares = ((samples - mean) ** 2).mean(axis=1)
    windows = math.sqrt(len(samples))
    return (
        mean,
        float(per_window_mean.std(ddof=1)) / windows,
        float(squares.mean()),
        float(squares.std(ddof=1)) / windows,
    )


def relative_spread_and_error(values: np.ndarray) -> tuple[float, float]:
    """sd / mean and its standard error (first order, from the errors of both)."""
    mean, mean_error = mean_and_error(values)
    var, var_error = variance_and_error(values)
    spread = math.sqrt(var) / mean
    return spread, spread * math.hypot(var_error / (2.0 * var), mean_error / mean)
