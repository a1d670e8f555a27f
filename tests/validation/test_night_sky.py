"""FlashCam baseline: electronic noise alone, and Poisson night-sky background (Campbell).

Externally triggered windows of 25 samples, 200 ns apart, so that no pulse reaches two
windows (the pulse is 40 ns long) and windows are independent; the errors come from the
spread of the per-window averages.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from validation_model import FLASHCAM
from validation_records import level_and_variance, waveforms

import deravirazev as dz

ADC_STEP = FLASHCAM["adc_step"]
STEP = FLASHCAM["pmt_time_step"]
OFFSET, GAIN, NOISE = FLASHCAM["offset"], FLASHCAM["gain"], FLASHCAM["noise"]
WINDOW_SAMPLES = 25
SPACING = 200e-9
FIRST = 1e-6  # the background has reached its steady state (delays < 45 ns, pulse 40 ns)


def window_samples(camera, pe_times, windows: int) -> np.ndarray:
    triggers = FIRST + SPACING * np.arange(windows)
    return waveforms(camera.simulate_external_trigger(pe_times, triggers, WINDOW_SAMPLES * ADC_STEP))


def test_noise_only(flashcam, size, check):
    """No PEs: every sample is the offset plus gaussian noise, rounded: mean offset,
    spread sqrt(noise^2 + 1/12)."""
    samples = window_samples(flashcam(), np.zeros(0), size(400, 100_000))
    mean, mean_error, var, var_error = level_and_variance(samples)
    spread = math.sqrt(NOISE**2 + 1.0 / 12.0)
    check.within("no PEs: mean sample", mean, OFFSET, mean_error, "LSB")
    check.within("no PEs: sample sd, sqrt(noise^2 + 1/12)", math.sqrt(var), spread, var_error / (2 * spread), "LSB")
    check.verify()


@pytest.mark.parametrize("rate", (0.1e9, 0.4e9))
def test_night_sky_background(flashcam, reference, size, rng, check, rate):
    """Campbell's theorem on the PMT grid: PEs land on each grid step with Poisson mean
    rate * step, so a sample has mean offset + gain * rate * E[a] * (pulse area) and
    variance gain^2 * rate * E[a^2] * integral(pulse^2), plus noise^2 + 1/12. Stationary
    background makes the sampling phase irrelevant."""
    windows = size(400, 50_000)
    span = FIRST + SPACING * windows + 1e-6
    pe_times = np.sort(rng.uniform(0.0, span, rng.poisson(rate * span)))
    samples = window_samples(flashcam(seed=int(rate / 1e6)), pe_times, windows)
    mean, mean_error, var, var_error = level_and_variance(samples)

    expected_mean = dz.baseline(reference, rate)
    expected_var = dz.baseline_variance(reference, rate)
    check.within(f"NSB {rate / 1e9:g} GHz: mean sample", mean, expected_mean, mean_error, "LSB")
    check.within(f"NSB {rate / 1e9:g} GHz: sample variance", var, expected_var, var_error, "LSB^2")
    check.verify()
