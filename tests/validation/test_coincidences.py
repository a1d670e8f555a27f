"""Coincidences of a 31-PMT module: accidental rates of Poisson singles against their
expectation from the run rule, and the rates, pair rates and time differences of the
correlated decays against what was injected; then the same read out by the MultiPMT camera
(the coincidences of its hits by multiplicity, and per-PMT time offsets and efficiencies
recovered from the pair time differences), with the model in validation_modules.py.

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
import pytest
from validation_model import NS, SIGMAS
from validation_modules import (
    INJECTED,
    PMTS,
    READOUT,
    SINGLES,
    TOP,
    background_chunks,
    calibration_run,
    count_multiplicities,
    expected_coincidences,
    hit_efficiency,
    lit_probabilities,
    pair_cosines,
    range_density,
    template,
)

from deravirazev import coincidences, sources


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
    """No singles and a window far wider than the time spread: each decay is one run, unless
    another decay falls within its window (at R_a R_b tau for decays a then b, about 1e-3 Hz per
    module for those of six PMTs or more together: one such run in the full form)."""
    modules = 10
    duration = size(10.0, 100.0)
    window = 100 * NS
    channels, times = sources.correlated_decays(modules, duration, seed=202, pair_rate=planter.pair_rate)
    channels, times = planter.decays(channels, times, PMTS)
    found = coincidences.find(times, channels, PMTS, planter.window(window))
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
    # At most: two decays sharing a PMT light fewer than the sum of theirs.
    pile_up = (
        exposure
        * window
        * sum(
            ra * rb
            for ma, ra in enumerate(INJECTED, start=2)
            for mb, rb in enumerate(INJECTED, start=2)
            if ma + mb > len(INJECTED) + 1
        )
    )
    check.at_least(
        f"Correlated decays: runs beyond multiplicity 5 (none injected), against two decays within the window "
        f"(at most {pile_up:.2g} expected) + {SIGMAS:g} sd",
        -float(counts[6:].sum()),
        -(pile_up + SIGMAS * math.sqrt(pile_up)),
    )
    check.verify()


def test_pair_rates_follow_the_template(planter, size, check):
    """Twofold decays only: the hit pairs of every PMT pair against 568 Hz shared in proportion
    to the template, Pearson's statistic with variance 2 + 1 / mu per pair."""
    modules = 10
    duration = size(10.0, 100.0)
    channels, times = sources.correlated_decays(
        modules, duration, seed=203, multiplicity_rates=INJECTED[:1], pair_rate=planter.pair_rate
    )
    weights = template(pair_cosines())
    expected = INJECTED[0] * modules * duration * weights / weights.sum()
    check_pair_counts(check, "Correlated decays: pair counts against the template", channels, times, expected)
    check.verify()


def check_pair_counts(check, label: str, channels: np.ndarray, times: np.ndarray, expected: np.ndarray) -> None:
    """The hit pairs of every PMT pair against their expectation: Pearson's statistic, with
    variance 2 + 1 / mu per pair."""
    counts, _ = coincidences.pair_time_differences(times, channels, PMTS, window=20 * NS, bins=1)
    observed = counts.sum(axis=(0, 2)).astype(float)
    chi2 = float(np.sum((observed - expected) ** 2 / expected))
    check.within(
        f"{label}, chi-square of {len(expected)} pairs",
        chi2,
        float(len(expected)),
        math.sqrt(float(np.sum(2.0 + 1.0 / expected))),
    )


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


def test_pairs_of_all_multiplicities_follow_the_selection_scheme(planter, size, check):
    """All decays: the hit pairs of every PMT pair against the chance that a decay lights both,
    carried through the selection scheme set by set (lit_probabilities). Each decay adds at
    most one to a pair, so each count is Poisson; the decays of three or more PMTs add to
    several pairs at once, so Pearson's statistic spreads somewhat more than 2 + 1 / mu per pair."""
    modules = 10
    duration = size(10.0, 100.0)
    channels, times = sources.correlated_decays(modules, duration, seed=205, pair_rate=planter.pair_rate)
    expected = np.asarray(INJECTED) @ lit_probabilities(len(INJECTED)).pair * modules * duration
    check_pair_counts(
        check,
        "Correlated decays, all multiplicities: pair counts against the selection scheme",
        channels,
        times,
        expected,
    )
    check.verify()


READOUT_WINDOW = 25 * NS  # a decay's hits span more only with a chance of 3e-5 (two hits) to 2e-4 (five)


@pytest.fixture(scope="module")
def readout_model(inputs):
    eps = hit_efficiency(inputs.amplitudes, inputs.tot_kernel)
    density = range_density(inputs.amplitudes, inputs.delays, inputs.tot_kernel)
    return eps, density


def test_hit_coincidences_through_the_readout(multipmt, planter, readout_model, size, check):
    """Decays, singles and both read out by a MultiPMT camera per channel, the coincidences of its
    hits by multiplicity against what the injected rates and the hit efficiency eps imply
    (validation_modules.expected_coincidences): G_n = sum_m R_m C(m, n) eps^n (1 - eps)^(m - n)
    for the decays, the run rule's accidentals of eps x 5.2 kHz per PMT for the singles, and
    for both the accidentals of all independent hits plus the decays' hits, a decay gaining a
    single with the chance (rate of the other PMTs) x (2 window - its hits' mean span).

    Two PEs on one PMT within a hit's time over threshold (about 25 ns) plus the dead time
    make one hit: a decay lights distinct PMTs, so only independent PEs merge, and at
    5.2 kHz that takes about 1.6e-4 of the hits; with the pulses' pile-up (the same order)
    it is left out, below the errors of the hit rates here."""
    eps, density = readout_model
    expected = expected_coincidences(eps, density, READOUT_WINDOW)
    camera = multipmt(**READOUT, seed=206)
    window = planter.window(READOUT_WINDOW)
    decay_pes = sum(m * rate for m, rate in enumerate(INJECTED, start=2))
    sizes = {"decays": (size(10, 10), size(10.0, 100.0))}
    for k, (name, singles, decays, rates) in enumerate(expected.runs()):
        modules, duration = sizes.get(name, (size(2, 4), size(2.0, 10.0)))
        hit_rate = eps * (PMTS * singles + (decay_pes if decays == INJECTED else 0.0))
        pieces = background_chunks(modules, duration, 207 + 10 * k, singles, decays, planter.pair_rate)
        if name == "decays":
            pieces = (planter.decays(channels, times, PMTS) for channels, times in pieces)
        counts, hits = count_multiplicities(camera, pieces, window)
        exposure = modules * duration
        check.within(
            f"MultiPMT readout, {name}: hits per second and module, eps x PEs",
            hits / exposure,
            hit_rate,
            math.sqrt(hit_rate * exposure) / exposure,
            "Hz",
        )
        for n in range(2, TOP):
            if rates[n] * exposure < 5.0:
                continue
            check.within(
                f"MultiPMT readout, {name}: coincidences of {n} hits per module",
                counts[n] / exposure,
                rates[n],
                math.sqrt(rates[n] * exposure) / exposure,
                "Hz",
            )
    check.verify()


def test_time_offsets_and_efficiencies_from_pair_time_differences(multipmt, planter, readout_model, size, rng, check):
    """Per-PMT time offsets (gaussian, 1 ns) added to the PEs' times and relative efficiencies
    (0.8 to 1.2: each PE kept with eff / 1.2) injected into module background, read out: a
    gaussian peak on a flat floor fitted to each pair's time differences gives o_j - o_i and
    an area A_ij eff_i eff_j (times the hit efficiency squared), A_ij from the selection
    scheme; weighted least squares over the pairs solve for both (means fixed to 0). The
    injected values against the solved ones in the solutions' covariance, chi-square of 30
    per module; and the pairs' own chi-square against the solution.

    The pairs share decays of three or more PMTs, which the least squares take as independent:
    the efficiencies' chi-square comes out about 10 % above its degrees of freedom."""
    _, density = readout_model
    modules = size(1, 2)
    duration = size(12.0, 60.0)
    camera = multipmt(**READOUT, seed=208)
    result = calibration_run(camera, modules, duration, 209, rng, density, planter.pair_rate)
    ndf = modules * (PMTS - 1)
    against = (
        ("time offsets", sum(s.against(o) for s, o in zip(result.times, result.offsets, strict=True))),
        ("efficiencies", sum(s.against(np.log(e)) for s, e in zip(result.logs, result.efficiencies, strict=True))),
    )
    for name, chi2 in against:
        check.within(
            f"MultiPMT calibration, {modules} module(s): injected {name} against the recovered, chi-square of {ndf}",
            chi2,
            float(ndf),
            math.sqrt(2.0 * ndf),
        )
    for name, solutions in (("time differences", result.times), ("log areas", result.logs)):
        chi2, dof = sum(s.chi2 for s in solutions), sum(s.ndf for s in solutions)
        check.within(
            f"MultiPMT calibration: {result.pairs} pairs' {name} against the solution, chi-square of {dof}",
            chi2,
            float(dof),
            math.sqrt(2.0 * dof),
        )
    check.verify()
