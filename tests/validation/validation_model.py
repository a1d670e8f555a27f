"""What the input files imply for the records, computed with NumPy.

Nothing here runs the module: every expectation comes from the spectrum and pulse-shape
files and the camera parameters (deravirazev.presets, read as plain data). The grid
conventions are the ones the README states and the input files imply:

- a PE at time t with a drawn delay d becomes an impulse of its drawn amplitude at PMT
  index floor((t + d) / step + 0.001);
- the ADC reads the shaped waveform at PMT indices 16 q + P (P the sampling phase) and
  labels the value with the time q * adc_step;
- the shaped waveform is the impulse train convolved with the pulse-shape samples.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

from deravirazev import presets, spectra

FloatArray = npt.NDArray[np.float64]

GRID_NUDGE = 0.001  # the thousandth of a step by which times are nudged before truncation
SIGMAS = 4.0  # tolerance of the checks, in standard errors
NS = 1e-9

# The reference cameras, the configurations users start from.
FLASHCAM = presets.flashcam_settings()
MULTIPMT = presets.multipmt_settings()
TIME_SPECTRUM = FLASHCAM["time_spectrum"]
AMPLITUDE_SPECTRUM = FLASHCAM["amplitude_spectrum"]


class Spectrum:
    """The piecewise-linear density that a spectrum file describes (as the camera draws it)."""

    def __init__(self, x: FloatArray, y: FloatArray) -> None:
        self.x = np.asarray(x, dtype=np.float64)
        mass = np.diff(self.x) * (y[:-1] + y[1:]) / 2.0
        total = float(mass.sum())
        self.f = np.asarray(y, dtype=np.float64) / total
        self._cumulative = np.concatenate(([0.0], np.cumsum(mass / total)))

    @classmethod
    def read(cls, path: Path | str) -> Spectrum:
        return cls(*spectra.read(path))

    def moment(self, k: int) -> float:
        """E[X^k], exact: four Gauss-Legendre nodes per segment integrate x^k times a line for k <= 6."""
        nodes, weights = np.polynomial.legendre.leggauss(4)
        a, b = self.x[:-1, None], self.x[1:, None]
        fa, fb = self.f[:-1, None], self.f[1:, None]
        s = (nodes[None, :] + 1.0) / 2.0
        v = a + (b - a) * s
        density = fa + (fb - fa) * s
        return float(np.sum((b - a) / 2.0 * weights[None, :] * v**k * density))

    @property
    def mean(self) -> float:
        return self.moment(1)

    @property
    def variance(self) -> float:
        return self.moment(2) - self.moment(1) ** 2

    def cdf(self, v: FloatArray | float) -> FloatArray:
        v = np.asarray(v, dtype=np.float64)
        x, f = self.x, self.f
        i = np.clip(np.searchsorted(x, v, side="right") - 1, 0, len(x) - 2)
        h = x[i + 1] - x[i]
        dv = np.clip(v - x[i], 0.0, h)
        inside = self._cumulative[i] + f[i] * dv + (f[i + 1] - f[i]) * dv**2 / (2.0 * h)
        return np.where(v <= x[0], 0.0, np.where(v >= x[-1], 1.0, inside))

    def quantile(self, q: float) -> float:
        grid = np.linspace(self.x[0], self.x[-1], 200_001)
        return float(np.interp(q, self.cdf(grid), grid))

    def cells(self, n: int) -> tuple[FloatArray, FloatArray]:
        """Midpoints and probabilities of n equal cells over the support."""
        edges = np.linspace(self.x[0], self.x[-1], n + 1)
        return (edges[:-1] + edges[1:]) / 2.0, np.diff(self.cdf(edges))


def round_half_up(v: FloatArray) -> FloatArray:
    """The ADC's rounding (half away from zero) for the non-negative values it sees."""
    return np.floor(v + 0.5)


def sum_of_cells(pmf: FloatArray, times: int) -> FloatArray:
    """pmf of the sum of `times` independent draws on the same cell grid (cell k of the sum
    holds the sums of cells adding up to k), by FFT."""
    length = times * (len(pmf) - 1) + 1
    size = 1 << (length - 1).bit_length()
    out = np.fft.irfft(np.fft.rfft(pmf, size) ** times, size)[:length]
    return np.clip(out, 0.0, None)


@dataclass(frozen=True)
class SampledPulse:
    """A pulse shape and the ADC's view of it: the taps read at each phase offset."""

    kernel: FloatArray  # on the PMT grid
    ratio: int  # PMT steps per ADC step
    step: float  # PMT step, s

    @classmethod
    def read(cls, path: Path | str, step: float, adc_step: float) -> SampledPulse:
        _, kernel = spectra.read(path)
        return cls(kernel, int(round(adc_step / step)), step)

    @property
    def taps(self) -> FloatArray:
        """S[o]: the sum of the pulse samples the ADC picks when it reads o PMT steps after the impulse."""
        return np.array([self.kernel[o :: self.ratio].sum() for o in range(self.ratio)])

    @property
    def area_samples(self) -> float:
        """Mean of S over the phases: the pulse area in ADC samples."""
        return float(self.kernel.sum()) / self.ratio

    def index_pmf(self, delays: Spectrum, u: FloatArray) -> tuple[FloatArray, FloatArray]:
        """P(impulse index = m) for a PE at fractional grid position u (in PMT steps), for each u.

        Returns the indices m and a (len(u), len(m)) table. m = floor(u + d / step + nudge).
        """
        lo = math.floor(delays.x[0] / self.step) - self.ratio - 2
        hi = math.ceil(delays.x[-1] / self.step) + self.ratio + 2
        m = np.arange(lo, hi + 1)
        edges = (m[None, :] - u[:, None] - GRID_NUDGE) * self.step
        upper = (m[None, :] + 1 - u[:, None] - GRID_NUDGE) * self.step
        return m, delays.cdf(upper) - delays.cdf(edges)

    def burst_phase(self, delays: Spectrum, points: int = 1024) -> tuple[FloatArray, FloatArray, FloatArray]:
        """For bursts at a uniformly random time within an ADC step: grid positions u, their
        index tables, and s(u) = E[S | u], the taps one PE of the burst is expected to meet.
        All PEs of a burst share u, so their phases are correlated through it."""
        u = (np.arange(points) + 0.5) / points * self.ratio
        m, p = self.index_pmf(delays, u)
        s = p @ self.taps[(-m) % self.ratio]  # sampling at 16 q: read o = -m mod 16 after the impulse
        return u, p, s


@dataclass(frozen=True)
class BurstCharge:
    """Mean and variance of intsum for bursts of PEs in windows that hold the whole pulse."""

    mean: float
    variance: float


def burst_charge(
    pulse: SampledPulse,
    amplitudes: Spectrum,
    delays: Spectrum,
    gain: float,
    n: float,
    poisson: bool,
    samples: int,
    noise: float,
) -> BurstCharge:
    """intsum of n PEs (a Poisson number of mean n if poisson) at one random time in an ADC step.

    intsum / gain = sum_i a_i S_i. Given the burst's grid position u the terms are
    independent, with E[S_i | u] = s(u): fixed n gives n (E[a^2] E[S^2] - E[a]^2 E[s^2]) +
    n^2 E[a]^2 var(s); a Poisson n gives n E[a^2] E[S^2] + n^2 E[a]^2 var(s). Noise and
    rounding add noise^2 + 1/12 per sample.
    """
    _, _, s = pulse.burst_phase(delays)
    a1, a2 = amplitudes.moment(1), amplitudes.moment(2)
    s2 = float(np.mean(pulse.taps**2))
    correlated = n * n * a1 * a1 * float(np.var(s))
    if poisson:
        var = n * a2 * s2 + correlated
    else:
        var = n * (a2 * s2 - a1 * a1 * float(np.mean(s**2))) + correlated
    return BurstCharge(
        mean=gain * n * a1 * pulse.area_samples,
        variance=gain * gain * var + samples * (noise * noise + 1.0 / 12.0),
    )


def clipped_burst_mean(
    pulse: SampledPulse, amplitudes: Spectrum, delays: Spectrum, gain: float, n: int, headroom: float
) -> float:
    """Mean intsum of n-PE bursts whose samples are cut at `headroom` LSB above the offset.

    Each sample's signal is a sum of n independent terms given the grid position u, taken
    as gaussian: E[min(X, c)] = mu - (mu - c) Phi(z) - sigma phi(z), z = (mu - c) / sigma.
    """
    _, p, _ = pulse.burst_phase(delays, points=256)
    a1, a2 = amplitudes.moment(1), amplitudes.moment(2)
    first = np.array([np.convolve(row, pulse.kernel) for row in p])
    second = np.array([np.convolve(row, pulse.kernel**2) for row in p])
    lo = math.floor(delays.x[0] / pulse.step) - pulse.ratio - 2
    # Sampling at PMT indices divisible by the ratio: column c stands for index lo + c.
    columns = np.nonzero((lo + np.arange(first.shape[1])) % pulse.ratio == 0)[0]
    mu = n * gain * a1 * first[:, columns]
    sigma = np.sqrt(np.maximum(n * gain * gain * (a2 * second[:, columns] - a1 * a1 * first[:, columns] ** 2), 1e-300))
    z = (mu - headroom) / sigma
    phi = np.exp(-0.5 * z * z) / math.sqrt(2.0 * math.pi)
    big_phi = 0.5 * (1.0 + np.vectorize(math.erf)(z / math.sqrt(2.0)))
    clipped = mu - (mu - headroom) * big_phi - sigma * phi
    return float(np.mean(clipped.sum(axis=1)))


def single_pe_intsum(
    pulse: SampledPulse, amplitudes: Spectrum, gain: float, offset: float, cells: int = 40000
) -> tuple[FloatArray, FloatArray]:
    """Distribution of the noiseless intsum of one PE: values and probabilities.

    With the phase offset o uniform (PE times uniform within an ADC step) and no noise,
    intsum = sum over the taps at o of round(offset + gain * a * K) - offset, a step
    function of the amplitude a, evaluated on fine amplitude cells.
    """
    a, prob = amplitudes.cells(cells)
    values = []
    for o in range(pulse.ratio):
        taps = pulse.kernel[o :: pulse.ratio]
        values.append((round_half_up(offset + gain * a[:, None] * taps[None, :]) - offset).sum(axis=1))
    intsum = np.concatenate(values)
    weights = np.tile(prob, pulse.ratio) / pulse.ratio
    return intsum, weights


def burst_centroid(pulse: SampledPulse, delays: Spectrum) -> float:
    """Expected charge centroid, in labelled ADC time, of a burst at a time on the ADC grid, s after it.

    The mean delay, minus half a PMT step for the truncation to the grid (plus the nudge),
    plus the pulse shape's centroid, minus the mean sampling phase: the ADC labels the
    value at PMT index 16 q + P with q * adc_step, so a random phase P moves the labelled
    centroid P steps early. (Averaging the centroid of the picked taps over the phases
    and the index distribution instead changes this by less than a picosecond.)
    """
    k = np.arange(len(pulse.kernel))
    shape_centroid = float((k * pulse.kernel).sum() / pulse.kernel.sum())
    return delays.mean + pulse.step * (GRID_NUDGE - 0.5 + shape_centroid - (pulse.ratio - 1) / 2.0)


def time_over_threshold(
    kernel: FloatArray, threshold: float, amplitude: FloatArray, dead_samples: int, step: float
) -> FloatArray:
    """ToT of a noiseless, jitter-free pulse amplitude * kernel on the TDC grid (0: no hit).

    The discriminator stays on for the samples at or above the threshold (one run for a
    unimodal kernel) and cannot end a hit before dead_samples steps have passed.
    """
    above = (amplitude[:, None] * kernel[None, :] >= threshold).sum(axis=1)
    return np.where(above > 0, np.maximum(above, dead_samples), 0) * step


def filtered_pulse(pulse: SampledPulse, weights: list[int] | FloatArray) -> FloatArray:
    """H[x] = sum_j weights[j] x pulse[x - j R]: what the trigger filter (sum over ADC samples
    q - j, weight j) reads x PMT steps after an impulse of unit amplitude."""
    kernel = np.asarray(weights, dtype=np.float64)
    out = np.zeros(len(pulse.kernel) + (len(kernel) - 1) * pulse.ratio)
    for j, w in enumerate(kernel):
        out[j * pulse.ratio : j * pulse.ratio + len(pulse.kernel)] += w * pulse.kernel
    return out


def patch_trigger_efficiency(
    pulse: SampledPulse,
    amplitudes: Spectrum,
    delays: Spectrum,
    gain: float,
    weights: list[int],
    norm: float,
    threshold: float,
    counts: FloatArray,
    noise_sd: FloatArray,
    points: int = 32,
    cell: float = 0.1,
) -> FloatArray:
    """P(filtered patch sum > threshold) for bursts of counts[k] PEs at one random time within an
    ADC step, spread over pixels that are summed without clipping; noise_sd[k] is the gaussian
    spread of the filtered sum (noise and rounding of the pixels that have signal).

    Without clipping the patch sum is the sum of the pulses of all PEs, whichever pixel they
    hit. Given the burst's grid position u, the filtered sum at sample q is
    gain / norm x sum_i a_i H(R q - m_i) with independent amplitudes a_i and impulse indices
    m_i; it is evaluated at the sample q*(u) of the largest expected value, with its exact
    distribution (the n-fold convolution on cells of `cell` LSB). The maximum over samples
    exceeds it only when two samples come close, which raises the efficiency by about 0.2 %
    at most near the threshold.
    """
    u = (np.arange(points) + 0.5) / points * pulse.ratio
    m, p = pulse.index_pmf(delays, u)
    response = filtered_pulse(pulse, weights)
    q = np.arange(math.floor(m[0] / pulse.ratio), math.ceil((m[-1] + len(response)) / pulse.ratio) + 1)
    offsets = pulse.ratio * q[None, :] - m[:, None]  # (m, q)
    inside = (offsets >= 0) & (offsets < len(response))
    taps = np.where(inside, response[np.clip(offsets, 0, len(response) - 1)], 0.0)
    best = np.argmax(p @ taps, axis=1)
    a, a_prob = amplitudes.cells(400)
    pmfs = []
    for row in range(points):
        scale = gain / norm * taps[:, best[row]]  # LSB per unit amplitude, per impulse index
        values = (scale[:, None] * a[None, :]).ravel() / cell
        probability = (p[row][:, None] * a_prob[None, :]).ravel()
        low = np.floor(values).astype(np.int64)
        upper_share = values - low
        pmfs.append((low, probability * (1.0 - upper_share), probability * upper_share))
    cells = max(int(low.max()) for low, _, _ in pmfs) + 2
    efficiency = np.zeros(len(counts))
    for k, (n, sd) in enumerate(zip(counts, noise_sd, strict=True)):
        level = np.arange(int(n) * (cells - 1) + 1) * cell
        tail = 0.5 * (1.0 + np.vectorize(math.erf)((level - threshold) / (math.sqrt(2.0) * sd)))
        for low, lower, upper in pmfs:
            pmf = np.bincount(low, lower, minlength=cells) + np.bincount(low + 1, upper, minlength=cells)
            efficiency[k] += float(np.sum(sum_of_cells(pmf, int(n)) * tail)) / points
    return efficiency
