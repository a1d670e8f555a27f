"""Per-PE weights: single PEs and night-sky background with weights, and a flat-field run
that recovers injected pixel gains and delays.

Every check reads the camera as a whole (simulate_events): a bright flash in pixel 0 starts
a camera trigger 1 us apart, and the pixels that no patch lists are read out over the same
window whatever their own signal (validation_events.py).
"""

from __future__ import annotations

import math

import numpy as np
from validation_events import EVENT_CAMERA, OFFSET, event_times, flat_field, read_events
from validation_model import FLASHCAM, SIGMAS
from validation_records import level_and_variance, mean_and_error

import deravirazev as dz

GAIN, NOISE = FLASHCAM["gain"], FLASHCAM["noise"]
PMT_STEP = FLASHCAM["pmt_time_step"]
FLASH_PES = 100  # in pixel 0: far above the patch threshold, far below the pre-amplifier bound
SINGLE_PE_WEIGHTS = (0.5, 1.0, 2.0, 4.0)


def flashes(starts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    return np.zeros(FLASH_PES * len(starts), np.int32), np.repeat(starts, FLASH_PES)


def test_single_pe_charge_scales_with_the_weight(flashcam, reference, size, rng, check):
    """Pixels 1 to 4 each get one PE per event, of weight 0.5, 1, 2 and 4: its mean intsum is
    the weight times the single-PE charge (gain x E[a] x pulse area; with 3 LSB of noise the
    ADC's rounding adds nothing on average). The largest pulse stays far below the bound."""
    events = size(10_000, 200_000)
    starts = event_times(events, rng)
    flash_channels, flash_times = flashes(starts)
    pixels = np.tile(np.arange(1, 1 + len(SINGLE_PE_WEIGHTS), dtype=np.int32), events)
    channels = np.concatenate([flash_channels, pixels])
    times = np.concatenate([flash_times, np.repeat(starts, len(SINGLE_PE_WEIGHTS))])
    weights = np.concatenate([np.ones(len(flash_times)), np.tile(SINGLE_PE_WEIGHTS, events)])
    _, intsums = read_events(
        flashcam(**EVENT_CAMERA), channels, times, weights, [[0]], 1 + len(SINGLE_PE_WEIGHTS), starts
    )
    q1 = dz.single_pe_charge(reference)
    for k, weight in enumerate(SINGLE_PE_WEIGHTS):
        mean, error = mean_and_error(intsums[:, 1 + k])
        check.within(
            f"1 PE of weight {weight:g}: mean intsum / (weight x 1-PE charge {q1:.3f} LSB)",
            mean / (weight * q1),
            1.0,
            error / (weight * q1),
        )
    check.verify()


def test_night_sky_background_with_weights(flashcam, inputs, size, rng, check):
    """Campbell's theorem for a compound Poisson process: with PE weights w, a sample has mean
    offset + gain R <w> E[a] (pulse area) and variance gain^2 R <w^2> E[a^2] (integral of
    pulse^2) + noise^2 + 1/12. Weights gamma-distributed, <w> = 1.5 and <w^2> = 3.375; pixel 1
    is read out over the windows that the flashes of pixel 0 start."""
    rate, shape, scale = 0.2e9, 2.0, 0.75
    events = size(2000, 40_000)
    starts = event_times(events, rng)
    span = float(starts[-1]) + 1e-6
    background = np.sort(rng.uniform(0.0, span, rng.poisson(rate * span)))
    flash_channels, flash_times = flashes(starts)
    channels = np.concatenate([flash_channels, np.ones(len(background), np.int32)])
    times = np.concatenate([flash_times, background])
    weights = np.concatenate([np.ones(len(flash_times)), rng.gamma(shape, scale, len(background))])
    waveforms, _ = read_events(flashcam(**EVENT_CAMERA), channels, times, weights, [[0]], 2, starts)
    mean, mean_error, var, var_error = level_and_variance(waveforms[:, 1, :])

    w1, w2 = shape * scale, shape * (shape + 1.0) * scale**2
    kernel = inputs.pulse.kernel
    expected_mean = OFFSET + GAIN * rate * w1 * inputs.amplitudes.moment(1) * PMT_STEP * float(kernel.sum())
    expected_var = (
        GAIN**2 * rate * w2 * inputs.amplitudes.moment(2) * PMT_STEP * float((kernel**2).sum()) + NOISE**2 + 1.0 / 12.0
    )
    check.within(f"NSB {rate / 1e9:g} GHz, weights <w> = {w1:g}: mean sample", mean, expected_mean, mean_error, "LSB")
    check.within(
        f"NSB {rate / 1e9:g} GHz, weights <w^2> = {w2:g}: sample variance", var, expected_var, var_error, "LSB^2"
    )
    check.verify()


FLAT_FIELD_SEED = 2024
GAIN_SIGMA = 0.1
DELAY_SIGMA = 1e-9
FLAT_FIELD_PES = 50.0


def test_flat_field_recovers_gains_and_delays(flashcam, reference, size, rng, check):
    """The same light in every pixel, weighted with injected pixel gains and shifted by injected
    pixel delays: each pixel's mean intsum over mean PEs x 1-PE charge gives back its gain, its
    mean charge centroid relative to the event's pixels gives back its delay relative to their
    mean, within the errors of each (chi2 over the pixels)."""
    pixels = size(16, 64)
    gains, delays = dz.sources.channel_spread(pixels, FLAT_FIELD_SEED, gain_sigma=GAIN_SIGMA, delay_sigma=DELAY_SIGMA)
    result = flat_field(
        flashcam(**EVENT_CAMERA),
        gains,
        delays,
        FLAT_FIELD_PES,
        dz.single_pe_charge(reference),
        size(1000, 10_000),
        rng,
    )
    for what, pulls, ndf in (
        ("gains", result.gain_pulls(), pixels),
        ("delays", result.delay_pulls(), pixels - 1),
    ):
        check.near(
            f"flat field, {pixels} pixels: recovered {what} against injected, chi2/ndf ({ndf} ndf)",
            float(np.sum(pulls**2)) / ndf,
            1.0,
            SIGMAS * math.sqrt(2.0 / ndf),
        )
    check.within(
        f"flat field: mean recovered gain (injected spread {GAIN_SIGMA:g})",
        float(result.recovered_gains.mean()),
        float(gains.mean()),
        float(np.sqrt(np.sum(result.gain_errors**2))) / pixels,
    )
    check.verify()
