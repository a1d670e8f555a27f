"""The PE sources: Poisson counts and gaps, afterpulse numbers and delays, and the afterpulse
excess in the hit-time autocorrelation of a MultiPMT channel.

The checks model the draws from their definitions alone: a Poisson count of mean rate x
duration per channel, exponential gaps between the times of a channel, a Poisson number of
pulses per PE of mean the component's probability with delays from its table. A planted
fault changes the components handed to the sources, not the expectations.
"""

from __future__ import annotations

import math

import numpy as np
from validation_model import NS, Spectrum

from deravirazev import sources

# Kolmogorov's distribution: P(sqrt(n) D > 1.95) = 0.001.
KS_CRITICAL = 1.95


def ks_statistic(samples: np.ndarray, cdf) -> float:
    """sqrt(n) times the largest distance between the empirical and the model CDF."""
    x = np.sort(samples)
    n = len(x)
    model = cdf(x)
    upper = np.arange(1, n + 1) / n - model
    lower = model - np.arange(n) / n
    return math.sqrt(n) * float(max(upper.max(), lower.max()))


# --- Poisson ---------------------------------------------------------------------------------


CHANNELS = 1000
RATES = np.logspace(2.0, 9.0, CHANNELS)  # 100 Hz to 1 GHz


def test_poisson_counts_follow_the_rates(size, check):
    """Pearson's statistic over 1,000 channels: sum (n - mu)^2 / mu has mean 1 per channel and
    variance 2 + 1 / mu, as a Poisson count's has."""
    duration = size(1e-4, 1e-3)
    channels, _ = sources.poisson(RATES, duration, seed=101)
    counts = np.bincount(channels, minlength=CHANNELS)
    mean = RATES * duration
    chi2 = float(np.sum((counts - mean) ** 2 / mean))
    check.within(
        "Poisson: Pearson chi-square of the counts of 1,000 channels (100 Hz to 1 GHz)",
        chi2,
        CHANNELS,
        math.sqrt(float(np.sum(2.0 + 1.0 / mean))),
    )
    check.within("Poisson: PEs in all channels", float(counts.sum()), float(mean.sum()), math.sqrt(mean.sum()))
    check.verify()


def test_poisson_gaps_are_exponential(size, check):
    """The gaps between the times of one channel: exponential of mean 1 / rate (Kolmogorov-
    Smirnov); the interval's edges cut off a fraction of about 1 / n."""
    rate = 1e8
    duration = size(1e-3, 1e-2)
    _, times = sources.poisson([rate], duration, seed=102)
    gaps = np.diff(times)
    check.within("Poisson: mean gap", float(gaps.mean()) / NS, 1e9 / rate, 1e9 / rate / math.sqrt(len(gaps)), "ns")
    check.near(
        "Poisson: gaps against exponential, sqrt(n) x KS distance (p = 0.001)",
        ks_statistic(gaps, lambda x: -np.expm1(-rate * x)),
        0.0,
        KS_CRITICAL,
    )
    check.verify()


# --- afterpulses ------------------------------------------------------------------------------------


def test_afterpulse_numbers_and_delays(planter, size, check):
    """PEs at time 0, one per channel: every other entry of a channel is a pulse and its time
    its delay. The reference components' delay ranges do not overlap, so each pulse tells its
    component: counts per PE against the probabilities, delays against the tables."""
    n = size(200_000, 2_000_000)
    reference = sources.reference_afterpulses()
    components = [planter.afterpulse(c) for c in reference]
    channels, times, weights = sources.afterpulses(np.arange(n), np.zeros(n), seed=103, components=components)
    pulse = times != 0.0
    delays = times[pulse]
    total = sum(c.probability for c in reference)
    check.within("Afterpulses: added pulses per PE", float(pulse.sum()) / n, total, math.sqrt(total / n))
    names = ("prepulses", "late pulses", "afterpulses")
    # Each component's pulses: between the ends of the other tables.
    bounds = (-math.inf, 0.0, 0.2e-6, math.inf)
    for c, name, low, high in zip(reference, names, bounds[:-1], bounds[1:], strict=True):
        mine = delays[(delays > low) & (delays < high)]
        check.within(f"Afterpulses: {name} per PE", len(mine) / n, c.probability, math.sqrt(c.probability / n))
        table = Spectrum(c.delay_times, c.delay_density)
        check.near(
            f"Afterpulses: {name} delays against the table, sqrt(n) x KS distance (p = 0.001)",
            ks_statistic(mine, table.cdf),
            0.0,
            KS_CRITICAL,
        )
    check.verify()


# --- the hit-time autocorrelation of a MultiPMT channel -------------------------------------------------

AUTO_RATE = 1e5  # Hz: PEs 10 us apart on average, so hits (under 100 ns long) rarely overlap
AUTO_COMPONENT = sources.Afterpulse(0.2, [300 * NS, 500 * NS], [1.0, 1.0])
# Hit times lie on the 1 ns TDC grid, and so do their differences: edges between grid points
# keep a whole grid value from falling on either side of an edge by rounding.
EXCESS_WINDOW = (250.5 * NS, 550.5 * NS)  # the table and 50 ns either side for the transit time spread
SIDEBAND = (600.5 * NS, 1400.5 * NS)  # flat: beyond the table, and beyond pulses of one PE (within 200 ns)
MAX_LAG = 1500 * NS


def hit_time_differences(hits: np.ndarray, max_lag: float) -> np.ndarray:
    """Every later minus earlier hit time up to max_lag."""
    out = []
    for k in range(1, len(hits)):
        d = hits[k:] - hits[:-k]
        d = d[d <= max_lag]
        if len(d) == 0:
            break
        out.append(d)
    return np.concatenate(out) if out else np.zeros(0)


def autocorrelation(multipmt, component, duration: float, seed: int):
    """Hit times of a MultiPMT channel fed Poisson PEs and their pulses, and the number of PEs."""
    _, times = sources.poisson([AUTO_RATE], duration, seed=seed)
    _, times, _ = sources.afterpulses(
        np.zeros(len(times), dtype=np.int32), times, seed=seed + 1, components=[component]
    )
    camera = multipmt(tot_noise=0.0, tot_jitter=0.0, seed=seed)
    hits = np.sort(camera.simulate(times).to_numpy()["time"])
    return hits, hit_time_differences(hits, MAX_LAG)


def test_afterpulses_in_the_hit_time_autocorrelation(multipmt, planter, size, check):
    """Pairs of hits per unit of their time difference: flat at r^2 T for independent hits
    (r the hit rate), plus T R p q^2 f(dt) from a PE and its own pulse, where q is the chance that
    a PE makes a hit. Parents and pulses make hits alike, so q = r / (R (1 + p)); the dead time
    and the ToT only thin both alike at this rate. Over the table's window the excess is then
    T R p q^2 = N^2 p / (T R (1 + p)^2), with N the hits; the flat level comes from a sideband."""
    duration = size(0.2, 2.0)
    hits, diffs = autocorrelation(multipmt, planter.afterpulse(AUTO_COMPONENT), duration, seed=104)
    p = AUTO_COMPONENT.probability
    n_hits = len(hits)
    in_window = float(np.count_nonzero((diffs >= EXCESS_WINDOW[0]) & (diffs < EXCESS_WINDOW[1])))
    in_side = float(np.count_nonzero((diffs >= SIDEBAND[0]) & (diffs < SIDEBAND[1])))
    scale = (EXCESS_WINDOW[1] - EXCESS_WINDOW[0]) / (SIDEBAND[1] - SIDEBAND[0])
    excess = in_window - scale * in_side
    expected = n_hits**2 * p / (duration * AUTO_RATE * (1.0 + p) ** 2)
    check.within(
        "MultiPMT autocorrelation: excess hit pairs at 250-550 ns per hit, p q / (1 + p)",
        excess / n_hits,
        expected / n_hits,
        math.sqrt(in_window + scale**2 * in_side) / n_hits,
    )
    flat_density = in_side / (SIDEBAND[1] - SIDEBAND[0])
    check.within(
        "MultiPMT autocorrelation: flat level, pairs per hit per us, r",
        flat_density / n_hits * 1e-6,
        n_hits / duration * 1e-6,
        math.sqrt(in_side) / (SIDEBAND[1] - SIDEBAND[0]) / n_hits * 1e-6,
    )
    check.verify()
