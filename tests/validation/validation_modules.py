"""Multi-PMT modules read out by the MultiPMT camera: what the injected decays and singles imply
for the coincidences of the hits, and the calibration of per-PMT time offsets and efficiencies
from the pair time differences.

The readout keeps a PE as a hit with the single-PE hit efficiency eps = 1 - F(threshold / peak)
of the discriminator (the camera here has no discriminator noise, so that eps follows from the
amplitude spectrum alone, as in test_time_over_threshold). The PEs of a decay lie on distinct
PMTs and pass independently, so a decay of m PMTs leaves Binomial(m, eps) hits. A hit lies
later than its PE by the transit time (time spectrum), the rise to the threshold (the smaller
the amplitude, the later) and the truncation to the 1 ns TDC grid.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import TypedDict

import numpy as np
import numpy.typing as npt
from scipy.optimize import minimize
from scipy.special import ndtr
from validation_model import MULTIPMT, NS, Spectrum

import deravirazev as dz
from deravirazev import coincidences, geometry, sources

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

PMTS = 31
SINGLES = 5200.0  # Hz per PMT
INJECTED = (568.0, 49.1, 5.48, 0.48)  # decays per second and module at multiplicity 2 to 5
TIME_SIGMA = 2 * NS  # the sources' default spread of a decay's PEs


class Readout(TypedDict):
    tot_noise: float
    tot_jitter: float


# The readout without discriminator noise (eps exact); jitter off, so a hit is on the TDC grid.
READOUT: Readout = {"tot_noise": 0.0, "tot_jitter": 0.0}
CHUNK = 2.0  # s of module background per camera call: bounded memory for long runs
TOP = len(INJECTED) + 2  # multiplicities 0 to TOP, the last also holding those above


def pair_cosines() -> FloatArray:
    d = geometry.multipmt_directions()
    i, j = np.triu_indices(PMTS, 1)
    return np.sum(d[i] * d[j], axis=1)


def template(cosines: FloatArray) -> FloatArray:
    """The pair rate through its four points, fitted here on its own."""
    p = np.linalg.solve(np.vander([1.0, 0.5, 0.0, -1.0], 4, increasing=True), np.log([12.7, 1.8, 0.49, 0.008]))
    return np.exp(p[0] + p[1] * cosines + p[2] * cosines**2 + p[3] * cosines**3)


def hit_efficiency(amplitudes: Spectrum, tot_kernel: FloatArray) -> float:
    """eps: a single PE makes a hit when a x max(pulse) reaches the threshold."""
    return 1.0 - float(amplitudes.cdf(MULTIPMT["tot_threshold"] / tot_kernel.max()))


def hits_of_decays(rates: FloatArray | tuple[float, ...], eps: float, top: int = TOP) -> FloatArray:
    """G[k], k = 0..top: decays per second leaving k hits, sum_m R_m C(m, k) eps^k (1 - eps)^(m - k)."""
    out = np.zeros(top + 1)
    for m, rate in enumerate(rates, start=2):
        for k in range(min(m, top) + 1):
            out[k] += rate * math.comb(m, k) * eps**k * (1.0 - eps) ** (m - k)
    return out


# --- which PMTs a decay lights: the selection scheme of correlated_decays, exactly ---------------


@dataclass(frozen=True)
class Lit:
    """For a decay of each multiplicity m = 2, 3, ...: P(it lights PMT i) and P(it lights both PMTs of pair p)."""

    pmt: FloatArray  # (multiplicities, PMTS)
    pair: FloatArray  # (multiplicities, PMTS (PMTS - 1) / 2), pairs i < j in lexicographic order


def lit_probabilities(multiplicities: int, pair_rate: Callable[[FloatArray], FloatArray] = template) -> Lit:
    """The first pair in proportion to its weight, each further PMT in proportion to the product of
    its weights with the PMTs chosen so far: the chosen set's distribution, carried set by set
    (sets as bit masks; a chosen PMT weighs 0 through the zero diagonal)."""
    i, j = np.triu_indices(PMTS, 1)
    weights = np.zeros((PMTS, PMTS))
    weights[i, j] = weights[j, i] = pair_rate(pair_cosines())
    bits = np.int64(1) << np.arange(PMTS, dtype=np.int64)
    masks = bits[i] | bits[j]
    probability = weights[i, j] / weights[i, j].sum()
    pmt = np.zeros((multiplicities, PMTS))
    pair = np.zeros((multiplicities, len(i)))
    for level in range(multiplicities):
        members = np.nonzero((masks[:, None] & bits[None, :]) != 0)[1].reshape(len(masks), level + 2)
        pmt[level] = np.bincount(members.ravel(), np.repeat(probability, level + 2), minlength=PMTS)
        for a, b in zip(*np.triu_indices(level + 2, 1), strict=True):
            lo, hi = members[:, a], members[:, b]
            index = lo * PMTS - lo * (lo + 1) // 2 + hi - lo - 1
            pair[level] += np.bincount(index, probability, minlength=len(i))
        if level + 1 == multiplicities:
            break
        further = np.prod(weights[members], axis=1)
        flow = probability[:, None] * further / further.sum(axis=1, keepdims=True)
        grown = masks[:, None] | bits[None, :]
        taken = flow > 0.0
        masks, inverse = np.unique(grown[taken], return_inverse=True)
        probability = np.bincount(inverse, flow[taken])
    return Lit(pmt, pair)


# --- the readout ---------------------------------------------------------------------------------------


def readout(camera: dz.MultiPMT, channels: npt.NDArray[np.int32], times: FloatArray) -> tuple[IntArray, FloatArray]:
    hits = camera.simulate_pe_arrays(channels, times).to_numpy()
    return hits["channel"].astype(np.int64), hits["time"]


def chunks(duration: float) -> int:
    return max(1, math.ceil(duration / CHUNK - 1e-9))


def background_chunks(
    modules: int,
    duration: float,
    seed: int,
    singles: float = SINGLES,
    multiplicity_rates: tuple[float, ...] = INJECTED,
    pair_rate: Callable[[FloatArray], FloatArray] = template,
) -> Iterator[tuple[npt.NDArray[np.int32], FloatArray]]:
    """module_background in consecutive pieces of CHUNK s (seeds seed, seed + 1, ...)."""
    pieces = chunks(duration)
    for k in range(pieces):
        yield sources.module_background(
            modules,
            duration / pieces,
            seed + k,
            singles_rate=singles,
            multiplicity_rates=multiplicity_rates,
            pair_rate=pair_rate,
            start=k * duration / pieces,
        )


def count_multiplicities(
    camera: dz.MultiPMT, pieces: Iterator[tuple[npt.NDArray[np.int32], FloatArray]], window: float, top: int = TOP
) -> tuple[IntArray, int]:
    """Coincidences of the hits by multiplicity (0..top, the last holding top and more), and the hits."""
    counts = np.zeros(top + 1, dtype=np.int64)
    hits = 0
    for channels, times in pieces:
        hit_channels, hit_times = readout(camera, channels, times)
        found = coincidences.find(hit_times, hit_channels, PMTS, window)
        counts += np.bincount(np.minimum(found["multiplicity"], top), minlength=top + 1)
        hits += len(hit_times)
    return counts, hits


# --- expected coincidences of hits -------------------------------------------------------------------


def range_density(
    amplitudes: Spectrum, delays: Spectrum, tot_kernel: FloatArray, step: float = 0.01 * NS
) -> FloatArray:
    """Density, on a grid of `step`, of a hit's time about its decay's (up to a constant): the
    decay's gaussian spread, the transit time, the rise to the threshold and the truncation to
    the TDC grid. Only its spread matters here."""
    tdc = MULTIPMT["tot_step"]
    # A hit's first sample is the first s with a x kernel[s] >= threshold: a in [L_s, L_(s - 1)).
    with np.errstate(divide="ignore"):
        lowest = MULTIPMT["tot_threshold"] / np.maximum.accumulate(tot_kernel)
    cdf = amplitudes.cdf(np.minimum(lowest, amplitudes.x[-1]))
    rise = np.clip(np.r_[1.0, cdf[:-1]] - cdf, 0.0, None)
    rise /= rise.sum()
    length = round((delays.x[-1] - delays.x[0] + len(tot_kernel) * tdc + 12 * TIME_SIGMA) / step)
    edges = np.arange(length + 1) * step
    transit = np.diff(delays.cdf(delays.x[0] + edges))
    spread = np.diff(ndtr((edges - 6 * TIME_SIGMA) / TIME_SIGMA))
    density = np.convolve(transit, spread)[:length]
    per_sample = round(tdc / step)
    risen = np.zeros(length)
    for s, p in enumerate(rise):
        risen[s * per_sample :] += p * density[: length - s * per_sample]
    truncated = np.convolve(risen, np.full(per_sample, 1.0 / per_sample))[:length]
    return truncated / truncated.sum()


def spread(density: FloatArray, step: float = 0.01 * NS) -> float:
    """Standard deviation of the hit times about their decay's."""
    x = np.arange(len(density)) * step
    mean = float(np.sum(x * density))
    return math.sqrt(float(np.sum((x - mean) ** 2 * density)))


def mean_range(density: FloatArray, k: int, step: float = 0.01 * NS) -> float:
    """E[max - min] of k independent hit times: the integral of 1 - F^k - (1 - F)^k."""
    cdf = np.cumsum(density) - density / 2.0
    return float(np.sum(1.0 - cdf**k - (1.0 - cdf) ** k) * step)


def split_fraction(density: FloatArray, k: int, window: float, step: float = 0.01 * NS) -> float:
    """P(max - min > window) for k independent hit times."""
    cdf = np.cumsum(density) - density / 2.0
    shift = round(window / step)
    later = np.r_[cdf[shift:], np.ones(shift)]
    return float(1.0 - k * np.sum(density * (later - cdf) ** (k - 1)))


def accidental_runs(rates: FloatArray, window: float, top: int = TOP) -> FloatArray:
    """Runs per second by multiplicity (0..top, the last holding top and more) of independent
    Poisson hits, rates[i] on PMT i, under the run rule of coincidences.find.

    The run starts form a renewal process: a run lasts the window and the next starts at the
    first hit after it, so they come at B / (1 + B tau) (B the summed rate), each on PMT i with
    probability r_i / B. The other PMTs hit within its window are independent, PMT j with
    probability 1 - exp(-r_j tau): the multiplicity is one plus their Poisson-binomial number.
    """
    total = float(rates.sum())
    q = -np.expm1(-rates * window)
    out = np.zeros(top + 1)
    for i in range(len(rates)):
        pmf = np.array([1.0])
        for j in range(len(rates)):
            if j != i:
                pmf = np.convolve(pmf, [1.0 - q[j], q[j]])
        pmf = np.r_[0.0, pmf]  # the starting PMT
        out[:top] += rates[i] / total * pmf[:top]
        out[top] += rates[i] / total * pmf[top:].sum()
    return out * total / (1.0 + total * window)


@dataclass(frozen=True)
class Expected:
    """Coincidences per second and module by multiplicity 0..TOP of a module's hits."""

    genuine: FloatArray  # the decays' hits alone (runs of two or more of their hits)
    accidental: FloatArray  # the singles' hits alone
    combined: FloatArray  # singles and decays together

    def runs(self) -> tuple[tuple[str, float, tuple[float, ...], FloatArray], ...]:
        """(name, singles rate, decay rates, expected coincidences) of the three mixes."""
        return (
            ("decays", 0.0, INJECTED, self.genuine),
            ("singles", SINGLES, (0.0,), self.accidental),
            ("singles and decays", SINGLES, INJECTED, self.combined),
        )


def expected_coincidences(
    eps: float, density: FloatArray, window: float, singles: float = SINGLES, lit: Lit | None = None
) -> Expected:
    """Genuine: G_k decays per second leave k >= 2 hits; a decay whose hits span more than the
    window splits, counted as one of k - 1 (the transit time's late tail moves one hit off).

    Accidental: accidental_runs of the hit rates, eps x singles; with the decays, each PMT's
    independent hits also hold the decays that leave it as their only hit.

    Combined, to first order in the hit rate x window (about 4e-3): a decay's k hits, spanning
    d, gain a hit of a PMT outside them when one falls within the window after the first of
    them, or starts a run at most window - d before it: the rate of those PMTs x (2 window - E[d]).
    Runs of two independent hits and a decay's hits, or of a split decay and another hit, are
    smaller again by a hit rate x window.
    """
    lit = lit if lit is not None else lit_probabilities(len(INJECTED))
    clusters = hits_of_decays(INJECTED, eps)
    genuine = np.zeros(TOP + 1)
    for k in range(2, len(INJECTED) + 2):
        split = split_fraction(density, k, window)
        genuine[k] += clusters[k] * (1.0 - split)
        if k > 2:
            genuine[k - 1] += clusters[k] * split
    singles_hits = np.full(PMTS, eps * singles)
    accidental = accidental_runs(singles_hits, window)
    # The decays that leave one hit, on PMT i: m-fold decays lighting i with the other m - 1 PEs lost.
    lone = sum(rate * lit.pmt[m - 2] * eps * (1.0 - eps) ** (m - 1) for m, rate in enumerate(INJECTED, start=2))
    rates = singles_hits + lone
    combined = accidental_runs(rates, window)
    total = float(rates.sum())
    for k in range(2, len(INJECTED) + 2):
        join = total * (1.0 - k / PMTS) * (2.0 * window - mean_range(density, k))
        combined[k] += genuine[k] * (1.0 - join)
        combined[k + 1] += genuine[k] * join
    return Expected(genuine, accidental, combined)


# --- calibration from the pair time differences ----------------------------------------------------

PAIR_WINDOW = 20.5 * NS  # bins of 1 ns centred on the whole ns that hit times on the TDC grid differ by
PAIR_BINS = 41
SIDE = 12 * NS  # beyond the peak: the floor's first guess
OFFSET_SPREAD = 1 * NS  # injected time offsets: gaussian
EFFICIENCY_RANGE = (0.8, 1.2)  # injected relative efficiencies: uniform; a PE is kept with eff / 1.2
SMALLEST_PAIR_RATE = 2.0  # Hz of decays lighting a pair: the 126 pairs used tie every PMT to four or more


def pair_histograms(
    camera: dz.MultiPMT,
    modules: int,
    duration: float,
    seed: int,
    offsets: FloatArray,
    keep: FloatArray,
    rng: np.random.Generator,
    pair_rate: Callable[[FloatArray], FloatArray] = template,
    progress: Callable[[], object] = lambda: None,
) -> IntArray:
    """The pair histograms (modules, pairs, PAIR_BINS) of the hits of module background whose PEs
    are shifted by their PMT's offset and kept with their PMT's probability."""
    total = np.zeros((modules, PMTS * (PMTS - 1) // 2, PAIR_BINS), dtype=np.int64)
    for channels, times in background_chunks(modules, duration, seed, pair_rate=pair_rate):
        kept = rng.random(len(times)) < keep.ravel()[channels]
        hit_channels, hit_times = readout(camera, channels[kept], times[kept] + offsets.ravel()[channels[kept]])
        counts, _ = coincidences.pair_time_differences(hit_times, hit_channels, PMTS, PAIR_WINDOW, PAIR_BINS)
        total[: len(counts)] += counts
        progress()
    return total


@dataclass(frozen=True)
class Peak:
    """A gaussian peak on a flat floor fitted to one pair's histogram (Poisson likelihood), in ns."""

    mean: float
    mean_error: float
    area: float
    area_error: float


def _peak_model(theta: FloatArray, edges: FloatArray, sigma: float) -> tuple[FloatArray, FloatArray]:
    """Expected counts per bin and their derivatives by (mean, area, floor per bin)."""
    mean, area, floor = theta
    z = (edges - mean) / sigma
    shape = np.diff(ndtr(z))
    pdf = np.exp(-0.5 * z * z) / math.sqrt(2.0 * math.pi)
    grad = np.stack([-np.diff(pdf) / sigma * area, shape, np.ones(len(shape))])
    return area * shape + floor, grad


def fit_peak(counts: IntArray, edges: FloatArray, sigma: float) -> Peak:
    """The width is held at `sigma`: every pair's peak has the same shape (the hit-time spread of
    one readout), so a common width moves every area by the same factor and no mean."""
    edges, sigma = edges / NS, sigma / NS
    centres = 0.5 * (edges[1:] + edges[:-1])
    n = counts.astype(np.float64)
    floor = max(float(n[np.abs(centres) > SIDE / NS].mean()), 0.1)
    excess = np.clip(n - floor, 0.0, None)
    start = np.array([float(np.sum(excess * centres) / max(excess.sum(), 1.0)), max(excess.sum(), 1.0), floor])

    def nll(theta: FloatArray) -> tuple[float, FloatArray]:
        mu, grad = _peak_model(theta, edges, sigma)
        mu = np.maximum(mu, 1e-12)
        return float(np.sum(mu - n * np.log(mu))), grad @ (1.0 - n / mu)

    bounds = [(-10.0, 10.0), (0.0, None), (1e-6, None)]
    theta = minimize(nll, start, jac=True, method="L-BFGS-B", bounds=bounds).x
    mu, grad = _peak_model(theta, edges, sigma)
    covariance = np.linalg.inv((grad / np.maximum(mu, 1e-12)) @ grad.T)  # the Fisher information
    return Peak(float(theta[0]), math.sqrt(covariance[0, 0]), float(theta[1]), math.sqrt(covariance[1, 1]))


def _mean_zero_basis() -> FloatArray:
    """(PMTS, PMTS - 1): orthonormal columns spanning the per-PMT values of mean 0."""
    return np.linalg.svd(np.eye(PMTS) - 1.0 / PMTS)[0][:, : PMTS - 1]


@dataclass(frozen=True)
class Solution:
    """Per-PMT values of mean 0 solved from the pairs, their covariance and the pairs' chi-square."""

    values: FloatArray
    covariance: FloatArray
    chi2: float
    ndf: int

    @property
    def errors(self) -> FloatArray:
        return np.sqrt(np.diag(self.covariance))

    def against(self, injected: FloatArray) -> float:
        """Chi-square of the injected values (less their mean) against these in their covariance,
        PMTS - 1 degrees of freedom."""
        basis = _mean_zero_basis()
        delta = basis.T @ (self.values - (injected - injected.mean()))
        return float(delta @ np.linalg.solve(basis.T @ self.covariance @ basis, delta))


def solve_pairs(first: IntArray, second: IntArray, sign: int, values: FloatArray, errors: FloatArray) -> Solution:
    """values_p = x[second] + sign x[first] (+ a common constant when sign is +1) by weighted least
    squares, x of mean 0: time offsets t_j - t_i = o_j - o_i (sign -1), log areas (sign +1)."""
    basis = _mean_zero_basis()
    rows = np.zeros((len(values), PMTS))
    np.add.at(rows, (np.arange(len(values)), second), 1.0)
    np.add.at(rows, (np.arange(len(values)), first), float(sign))
    design = rows @ basis
    assert np.linalg.matrix_rank(design) == PMTS - 1, "the pairs used do not tie every PMT to the others"
    if sign > 0:
        design = np.column_stack([design, np.ones(len(values))])
    weighted = design / errors[:, None]
    normal_inverse = np.linalg.inv(weighted.T @ weighted)
    z = normal_inverse @ (weighted.T @ (values / errors))
    residual = (values - design @ z) / errors
    keep = slice(0, PMTS - 1)
    return Solution(
        basis @ z[keep], basis @ normal_inverse[keep, keep] @ basis.T, float(residual @ residual), len(values) - len(z)
    )


@dataclass(frozen=True)
class Calibration:
    """Per module and PMT: the injected time offsets (s) and efficiencies, and the solutions."""

    offsets: FloatArray
    efficiencies: FloatArray
    times: list[Solution]  # offsets in s
    logs: list[Solution]  # log efficiencies
    pairs: int  # pairs used per module

    def recovered_offsets(self) -> tuple[FloatArray, FloatArray]:
        return np.array([s.values for s in self.times]), np.array([s.errors for s in self.times])

    def recovered_efficiencies(self) -> tuple[FloatArray, FloatArray]:
        """exp(log efficiency), against the injected ones over their geometric mean."""
        values = np.exp(np.array([s.values for s in self.logs]))
        return values, values * np.array([s.errors for s in self.logs])

    def injected_offsets(self) -> FloatArray:
        return self.offsets - self.offsets.mean(axis=1, keepdims=True)

    def injected_efficiencies(self) -> FloatArray:
        logs = np.log(self.efficiencies)
        return np.exp(logs - logs.mean(axis=1, keepdims=True))


def calibrate(
    histograms: IntArray, pair_rates: FloatArray, offsets: FloatArray, efficiencies: FloatArray, sigma: float
) -> Calibration:
    """Fits the peak of every pair lit by at least SMALLEST_PAIR_RATE decays per second, then
    solves each module for the offsets and the log efficiencies: the area of pair ij is
    A_ij eff_i eff_j times a constant (the hit efficiency squared and the share of the peak a
    gaussian of the common width holds, alike for every pair), A_ij the pair rate of the
    selection scheme."""
    edges = np.linspace(-PAIR_WINDOW, PAIR_WINDOW, PAIR_BINS + 1)
    first, second = np.triu_indices(PMTS, 1)
    used = np.flatnonzero(pair_rates >= SMALLEST_PAIR_RATE)
    times, logs = [], []
    for module in histograms:
        peaks = [fit_peak(module[p], edges, sigma) for p in used]
        mean = np.array([p.mean for p in peaks]) * NS
        mean_error = np.array([p.mean_error for p in peaks]) * NS
        area = np.array([p.area for p in peaks])
        area_error = np.array([p.area_error for p in peaks])
        times.append(solve_pairs(first[used], second[used], -1, mean, mean_error))
        logs.append(solve_pairs(first[used], second[used], 1, np.log(area / pair_rates[used]), area_error / area))
    return Calibration(offsets, efficiencies, times, logs, len(used))


def calibration_run(
    camera: dz.MultiPMT,
    modules: int,
    duration: float,
    seed: int,
    rng: np.random.Generator,
    density: FloatArray,
    pair_rate: Callable[[FloatArray], FloatArray] = template,
    progress: Callable[[], object] = lambda: None,
) -> Calibration:
    """Module background (the decays' pairs following pair_rate) with injected per-PMT offsets and
    efficiencies, read out and calibrated against the pair rates of the template."""
    offsets = rng.normal(0.0, OFFSET_SPREAD, (modules, PMTS))
    efficiencies = rng.uniform(*EFFICIENCY_RANGE, (modules, PMTS))
    keep = efficiencies / EFFICIENCY_RANGE[1]
    histograms = pair_histograms(camera, modules, duration, seed, offsets, keep, rng, pair_rate, progress)
    lit = lit_probabilities(len(INJECTED))
    pair_rates = np.asarray(INJECTED) @ lit.pair
    return calibrate(histograms, pair_rates, offsets, efficiencies, math.sqrt(2.0) * spread(density))
