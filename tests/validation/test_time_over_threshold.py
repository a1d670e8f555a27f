"""MultiPMT: which PEs make a hit, how long the time over threshold lasts, and the dead time.

The discriminator sees amplitude times the ToT pulse on the TDC grid. Without its noise
and jitter, a hit and its length follow from the amplitude alone: a PE makes a hit when
a * max(pulse) >= threshold, and the hit lasts for the samples at or above it (at least
the dead time).
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from validation_model import MULTIPMT, NS, Spectrum, sum_of_cells, time_over_threshold
from validation_records import mean_and_error

from deravirazev import spectra

THRESHOLD = MULTIPMT["tot_threshold"]
STEP = MULTIPMT["tot_step"]
SEPARATION = 1e-6  # the ToT pulse is 80 ns long


def hits(records) -> tuple[np.ndarray, np.ndarray]:
    return (
        np.array([r.time for r in records], dtype=np.float64),
        np.array([r.time_over_threshold for r in records], dtype=np.float64),
    )


def test_single_pe_hit_fraction(multipmt, inputs, size, check):
    """Without discriminator noise a single PE makes exactly one hit when its amplitude
    reaches threshold / max(pulse): the fraction is 1 - F(threshold / peak)."""
    n = size(3000, 500_000)
    records = multipmt(tot_noise=0.0, tot_jitter=0.0).simulate(SEPARATION * (1 + np.arange(n)))
    expected = 1.0 - float(inputs.amplitudes.cdf(THRESHOLD / inputs.tot_kernel.max()))
    check.within(
        "MultiPMT 1 PE: hit fraction, P(a * peak >= threshold)",
        len(records) / n,
        expected,
        math.sqrt(expected * (1.0 - expected) / n),
    )
    check.verify()


DEAD_TIME = 5.5 * NS  # between TDC steps, so the shortest hit is unambiguously 6 steps


@pytest.fixture(scope="module")
def one_delay(tmp_path_factory):
    """A time spectrum that puts every PE 25 ns late, so the PEs of a burst add up on one
    grid step: the discriminator then sees the amplitude sum times the pulse."""
    path = tmp_path_factory.mktemp("spectra") / "delta_time_spectrum.txt"
    return spectra.write(path, np.array([25 * NS - 1e-15, 25 * NS, 25 * NS + 1e-15]), np.array([0.0, 1.0, 0.0]))


@pytest.mark.parametrize("pes", (1, 2, 5, 10))
def test_tot_grows_with_amplitude(multipmt, inputs, size, one_delay, check, pes):
    """Mean ToT of the hits of N-PE bursts: the amplitude sum's density (the N-fold
    convolution of the amplitude spectrum) through the ToT of amplitude x pulse."""
    n = size(500, 100_000)
    camera = multipmt(time_spectrum=one_delay, tot_noise=0.0, tot_jitter=0.0, tot_dead_time=DEAD_TIME, seed=300 + pes)
    # Half a TDC step off the grid: 25 ns later every PE of a burst lies inside one step.
    bursts = SEPARATION * (1 + np.arange(n)) + 0.5 * STEP
    start, tot = hits(camera.simulate(np.repeat(bursts, pes)))

    cells = 8000
    spectrum: Spectrum = inputs.amplitudes
    width = (spectrum.x[-1] - spectrum.x[0]) / cells
    _, prob = spectrum.cells(cells)
    pmf = sum_of_cells(prob, pes)
    amplitude = pes * spectrum.x[0] + width * (np.arange(len(pmf)) + 0.5 * pes)
    expected_tot = time_over_threshold(inputs.tot_kernel, THRESHOLD, amplitude, round(DEAD_TIME / STEP + 0.5), STEP)
    hit = expected_tot > 0
    p_hit = float(pmf[hit].sum())
    mean_tot = float((pmf * expected_tot)[hit].sum()) / p_hit

    check.within(
        f"MultiPMT {pes} PE burst: hits per burst",
        len(start) / n,
        p_hit,
        math.sqrt(max(p_hit * (1.0 - p_hit), 1.0 / n) / n),
    )
    mean, error = mean_and_error(tot)
    check.within(f"MultiPMT {pes} PE burst: mean ToT", mean / NS, mean_tot / NS, error / NS, "ns")
    check.verify()


def test_dead_time(multipmt, size, rng, check):
    """At a 50 MHz PE rate with discriminator noise, hits of a channel never come closer
    than the dead time after the previous hit's end, and none is shorter. (Jitter 0: the
    jitter moves the reported edges, not the discriminator's.)"""
    dead = MULTIPMT["tot_dead_time"]
    span = size(200, 20_000) * 1e-6
    pe_times = np.sort(rng.uniform(0.0, span, rng.poisson(50e6 * span)))
    start, tot = hits(multipmt(tot_jitter=0.0).simulate(pe_times))
    order = np.argsort(start)
    start, tot = start[order], tot[order]
    gaps = start[1:] - (start[:-1] + tot[:-1])
    close = int(np.sum(gaps < dead + 2 * NS))
    # Edges are whole TDC steps; rounding to a millionth of a ns absorbs their binary sums.
    check.at_least(
        f"MultiPMT 50 MHz: shortest gap after a hit ({close} of {len(gaps)} within 2 ns of it)",
        round(float(gaps.min()) / NS, 6),
        dead / NS,
        "ns",
    )
    check.at_least(
        f"MultiPMT 50 MHz: shortest ToT of {len(tot)} hits", round(float(tot.min()) / NS, 6), dead / NS, "ns"
    )
    check.verify()
