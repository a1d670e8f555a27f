"""The coincidences of a sharded MultiPMT run (`deravirazev dark-noise` with coincidences),
reduced shard by shard into per-module tables, and what a module's background leads one to
expect of them.

A shard (a module over a block of time) finds the coincidences and pair time differences of
its own hits (deravirazev.coincidences), except near its block's edges, where the hits of the
neighbouring blocks of the module may join a run. It cuts its time-sorted hits at two gaps
longer than both windows: the first gap after `HIT_GUARD` past the block's start and the last
one before `HIT_GUARD` short of its end. No hit of another block lies inside such a gap (the
hits of a block stay within `HIT_GUARD` of it), so no run and no counted pair crosses it, and
the part in between is reduced in the shard, exactly as over the whole run. The parts before
and after (a few hits each) go to the driver, which joins the part after of one block with the
part before of the next and reduces them there, so the tables are those of
coincidences.find and pair_time_differences over all hits of each module, whatever the
blocks, threads or workers. A block without two such gaps (shorter than about 2 us) hands
all its hits on.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from . import coincidences

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int32]
CountArray = npt.NDArray[np.int64]

# The hits of a block lie within this of it: PEs within a few gaussian sigmas (2 ns) of it,
# hit times later by the transit delay (tens of ns). Checked for every shard.
HIT_GUARD = 1e-6  # s
PAIR_WINDOW = 20e-9  # s
PAIR_BINS = 41
MIN_MULTIPLICITY = 2
# The reference decay rates of a module at multiplicity 2 to 5 (sources.correlated_decays).
DECAY_RATES_HZ = (568.0, 49.1, 5.48, 0.48)
# Multiplicities of the summaries: 2 to 5 and 6 or more.
SHOWN = ("2", "3", "4", "5", "6+")


@dataclass(frozen=True)
class Settings:
    """How a run's coincidences are found and tabulated."""

    window: float  # s, of coincidences.find
    slice_seconds: float
    slices: int  # of the run, from 0
    pmts_per_module: int
    pair_window: float = PAIR_WINDOW
    pair_bins: int = PAIR_BINS

    @property
    def multiplicities(self) -> int:
        return self.pmts_per_module - MIN_MULTIPLICITY + 1

    @property
    def pairs(self) -> int:
        return self.pmts_per_module * (self.pmts_per_module - 1) // 2

    @property
    def gap(self) -> float:
        return max(self.window, self.pair_window)


def slices_of(seconds: float, slice_seconds: float) -> int:
    # As the blocks: a quotient rounded just past a whole number adds no slice.
    return max(1, math.ceil(seconds / slice_seconds * (1 - 1e-9)))


@dataclass
class Tables:
    """Counts of some hits of one module: per slice from first_slice on and multiplicity, and
    per PMT pair and time-difference bin."""

    first_slice: int
    counts: CountArray  # (slices, multiplicities)
    pairs: CountArray  # (pairs, bins)


def reduce(times: FloatArray, pmts: IntArray, s: Settings) -> Tables:
    """The tables of hits of one module (PMT numbers, not channels)."""
    found = coincidences.find(times, pmts, s.pmts_per_module, s.window)
    counts = coincidences.slice_counts(
        found,
        s.slice_seconds,
        min_multiplicity=MIN_MULTIPLICITY,
        max_multiplicity=s.pmts_per_module,
        num_modules=1,
        num_slices=s.slices,
    )[0]
    used = np.flatnonzero(counts.any(axis=1))
    first, last = (int(used[0]), int(used[-1]) + 1) if len(used) else (0, 0)
    if len(times):
        pairs = coincidences.pair_time_differences(times, pmts, s.pmts_per_module, s.pair_window, s.pair_bins)[0][0]
    else:
        pairs = np.zeros((s.pairs, s.pair_bins), dtype=np.int64)
    return Tables(first, np.ascontiguousarray(counts[first:last]), pairs)


@dataclass
class ShardPart:
    """What a shard hands back: the tables of the hits between its two cuts, and the hits
    before and after them (time-sorted). Without two cuts, all its hits are `after` and
    `inner` is None."""

    inner: Tables | None
    before: tuple[FloatArray, IntArray]
    after: tuple[FloatArray, IntArray]


def split_shard(times: FloatArray, pmts: IntArray, start: float, end: float, s: Settings) -> ShardPart:
    """The shard's part: its hits (times in the run, PMT numbers) over the block [start, end)."""
    if len(times) and (times.min() < start - HIT_GUARD or times.max() >= end + HIT_GUARD):
        raise RuntimeError(
            f"a hit at {times.min() if times.min() < start else times.max()} s lies over {HIT_GUARD} s outside "
            f"its block [{start}, {end}): the block-edge coincidences would be wrong"
        )
    order = np.lexsort((pmts, times))
    t, p = times[order], pmts[order]
    # Both as find (first + window) and as pair_time_differences (t_j - t_i) round.
    cuts = np.flatnonzero((t[1:] > t[:-1] + s.gap) & (np.diff(t) > s.gap)) + 1
    lows = cuts[t[cuts - 1] >= start + HIT_GUARD]
    highs = cuts[t[cuts] < end - HIT_GUARD]
    if not len(lows) or not len(highs) or highs[-1] < lows[0]:
        return ShardPart(None, (t[:0], p[:0]), (t, p))
    low, high = int(lows[0]), int(highs[-1])
    return ShardPart(reduce(t[low:high], p[low:high], s), (t[:low], p[:low]), (t[high:], p[high:]))


@dataclass
class Totals:
    """Coincidences of the whole modules of a run so far, by multiplicity (2 onwards)."""

    counts: CountArray
    modules: int = 0  # whole modules seen in full (all blocks)


class Accumulator:
    """The driver's side: joins each module's edge hits across blocks and adds every shard's
    tables into the file's datasets (which hold the sums; nothing grows with the run but the
    file), in shard order."""

    def __init__(self, writer: Any, modules: int, module_pmts: list[int], s: Settings) -> None:
        self.s = s
        self.module_pmts = module_pmts
        self.waiting: dict[int, tuple[FloatArray, IntArray]] = {}
        self.totals = Totals(np.zeros(s.multiplicities, dtype=np.int64))
        chunk_slices = min(s.slices, 4096)
        writer.file.require_group("coincidences").attrs.update(
            meaning="coincidences of the hits of every module, found over the whole run (coincidences.find), counted "
            "per module, time slice and multiplicity, and the time differences of its PMT pairs",
            window=s.window,
            slice_seconds=s.slice_seconds,
            pair_window=s.pair_window,
            pair_bins=s.pair_bins,
        )
        self.counts = writer.create_dataset(
            "coincidences/counts",
            shape=(modules, s.slices, s.multiplicities),
            dtype="<i8",
            chunks=(1, chunk_slices, s.multiplicities),
            unit="1",
            meaning=f"counts[m, s, k]: coincidences of module m whose first hit is in slice s (from s * slice_seconds "
            f"to the next) with 2 + k distinct PMTs in the run (coincidences.find with window {s.window:g} s)",
        )
        self.pair_dt = writer.create_dataset(
            "coincidences/pair_dt",
            shape=(modules, s.pairs, s.pair_bins),
            dtype="<i8",
            chunks=(1, s.pairs, s.pair_bins),
            unit="1",
            meaning="pair_dt[m, p, b]: pairs of hits of module m on the PMTs i < j of pair p (/coincidences/pairs) "
            "with t_j - t_i in bin b of /coincidences/pair_dt_edges (coincidences.pair_time_differences)",
        )
        edges = np.linspace(-s.pair_window, s.pair_window, s.pair_bins + 1)
        writer.create_dataset("coincidences/pair_dt_edges", data=edges, unit="s", meaning="the bin edges of pair_dt")
        i, j = np.triu_indices(s.pmts_per_module, k=1)
        writer.create_dataset(
            "coincidences/pairs",
            data=np.column_stack([i, j]).astype(np.int32),
            unit="1",
            meaning="the PMTs i < j of each pair, in the module",
        )
        writer.create_dataset(
            "coincidences/multiplicity",
            data=np.arange(MIN_MULTIPLICITY, s.pmts_per_module + 1, dtype=np.int32),
            unit="1",
            meaning="the multiplicity of each column of counts: distinct PMTs in the run",
        )

    def add(self, module: int, last_block: bool, part: ShardPart) -> None:
        tables = []
        waiting = self.waiting.pop(module, None)
        if part.inner is None:
            self.waiting[module] = join(waiting, part.after)
        else:
            tables.append(part.inner)
            edge = join(waiting, part.before)
            if len(edge[0]):
                tables.append(reduce(*edge, self.s))
            self.waiting[module] = part.after
        if last_block:
            rest = self.waiting.pop(module)
            if len(rest[0]):
                tables.append(reduce(*rest, self.s))
        self._store(module, tables)
        if last_block and self.module_pmts[module] == self.s.pmts_per_module:
            self.totals.modules += 1

    def _store(self, module: int, tables: list[Tables]) -> None:
        filled = [t for t in tables if len(t.counts)]
        if filled:
            low = min(t.first_slice for t in filled)
            high = max(t.first_slice + len(t.counts) for t in filled)
            counts = self.counts[module, low:high]
            for t in filled:
                counts[t.first_slice - low : t.first_slice - low + len(t.counts)] += t.counts
            self.counts[module, low:high] = counts
            if self.module_pmts[module] == self.s.pmts_per_module:
                for t in filled:
                    self.totals.counts += t.counts.sum(axis=0)
        if tables:
            self.pair_dt[module] = self.pair_dt[module] + sum(t.pairs for t in tables)


def join(a: tuple[FloatArray, IntArray] | None, b: tuple[FloatArray, IntArray]) -> tuple[FloatArray, IntArray]:
    if a is None or not len(a[0]):
        return b
    return np.concatenate([a[0], b[0]]), np.concatenate([a[1], b[1]])


# --- what to expect --------------------------------------------------------------------------


@dataclass
class Expectation:
    """Coincidence rates of a module by multiplicity (2 onwards), Hz, to leading order."""

    efficiency: float
    genuine: FloatArray
    accidental: FloatArray
    notes: list[str] = field(default_factory=list)

    @property
    def total(self) -> FloatArray:
        return self.genuine + self.accidental


def expectation(
    efficiency: float, singles_hz: float, window: float, pmts: int, decay_rates: tuple[float, ...] = ()
) -> Expectation:
    """Leading-order rates of a module of `pmts` PMTs: each decay of multiplicity m seen as
    Binomial(m, efficiency) hits (two or more make a genuine coincidence), plus accidentals of
    independent PMTs hit at r = efficiency x singles_hz each: 2 tau r^2 per pair and
    3 tau^2 r^3 per triplet (tau the window). Not included: decays joined by a single or by
    another decay, accidentals of four or more, afterpulses, dead time and gain spread."""
    size = pmts - MIN_MULTIPLICITY + 1
    genuine = np.zeros(size)
    for m, rate in enumerate(decay_rates, start=MIN_MULTIPLICITY):
        for n in range(MIN_MULTIPLICITY, m + 1):
            genuine[n - MIN_MULTIPLICITY] += rate * math.comb(m, n) * efficiency**n * (1 - efficiency) ** (m - n)
    r = efficiency * singles_hz
    accidental = np.zeros(size)
    accidental[0] = math.comb(pmts, 2) * 2 * window * r**2
    if size > 1:
        accidental[1] = math.comb(pmts, 3) * 3 * window**2 * r**3
    return Expectation(efficiency, genuine, accidental)


def shown(rates: npt.ArrayLike) -> list[float]:
    """Rates by multiplicity 2, 3, ... grouped as SHOWN: 2 to 5 and 6 or more."""
    values = np.asarray(rates, dtype=np.float64)
    return [*(float(v) for v in values[:4]), float(values[4:].sum())]
