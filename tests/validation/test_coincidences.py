"""Coincidences of a 31-PMT module: accidental rates of Poisson singles against their
expectation from the run rule, and the rates, pair rates and time differences of the
correlated decays against what was injected.

Run rule (coincidences.find): a run starts at a hit and takes every hit up to the window tau
after it. For independent PMTs of rates r_i, a run that starts on PMT i takes one hit of PMT j
with probability r_j tau, so to leading order the twofold rate is sum_{i<j} 2 tau r_i r_j, and
a run with two further hits of distinct PMTs j, k (both within tau of the first: (r_j tau)
(r_k tau) in either order, not tau^2 / 2 x 2) gives a threefold rate of
3 tau^2 sum_{i<j<k} r_i r_j r_k. The next terms are smaller by about the module's rate times
tau (5e-3 here: the hits a run takes cannot start one, and a third hit of a PMT already in the
run), well inside the tolerance of the quick and the full form.
"""

from __future__ import annotations

import math

import numpy as np
from validation_model import NS

from deravirazev import coincidences, geometry, sources

PMTS = 31
SINGLES = 5200.0  # Hz per PMT
INJECTED = (568.0, 49.1, 5.48, 0.48)  # Hz per module at multiplicity 2 to 5


def pair_cosines() -> np.ndarray:
    d = geometry.multipmt_directions()
    i, j = np.triu_indices(PMTS, 1)
    return np.sum(d[i] * d[j], axis=1)


def template(cosines: np.ndarray) -> np.ndarray:
    """The pair rate through its four points, fitted here on its own."""
    p = np.linalg.solve(np.vander([1.0, 0.5, 0.0, -1.0], 4, increasing=True), np.log([12.7, 1.8, 0.49, 0.008]))
    return np.exp(p[0] + p[1] * cosines + p[2] * cosines**2 + p[3] * cosines**3)


def test_accidental_rates_of_poisson_singles(planter, size, check):
    modules, tau = 10, 20 * NS
    duration = size(20.0, 50.0)
    channels, times = sources.poisson(np.full(modules * PMTS, SINGLES), duration, seed=201)
    found = coincidences.find(times, channels, PMTS, planter.window(tau))
    exposure = modules * duration
    counts = np.bincount(found["multiplicity"], minlength=4)
    n = PMTS
    twofold = 2 * tau * math.comb(n, 2) * SINGLES**2
    threefold = 3 * tau**2 * math.comb(n, 3) * SINGLES**3
    check.within(
        "Poisson singles: twofold rate per module, sum 2 tau r_i r_j",
        counts[2] / exposure,
        twofold,
        math.sqrt(twofold * exposure) / exposure,
        "Hz",
    )
    check.within(
        "Poisson singles: threefold rate per module, 3 tau^2 sum r_i r_j r_k",
        counts[3] / exposure,
        threefold,
        math.sqrt(threefold * exposure) / exposure,
        "Hz",
    )
    check.verify()


def test_correlated_decays_recovered(planter, size, check):
    """No singles and a window far wider than the time spread: each decay is one run."""
    modules = 10
    duration = size(10.0, 100.0)
    channels, times = sources.correlated_decays(modules, duration, seed=202, pair_rate=planter.pair_rate)
    channels, times = planter.decays(channels, times, PMTS)
    found = coincidences.find(times, channels, PMTS, planter.window(100 * NS))
    exposure = modules * duration
    counts = np.bincount(found["multiplicity"], minlength=len(INJECTED) + 3)
    for k, rate in enumerate(INJECTED, start=2):
        check.within(
            f"Correlated decays: rate at multiplicity {k} per module",
            counts[k] / exposure,
            rate,
            math.sqrt(rate * exposure) / exposure,
            "Hz",
        )
    check.at_least("Correlated decays: runs beyond multiplicity 5 (none injected)", -float(counts[6:].sum()), 0.0)
    check.verify()


def test_pair_rates_follow_the_template(planter, size, check):
    """Twofold decays only: the hit pairs of every PMT pair against 568 Hz shared in proportion
    to the template, Pearson's statistic with variance 2 + 1 / mu per pair."""
    modules = 10
    duration = size(10.0, 100.0)
    channels, times = sources.correlated_decays(
        modules, duration, seed=203, multiplicity_rates=INJECTED[:1], pair_rate=planter.pair_rate
    )
    counts, _ = coincidences.pair_time_differences(times, channels, PMTS, window=20 * NS, bins=1)
    observed = counts.sum(axis=(0, 2)).astype(float)
    weights = template(pair_cosines())
    expected = INJECTED[0] * modules * duration * weights / weights.sum()
    chi2 = float(np.sum((observed - expected) ** 2 / expected))
    check.within(
        f"Correlated decays: pair counts against the template, chi-square of {len(expected)} pairs",
        chi2,
        float(len(expected)),
        math.sqrt(float(np.sum(2.0 + 1.0 / expected))),
    )
    check.verify()


def test_pair_time_differences_are_gaussian_on_a_flat_floor(size, check):
    """Singles and decays: the difference of two hits of one decay is gaussian of width
    sqrt(2) time_sigma, on a flat floor of accidental pairs; the floor from |dt| > 12 ns, the
    width from the second moment of the excess (plus the bins' width^2 / 12)."""
    sigma, window, bins = 2 * NS, 20 * NS, 41
    modules = 4
    duration = size(10.0, 50.0)
    channels, times = sources.module_background(modules, duration, seed=204, time_sigma=sigma)
    counts, edges = coincidences.pair_time_differences(times, channels, PMTS, window=window, bins=bins)
    summed = counts.sum(axis=(0, 1)).astype(float)
    centres = 0.5 * (edges[1:] + edges[:-1])
    side = np.abs(centres) > 12 * NS
    floor = summed[side].mean()
    # Each PMT's hits: its singles and its share of the decays' hits.
    rate = SINGLES + sum(k * r for k, r in enumerate(INJECTED, start=2)) / PMTS
    check.within(
        "Pair time differences: floor per bin against sum r_i r_j x bin width x time",
        floor,
        math.comb(PMTS, 2) * rate**2 * (edges[1] - edges[0]) * modules * duration,
        math.sqrt(floor / side.sum()),
    )
    central = ~side
    excess = summed[central] - floor
    total = excess.sum()
    m2 = float(np.sum(excess * centres[central] ** 2) / total)
    error = math.sqrt(float(np.sum(summed[central] * (centres[central] ** 2 - m2) ** 2))) / total
    width = (edges[1] - edges[0]) ** 2 / 12.0
    check.within(
        "Pair time differences: width of the peak, sqrt(2) time_sigma",
        math.sqrt(m2 - width) / NS,
        math.sqrt(2.0) * sigma / NS,
        error / (2 * math.sqrt(m2)) / NS,
        "ns",
    )
    check.verify()
