"""FlashCam charge: single PEs, bursts of 1 to 300 PEs, their spread, and clipping.

PEs come in bursts 1 us apart, each at a random time within an ADC step (so that every
PE meets a uniformly random sampling phase), and are read out in externally triggered
windows of 100 ns from the burst time: the pulse starts 20 to 49 ns later and is 40 ns
long, so every window holds its whole pulse and nothing of its neighbours.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from validation_model import FLASHCAM, SIGMAS, burst_charge, clipped_burst_mean, single_pe_intsum
from validation_records import intsums, mean_and_error, relative_spread_and_error, waveforms

import deravirazev as dz

ADC_STEP = FLASHCAM["adc_step"]
OFFSET = FLASHCAM["offset"]
SEPARATION = 1e-6
WINDOW_SAMPLES = 25
WINDOW = WINDOW_SAMPLES * ADC_STEP


def burst_windows(camera, rng, counts):
    """One burst of counts[k] PEs per microsecond and its 100 ns external window."""
    counts = np.asarray(counts)
    t = SEPARATION * (1 + np.arange(len(counts)))
    pe_times = np.repeat(t + rng.uniform(0.0, ADC_STEP, len(counts)), counts)
    return camera.simulate_external_trigger(pe_times, t, WINDOW)


def merged_bins(expected, observed, least=5.0):
    """Merges each bin expecting fewer than `least` entries into its neighbour toward the centre."""
    expected, observed = list(expected), list(observed)
    for side in (-1, 0):
        while len(expected) > 2 and expected[side] < least:
            e, o = expected.pop(side), observed.pop(side)
            expected[side] += e
            observed[side] += o
    return np.array(expected), np.array(observed)


def test_single_pe_charge(flashcam, inputs, size, rng, check):
    """intsum / gain of single PEs: mean, variance and histogram against the amplitude
    spectrum times the taps the ADC picks. Noise 0 leaves only the amplitude and the phase
    random; the ADC's rounding (which without noise drops the small tail samples, 0.7 %
    of the mean) is part of the expectation."""
    gain = FLASHCAM["gain"]
    n = size(4000, 1_000_000)
    charge = intsums(burst_windows(flashcam(noise=0.0), rng, np.ones(n, dtype=int)))

    values, weights = single_pe_intsum(inputs.pulse, inputs.amplitudes, gain, OFFSET)
    mean = float(np.sum(values * weights))
    var = float(np.sum((values - mean) ** 2 * weights))
    m4 = float(np.sum((values - mean) ** 4 * weights))
    unrounded = inputs.amplitudes.mean * inputs.pulse.area_samples
    check.within(
        f"1 PE, noise 0: mean intsum / gain (E[a] x taps {unrounded:.4f}, less the rounding)",
        charge.mean() / gain,
        mean / gain,
        math.sqrt(var / n) / gain,
    )
    check.within(
        "1 PE, noise 0: variance of intsum / gain",
        charge.var(ddof=1) / gain**2,
        var / gain**2,
        math.sqrt((m4 - var * var) / n) / gain**2,
    )

    # Bins of 0.1 mean PE, on half-integer edges of the integer intsum, and an overflow bin.
    per_pe = gain * inputs.amplitudes.mean * inputs.pulse.area_samples
    edges = np.unique(np.round(np.arange(0.0, 3.01, 0.1) * per_pe)) - 0.5
    edges = np.append(edges, np.inf)
    expected = np.histogram(values, edges, weights=weights)[0] * n
    observed = np.histogram(charge, edges)[0]
    assert observed.sum() == n, "intsum below 0 or outside the bins"
    expected, observed = merged_bins(expected, observed)
    ndf = len(expected) - 1
    chi2 = float(np.sum((observed - expected) ** 2 / expected))
    check.near(
        f"1 PE: histogram against the amplitude density, chi2/ndf ({ndf} ndf)",
        chi2 / ndf,
        1.0,
        SIGMAS * math.sqrt(2.0 / ndf),
    )
    check.verify()


BURST_SIZES = (1, 2, 5, 10, 20, 50, 100, 200, 300)
LINEARITY_GAIN = 8.0  # 300 PEs stay below the pre-amplifier bound


@pytest.mark.parametrize("pes", BURST_SIZES)
def test_linearity_and_spread(flashcam, reference, inputs, size, rng, check, pes):
    """Mean intsum of N simultaneous PEs over N times the single-PE charge, and the relative
    spread: sqrt((ENF - 1) / N) from the amplitudes, plus the noise of 25 samples and the
    small phase term that the PEs of a burst share."""
    n = size(300, 20_000)
    camera = flashcam(gain=LINEARITY_GAIN, seed=100 + pes)
    charge = intsums(burst_windows(camera, rng, np.full(n, pes)))
    model = burst_charge(
        inputs.pulse,
        inputs.amplitudes,
        inputs.delays,
        LINEARITY_GAIN,
        pes,
        poisson=False,
        samples=WINDOW_SAMPLES,
        noise=FLASHCAM["noise"],
    )
    check.within(
        f"{pes} PE: mean intsum / (N x 1-PE charge)",
        charge.mean() / model.mean,
        1.0,
        math.sqrt(model.variance / n) / model.mean,
    )
    spread, error = relative_spread_and_error(charge)
    enf = dz.excess_noise_factor(reference)
    check.within(
        f"{pes} PE: sd / mean of intsum (sqrt((ENF-1)/N) = {math.sqrt((enf - 1.0) / pes):.4f})",
        spread,
        math.sqrt(model.variance) / model.mean,
        error,
    )
    check.verify()


def test_poisson_spread(flashcam, reference, inputs, size, rng, check):
    """A Poisson number of PEs adds its own variance: sd / mean = sqrt(ENF / mean)."""
    mean_pes = 50.0
    n = size(500, 50_000)
    camera = flashcam(gain=LINEARITY_GAIN, seed=99)
    charge = intsums(burst_windows(camera, rng, rng.poisson(mean_pes, n)))
    model = burst_charge(
        inputs.pulse,
        inputs.amplitudes,
        inputs.delays,
        LINEARITY_GAIN,
        mean_pes,
        poisson=True,
        samples=WINDOW_SAMPLES,
        noise=FLASHCAM["noise"],
    )
    spread, error = relative_spread_and_error(charge)
    enf = dz.excess_noise_factor(reference)
    check.within(
        "Poisson(50) PE: mean intsum / model",
        charge.mean() / model.mean,
        1.0,
        math.sqrt(model.variance / n) / model.mean,
    )
    check.within(
        f"Poisson(50) PE: sd / mean of intsum (sqrt(ENF/50) = {math.sqrt(enf / mean_pes):.4f})",
        spread,
        math.sqrt(model.variance) / model.mean,
        error,
    )
    check.verify()


@pytest.mark.parametrize("pes", (300, 1000, 3000))
def test_clipping(flashcam, inputs, size, rng, check, pes):
    """At gain 16, bursts of 300 PEs and more drive the peak samples into the pre-amplifier
    bound (4000 LSB; noise after it cannot reach the digitiser's 4095): intsum saturates
    at the sum of the cut samples, far below the linear charge."""
    gain, bound = FLASHCAM["gain"], min(FLASHCAM["preamp_clip"], FLASHCAM["clip"])
    assert FLASHCAM["preamp_clip"] + 6 * FLASHCAM["noise"] < FLASHCAM["clip"]
    n = size(150, 10_000)
    records = burst_windows(flashcam(seed=200 + pes), rng, np.full(n, pes))
    charge = intsums(records)
    expected = clipped_burst_mean(inputs.pulse, inputs.amplitudes, inputs.delays, gain, pes, bound - OFFSET)
    linear = gain * pes * inputs.amplitudes.mean * inputs.pulse.area_samples
    mean, error = mean_and_error(charge)
    check.within(
        f"{pes} PE at gain 16: mean intsum, samples cut at the bound (linear {linear:.0f})", mean, expected, error
    )
    top = waveforms(records).max(axis=1)
    top_mean, top_error = mean_and_error(top)
    check.near(
        f"{pes} PE: mean of the largest sample per window, at the bound + noise",
        top_mean,
        bound,
        SIGMAS * FLASHCAM["noise"] + SIGMAS * top_error,
    )
    check.verify()
