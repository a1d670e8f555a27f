"""A supernova-length dark-noise run: PMTs in modules of 31 over a window of seconds,
streamed into one record file (`deravirazev dark-noise`).

A supernova burst lasts about 20 s, and a large water-Cherenkov detector must simulate its
dark noise over that whole window: by default 19,000 PMTs in modules of 31 (the last module
holds the rest), 1 kHz each, about 380 million PEs and 340 million hits. The run is split
into shards of one module and one block of time (`block_seconds`, 20 s: the default run is
one block). Each shard makes its own dark-noise PEs (per PMT a Poisson number of uniform
times over its block), simulates them with its own MultiPMT camera and hands back the
records as a NumPy array; the records go into the file in shard order as the shards finish.
So neither the detector's PEs nor its records are ever in memory at once, the memory does
not grow with the length of the run, and the file does not depend on the number of threads
or workers.

Blocks are independent simulations: a shard simulates the PE times relative to the start of
its block and adds the start to the hit times. Pile-up and dead time across a block
boundary are therefore not modelled; at 1 kHz and pulses of about 100 ns, a PMT has PEs
within a pulse length on both sides of a boundary about once in 10^8 boundaries.

Shards: with M modules, shard k = b M + m is module m (PMTs 31 m to 31 m + 30) over block b
(from b times the block length to the next block or the end of the run). It simulates with
a camera seeded with deravirazev.parallel.shard_seed(seed, k), and draws its PEs from
numpy.random.default_rng(SeedSequence(seed, spawn_key=(k, 0))): first the Poisson counts of
its PMTs, then the times of each PMT in turn, relative to the block's start.

Afterpulses and gain spread (`afterpulses`, `gain_spread`; off by default, and then the run
is the one above, record for record): with afterpulses each PMT's PEs get the reference
afterpulses of deravirazev.sources (prepulses, late pulses, afterpulses up to 11 us later),
drawn per PMT from seeds of their own stream, spawn_key (k, 1, i, part): part 1 for the PEs
within the pulses' reach (plus 1 us) of the block's edges, 0 for the others. A pulse is
simulated in the block it lands in: the shards of the neighbouring blocks draw the edge PEs
of a block again (its PEs, then their pulses, with the same seeds) and take the pulses that
land in theirs, so none is lost or doubled at a block edge, whatever the threads or workers.
The run starts and ends without PEs outside its window: prepulses before 0 and afterpulses
after the end are dropped, and the first 11 us lack the afterpulses of earlier PEs. With a
gain spread every PMT of the detector has a log-normal relative gain (sources.channel_spread,
seeded with the first word of SeedSequence(seed), drawn once for the run), and every PE and
pulse the weight gain times its own (1/20 for a prepulse).

The K40 background (`background="k40"`; dark noise by default): each shard draws its module's
background over its block, Poisson singles at rate_hz per PMT and the reference correlated
decays, with sources.module_background seeded from spawn_key (k, 2); afterpulses and gain
spread apply to these PEs as to dark noise. Coincidences (`coincidences`, on with k40 on the
command line): the shards find those of their modules' hits (deravirazev.coincidence_tables
says how, exactly across block edges) and the file gets /coincidences: counts per module, time
slice and multiplicity, and the pair time-difference histograms of every module. Without
either, the run is the one above, record for record and attribute for attribute.

The file is a record file of deravirazev.io: /hits/time (float64, s), /hits/channel
(int32), /hits/time_over_threshold (float64, s) and /hits/adc_sample (uint16, LSB), sorted
by shard, then channel, then time; /shards/first_hit and the shards' PEs, seeds and layout;
the module of every channel; the camera settings with their files; the run's parameters as
attributes (with the options on: `afterpulses`, `gain_spread` and the pulses per shard and in
all). `deravirazev dark-noise --repeat FILE` runs it again from the file alone.

Needs h5py (`pip install 'deravirazev[hdf5]'`); a progress bar with tqdm where installed;
Dask (`[dask]`) for --scheduler and --dask-local. The workers of a Dask cluster must import
deravirazev and read the camera's files at the paths the driver passes: the data folder of
the driver's deravirazev (deravirazev.presets.DATA), or with --repeat its --data-folder.
"""

# Dask's Client and LocalCluster carry no type annotations.
# mypy: untyped-calls-exclude=distributed
from __future__ import annotations

import contextlib
import functools
import json
import math
import os
import resource
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from concurrent.futures import CancelledError
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path
from types import FrameType
from typing import Any, Protocol

import numpy as np
import numpy.typing as npt

from . import _core as dz
from . import coincidence_tables as ct
from . import sources
from .io import COMMIT_SECONDS, RecordWriter, ShardField
from .parallel import RecordArray, ordered_map, shard_seed

FloatArray = npt.NDArray[np.float64]

PROGRAM = "deravirazev dark-noise"
PMTS_PER_MODULE = 31
DEFAULT_SEED = 20261212
DEFAULT_SECONDS = 20.0
DEFAULT_PMTS = 19_000
DEFAULT_RATE_HZ = 1e3
DEFAULT_OUTPUT = Path("supernova_dark_noise.h5")
# dark: Poisson dark noise at rate_hz per PMT; k40: the deep-sea background of a module,
# Poisson singles at rate_hz per PMT and the reference correlated decays.
BACKGROUNDS = ("dark", "k40")
K40_RATE_HZ = 5200.0
DEFAULT_WINDOW = 10e-9  # s, of the coincidences
DEFAULT_SLICE_SECONDS = 0.1
# Time per shard: bounds the PEs of one simulate_pe_arrays call, and so the memory of a
# shard, whatever the length of the run.
BLOCK_SECONDS = 20.0
# spawn_key (k, PE_STREAM): the PEs of shard k, a child of the camera's (k,).
PE_STREAM = 0
# spawn_key (k, AFTERPULSE_STREAM, i, part): the afterpulses of PMT i of shard k; part INNER
# for its PEs away from the block's edges, EDGE for those whose pulses may land in another
# block (the shards of those blocks draw them again, with the same seed).
AFTERPULSE_STREAM = 1
INNER, EDGE = 0, 1
# spawn_key (k, K40_STREAM): the seed of sources.module_background for shard k.
K40_STREAM = 2
# Slack around the reach of the pulses: the pulses of inner PEs land well inside the block,
# whatever the rounding of time plus delay.
EDGE_MARGIN = 1e-6  # s
# Hits per HDF5 chunk at most.
CHUNK_HITS = 1 << 18
# Records of finished or running shards waiting for their turn, at most (beyond it a shard
# spills to a scratch file next to the output): the memory bound whatever the run length.
RECORD_BUDGET_BYTES = 512 * 2**20
MIN_SPILL_BYTES = 4 * 2**20
# A waiting Dask task looks at the cancel event this often.
POLL_SECONDS = 0.1

PULSES_FIELD = ShardField(
    "<i8", "1", "afterpulses, late pulses and prepulses that land in the shard's block, on top of its PEs"
)
SHARD_FIELDS = {
    "pes": ShardField("<i8", "1", "PEs simulated in the shard"),
    "camera_seed": ShardField("<i4", "1", "seed of the shard's MultiPMT: shard_seed(seed, k)"),
    "first_channel": ShardField("<i4", "1", "first PMT of the shard's module"),
    "pmts": ShardField("<i4", "1", "PMTs of the module, channels first_channel to first_channel + pmts - 1"),
    "start": ShardField("<f8", "s", "start of the shard's block of time, added to its hit times"),
    "seconds": ShardField("<f8", "s", "length of the shard's block of time"),
}


def stream_seed(base_seed: int, *key: int) -> int:
    """First word of SeedSequence(base_seed, spawn_key=key), as the unsigned 32-bit seed that
    deravirazev.sources takes."""
    return int(np.random.SeedSequence(base_seed, spawn_key=key).generate_state(1, dtype=np.uint32)[0])


def afterpulse_reach(components: list[sources.Afterpulse]) -> tuple[float, float]:
    """How far before and after its PE a pulse may land, in s (both >= 0)."""
    firsts = [float(c.delay_times[0]) for c in components if c.probability > 0]
    lasts = [float(c.delay_times[-1]) for c in components if c.probability > 0]
    return max([0.0, *(-t for t in firsts)]), max([0.0, *lasts])


def default_camera() -> dict[str, Any]:
    """The MultiPMT settings of the run, without the seed (every shard has its own): the
    reference MultiPMT of deravirazev.presets."""
    from .presets import multipmt_settings

    return {key: value for key, value in multipmt_settings().items() if key != "seed"}


# --- one shard ------------------------------------------------------------------------------


@dataclass(frozen=True)
class ModuleTask:
    """Everything a shard needs, as plain data (it travels to Dask workers)."""

    index: int
    first_channel: int
    pmts: int
    start: float  # s, of the block; the PE times are relative to it
    seconds: float  # length of the block
    rate_hz: float
    base_seed: int
    camera_seed: int
    camera: Mapping[str, Any]
    afterpulses: bool = False
    gains: tuple[float, ...] | None = None  # relative gain of each PMT of the module
    # The same module in the blocks whose afterpulses or prepulses land in this one.
    neighbours: tuple[Neighbour, ...] = ()
    background: str = "dark"
    tables: ct.Settings | None = None  # find the shard's coincidences

    def layout(self) -> dict[str, Any]:
        """Where the shard stands in the run: its per-shard values in a record file."""
        return {
            "camera_seed": self.camera_seed,
            "first_channel": self.first_channel,
            "pmts": self.pmts,
            "start": self.start,
            "seconds": self.seconds,
        }


@dataclass(frozen=True)
class Neighbour:
    """Another block of the module, and this shard's block as times in that block's frame:
    its pulses from low (included) to high land here, at time - low."""

    task: ModuleTask
    low: float
    high: float


@dataclass(frozen=True)
class Spilled:
    """Records of a shard kept in a scratch file until the writer takes them."""

    path: Path
    dtype: np.dtype[np.void]
    count: int


@dataclass
class ModuleResult:
    index: int
    pes: int
    hits: int
    parts: list[RecordArray | Spilled]
    pulses: int = 0  # afterpulses and prepulses besides the PEs
    coincidences: ct.ShardPart | None = None


@dataclass(frozen=True)
class Spill:
    folder: Path
    bytes: int

    def save(self, index: int, part: int, arrays: list[RecordArray]) -> Spilled:
        path = self.folder / f"shard{index}-{part}.bin"
        with path.open("wb") as out:
            for array in arrays:
                array.tofile(out)
        return Spilled(path, arrays[0].dtype, sum(len(a) for a in arrays))


def module_pes(task: ModuleTask) -> Iterator[tuple[int, FloatArray]]:
    """(channel, PE times relative to the block's start) of each PMT of the shard, in
    channel order."""
    if task.background == "k40":
        yield from k40_pes(task)
        return
    rng = np.random.default_rng(np.random.SeedSequence(task.base_seed, spawn_key=(task.index, PE_STREAM)))
    counts = rng.poisson(task.rate_hz * task.seconds, size=task.pmts)
    for i, n in enumerate(counts):
        yield task.first_channel + i, rng.uniform(0.0, task.seconds, size=int(n))


def k40_pes(task: ModuleTask) -> Iterator[tuple[int, FloatArray]]:
    """The module's background over its block: sources.module_background of one module of
    31 PMTs (the hits of PMTs beyond the last one of a smaller last module are dropped).
    Decay hits may lie a few ns outside the block; they are simulated where they are."""
    pmts, times = sources.module_background(
        1,
        task.seconds,
        seed=stream_seed(task.base_seed, task.index, K40_STREAM),
        singles_rate=task.rate_hz,
        multiplicity_rates=ct.DECAY_RATES_HZ,
    )
    ends = np.searchsorted(pmts, np.arange(task.pmts + 1))
    for i in range(task.pmts):
        yield task.first_channel + i, times[ends[i] : ends[i + 1]]


def near_edges(task: ModuleTask, times: FloatArray, components: list[sources.Afterpulse]) -> npt.NDArray[np.bool_]:
    """Which PEs may have pulses outside the block [0, task.seconds)."""
    pre, post = afterpulse_reach(components)
    return (times < pre + EDGE_MARGIN) | (times >= task.seconds - post - EDGE_MARGIN)


def edge_pulses(
    task: ModuleTask, pmt: int, times: FloatArray, components: list[sources.Afterpulse]
) -> tuple[FloatArray, FloatArray]:
    """(times, weights) of the PEs of PMT `pmt` of the shard whose pulses may leave its block,
    with their pulses, in the block's frame: the same for this shard and its neighbours."""
    near = near_edges(task, times, components)
    _, pulses, weights = sources.afterpulses(
        np.zeros(np.count_nonzero(near), dtype=np.int32),
        times[near],
        seed=stream_seed(task.base_seed, task.index, AFTERPULSE_STREAM, pmt, EDGE),
        components=components,
    )
    return pulses, weights


def with_afterpulses(task: ModuleTask) -> Iterator[tuple[FloatArray, FloatArray]]:
    """(times, weights) of each PMT of the shard, in channel order: its PEs with their pulses
    that land in its block, and the pulses that its neighbours' PEs put into it. Pulses before
    the run or after its end are dropped: no PE is simulated there either."""
    components = sources.reference_afterpulses()
    others = [module_pes(n.task) for n in task.neighbours]
    for pmt, (_, times) in enumerate(module_pes(task)):
        inner = ~near_edges(task, times, components)
        _, inner_times, inner_weights = sources.afterpulses(
            np.zeros(np.count_nonzero(inner), dtype=np.int32),
            times[inner],
            seed=stream_seed(task.base_seed, task.index, AFTERPULSE_STREAM, pmt, INNER),
            components=components,
        )
        edge_times, edge_weights = edge_pulses(task, pmt, times, components)
        mine = (edge_times >= 0.0) & (edge_times < task.seconds)
        parts = [(inner_times, inner_weights), (edge_times[mine], edge_weights[mine])]
        for neighbour, pes in zip(task.neighbours, others, strict=True):
            their_times, their_weights = edge_pulses(neighbour.task, pmt, next(pes)[1], components)
            here = (their_times >= neighbour.low) & (their_times < neighbour.high)
            parts.append((their_times[here] - neighbour.low, their_weights[here]))
        yield np.concatenate([t for t, _ in parts]), np.concatenate([w for _, w in parts])


def camera_inputs(task: ModuleTask) -> Iterator[tuple[int, int, FloatArray, FloatArray | None]]:
    """(channel, dark-noise PEs, times, weights or None) of each PMT of the shard, as its
    camera takes them. Without afterpulses and gain spread: the PEs of module_pes, unweighted,
    as always."""
    pes = module_pes(task)
    pulses = with_afterpulses(task) if task.afterpulses else None
    for pmt, (channel, times) in enumerate(pes):
        count = len(times)
        weights = None
        if pulses is not None:
            times, weights = next(pulses)
        if task.gains is not None:
            gain = task.gains[pmt]
            weights = np.full(len(times), gain) if weights is None else weights * gain
        yield channel, count, times, weights


def simulate_module(
    task: ModuleTask,
    cancel: threading.Event | None = None,
    on_pes: Callable[[int], None] | None = None,
    spill: Spill | None = None,
) -> ModuleResult:
    """The shard's records: one camera, one simulate_pe_arrays call per PMT. The camera's
    engine runs on from PMT to PMT, so these are the records of one call over the whole
    shard; calling per PMT bounds the PEs in memory and how long a cancel takes. Hit times
    are shifted from the block to the run."""
    camera = dz.MultiPMT(**task.camera, seed=task.camera_seed)
    parts: list[RecordArray | Spilled] = []
    held: list[RecordArray] = []
    held_bytes = pes = pulses = hits = 0
    hit_times: list[FloatArray] = []
    hit_pmts: list[npt.NDArray[np.int32]] = []
    for channel, count, times, weights in camera_inputs(task):
        if cancel is not None and cancel.is_set():
            raise CancelledError()
        channels = np.full(len(times), channel, dtype=np.int32)
        if weights is None:
            records = camera.simulate_pe_arrays(channels, times).to_numpy()
        else:
            records = camera.simulate_pe_arrays(channels, times, weights=weights).to_numpy()
        if task.start:
            records["time"] += task.start
        pes += count
        pulses += len(times) - count
        hits += len(records)
        if task.tables is not None:
            hit_times.append(records["time"].copy())
            hit_pmts.append(np.full(len(records), channel - task.first_channel, dtype=np.int32))
        if len(records):
            held.append(records)
            held_bytes += records.nbytes
        if spill is not None and held and held_bytes >= spill.bytes:
            parts.append(spill.save(task.index, len(parts), held))
            held, held_bytes = [], 0
        if on_pes is not None:
            on_pes(count)
    if held:
        parts.append(np.concatenate(held) if len(held) > 1 else held[0])
    found = None
    if task.tables is not None:
        found = ct.split_shard(
            np.concatenate([np.zeros(0), *hit_times]),
            np.concatenate([np.zeros(0, dtype=np.int32), *hit_pmts]),
            task.start,
            task.start + task.seconds,
            task.tables,
        )
    return ModuleResult(task.index, pes, hits, parts, pulses, found)


def dask_module(task: ModuleTask) -> ModuleResult:
    """The Dask task: records in memory, sent back to the driver."""
    return simulate_module(task)


def dask_result(client: Any, stop: threading.Event, function: Callable[..., Any], *args: Any) -> Any:
    """function(*args) run on Dask, waited for while looking at `stop` (set: cancelled, and
    CancelledError). Dask recomputes the task of a lost worker by itself. The wait is not
    future.result(timeout): its timeout can cut the fetch of a result from a worker that was
    just lost, and Dask 2024.12 then fails with an UnboundLocalError."""
    done = threading.Event()
    future = client.submit(function, *args, pure=False)
    future.add_done_callback(lambda _: done.set())
    while not done.wait(POLL_SECONDS):
        if stop.is_set():
            future.cancel()
            raise CancelledError()
    return future.result()


# --- the run --------------------------------------------------------------------------------


def check_files(camera: Mapping[str, Any]) -> None:
    """Refuses a spectrum or pulse-shape file that cannot be read or holds fewer than two
    pairs, naming it (the camera would say neither which nor where)."""
    from . import spectra
    from .io import FILE_SETTINGS

    for key in FILE_SETTINGS:
        if key in camera:
            try:
                x, _ = spectra.read(camera[key])
            except OSError as exc:
                raise ValueError(f"{key}: cannot read {camera[key]}: {exc.strerror or exc}") from exc
            if len(x) < 2:
                raise ValueError(f"{key}: {camera[key]} holds {len(x)} pairs of numbers, not at least two")


@dataclass
class RunOptions:
    seconds: float = DEFAULT_SECONDS
    pmts: int = DEFAULT_PMTS
    rate_hz: float = DEFAULT_RATE_HZ
    block_seconds: float = BLOCK_SECONDS
    seed: int = DEFAULT_SEED
    afterpulses: bool = False  # the reference afterpulses of deravirazev.sources on every PE
    gain_spread: float = 0.0  # relative standard deviation of the PMT gains; 0: all 1
    # "k40": rate_hz is the singles rate (K40_RATE_HZ on the command line unless given).
    background: str = "dark"
    coincidences: bool = False  # find and tabulate the coincidences into the file
    window: float = DEFAULT_WINDOW
    slice_seconds: float = DEFAULT_SLICE_SECONDS
    threads: int = 1
    output: Path = DEFAULT_OUTPUT
    overwrite: bool = False
    progress: bool = True
    chunk_hits: int | None = None  # default: CHUNK_HITS, fewer for small runs
    spill_bytes: int | None = None  # default: RECORD_BUDGET_BYTES over the shards in flight
    # MultiPMT keyword arguments without the seed; default: default_camera().
    camera: Mapping[str, Any] = field(default_factory=default_camera)
    command: str = ""  # the command line, stored in the file
    # Continue the incomplete file `output` (its settings must be these): keep its committed
    # shards, simulate the others.
    resume: bool = False
    commit_seconds: float = COMMIT_SECONDS  # shards ended are kept by a kill at most this late

    def __post_init__(self) -> None:
        for name in ("seconds", "block_seconds", "rate_hz"):
            value = getattr(self, name)
            if not value > 0 or not math.isfinite(value):
                raise ValueError(f"{name} must be finite and positive, not {value}")
        for name, low in (("pmts", 1), ("threads", 1), ("seed", 0), ("chunk_hits", 1), ("spill_bytes", 1)):
            value = getattr(self, name)
            if value is not None and value < low:
                raise ValueError(f"{name} must be at least {low}, not {value}")
        check_files(self.camera)
        if self.coincidences and self.window > min(self.block_seconds, self.seconds):
            raise ValueError(
                f"the coincidence window ({self.window:g} s) must not be longer than a block ({self.block_seconds:g} s)"
            )
        if not self.gain_spread >= 0 or not math.isfinite(self.gain_spread):
            raise ValueError(f"gain_spread must be finite and not negative, not {self.gain_spread}")
        if self.background not in BACKGROUNDS:
            raise ValueError(f"background must be one of {', '.join(BACKGROUNDS)}, not {self.background!r}")
        for name in ("window", "slice_seconds"):
            value = getattr(self, name)
            if not value > 0 or not math.isfinite(value):
                raise ValueError(f"{name} must be finite and positive, not {value}")

    @property
    def tables(self) -> ct.Settings | None:
        if not self.coincidences:
            return None
        return ct.Settings(
            self.window, self.slice_seconds, ct.slices_of(self.seconds, self.slice_seconds), PMTS_PER_MODULE
        )

    @property
    def modules(self) -> int:
        return math.ceil(self.pmts / PMTS_PER_MODULE)

    @property
    def blocks(self) -> int:
        # A quotient rounded just past a whole number (2.1 / 0.7) must not add a block of
        # a few attoseconds.
        return max(1, math.ceil(self.seconds / self.block_seconds * (1 - 1e-9)))

    @property
    def shards(self) -> int:
        return self.modules * self.blocks

    @functools.cached_property
    def gains(self) -> FloatArray | None:
        """Relative gain of every PMT of the detector, drawn once for the whole run."""
        if self.gain_spread == 0:
            return None
        gains, _ = sources.channel_spread(self.pmts, stream_seed(self.seed), gain_sigma=self.gain_spread)
        return gains

    def task(self, k: int) -> ModuleTask:
        block, module = divmod(k, self.modules)
        task = self._block_task(block, module)
        if self.afterpulses:
            task = replace(task, neighbours=self._neighbours(block, module))
        return task

    def _block_task(self, block: int, module: int) -> ModuleTask:
        k = block * self.modules + module
        first = module * PMTS_PER_MODULE
        pmts = min(PMTS_PER_MODULE, self.pmts - first)
        start = block * self.block_seconds
        gains = self.gains
        return ModuleTask(
            index=k,
            first_channel=first,
            pmts=pmts,
            start=start,
            seconds=self.seconds - start if block == self.blocks - 1 else self.block_seconds,
            rate_hz=self.rate_hz,
            base_seed=self.seed,
            camera_seed=shard_seed(self.seed, k),
            camera=self.camera,
            afterpulses=self.afterpulses,
            gains=None if gains is None else tuple(gains[first : first + pmts].tolist()),
            background=self.background,
            tables=self.tables,
        )

    def boundary(self, block: int, frame: int) -> float:
        """Start of `block` (`blocks`: the end of the run) in the time of block `frame`, as
        the tasks compute it: with one rule, every pulse lands in exactly one block."""
        if block >= self.blocks:
            return self.seconds - frame * self.block_seconds
        return (block - frame) * self.block_seconds

    def _neighbours(self, block: int, module: int) -> tuple[Neighbour, ...]:
        pre, post = afterpulse_reach(sources.reference_afterpulses())
        first = max(0, block - 2 - int(post // self.block_seconds))
        last = min(self.blocks - 1, block + 2 + int(pre // self.block_seconds))
        found = []
        for other in range(first, last + 1):
            low, high = self.boundary(block, other), self.boundary(block + 1, other)
            source = self._block_task(other, module)
            reaches = low < source.seconds + post + EDGE_MARGIN and high > -pre - EDGE_MARGIN
            if other != block and reaches:
                found.append(Neighbour(source, low, high))
        return tuple(found)

    def attrs(self) -> dict[str, Any]:
        return {
            "program": PROGRAM,
            "command": self.command,
            "seconds": self.seconds,
            "pmts": self.pmts,
            "pmts_per_module": PMTS_PER_MODULE,
            "rate_hz": self.rate_hz,
            "block_seconds": self.block_seconds,
            "seed": self.seed,
            "shards": self.shards,
            "blocks": self.blocks,
            "shard_layout": f"shard k = b * {self.modules} + m: module m, PMTs {PMTS_PER_MODULE} m to "
            f"{PMTS_PER_MODULE} m + {PMTS_PER_MODULE - 1} (the last one holds the rest), over block b, "
            "from b * block_seconds to the next block or the end of the run",
            "seeding": "shard k: MultiPMT seed = first word of SeedSequence(seed, spawn_key=(k,)) as int32; "
            + self.pe_seeding()
            + self.pulse_seeding(),
            **self.pulse_attrs(),
        }

    def pe_seeding(self) -> str:
        if self.background == "k40":
            return (
                "PEs from sources.module_background(1, the block's length, seed = first word of "
                "SeedSequence(seed, spawn_key=(k, 2)) as uint32, singles_rate=rate_hz, multiplicity_rates="
                f"{list(ct.DECAY_RATES_HZ)}) as PMTs 0 to 30 of the module (those beyond its PMTs dropped), "
                "simulated relative to the block's start, which is added to the hit times"
            )
        return (
            "PEs from default_rng(SeedSequence(seed, spawn_key=(k, 0))): Poisson counts of its PMTs "
            "(mean rate_hz times the block's length), then uniform times over the block PMT by PMT, "
            "simulated relative to the block's start, which is added to the hit times"
        )

    def pulse_attrs(self) -> dict[str, Any]:
        """The attributes of the options that add to the PEs: none when they are off, so such
        a file is that of a run without them."""
        attrs: dict[str, Any] = {}
        if self.background != "dark":
            attrs["background"] = self.background
        if self.coincidences:
            attrs.update(
                coincidence_window=self.window,
                slice_seconds=self.slice_seconds,
                pair_window=ct.PAIR_WINDOW,
                pair_bins=ct.PAIR_BINS,
            )
        if self.afterpulses:
            attrs["afterpulses"] = True
        if self.gain_spread:
            attrs["gain_spread"] = self.gain_spread
        return attrs

    def pulse_seeding(self) -> str:
        text = ""
        if self.afterpulses:
            text += (
                "; afterpulses: sources.afterpulses(reference_afterpulses()) of the PEs of PMT i (0 to 30 in the "
                "module) of shard k, seed = first word of SeedSequence(seed, spawn_key=(k, 1, i, part)) as "
                "uint32, part 1 for the PEs within the pulses' reach (plus 1 us) of the block's edges, 0 for the "
                "others; a pulse goes to the block it lands in (the shards of the next and previous blocks draw "
                "the edge PEs' pulses again), pulses before 0 or after the run's end are dropped"
            )
        if self.gain_spread:
            text += (
                "; gains: sources.channel_spread(pmts, seed = first word of SeedSequence(seed) as uint32, "
                "gain_sigma=gain_spread), weights = gain of the PMT times the pulse's weight"
            )
        return text

    def module_map(self) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
        channels = np.arange(self.pmts, dtype=np.int32)
        return channels, channels // PMTS_PER_MODULE


@dataclass
class RunResult:
    shards: int
    shards_written: int
    complete: bool
    pes: int
    hits: int
    wall_s: float
    cpu_s: float
    peak_rss_bytes: int
    file_bytes: int
    write_s: float
    write_cpu_s: float
    cores: int
    workers: str
    worker_cpu_s: float | None = None
    worker_peak_rss_bytes: int | None = None
    pulses: int = 0
    # With coincidences: their counts by multiplicity (2 onwards) over the whole modules, and
    # how many whole modules those are.
    coincidence_counts: list[int] | None = None
    whole_modules: int = 0


def process_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def peak_rss_bytes() -> int:
    # The high-water mark of this process image: after a fork and exec, ru_maxrss starts
    # from the parent's resident memory at the fork (a driver that launched this run).
    with contextlib.suppress(OSError):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # KiB on Linux


def worker_usage() -> tuple[float, int]:
    """CPU seconds and peak resident bytes of a Dask worker process (run there)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


class Workers:
    """Where a run's shards are simulated (threads here, or a Dask cluster) and, on Dask, the
    workers' CPU time and peak memory over the run."""

    def __init__(self, threads: int, client: Any) -> None:
        self.client = client
        self.start: dict[str, tuple[float, int]] = {}
        if client is None:
            self.threads = threads
            self.text = f"{threads} thread{'s' * (threads != 1)}"
        else:
            self.threads = sum(client.nthreads().values())
            self.text = f"Dask, {len(client.nthreads())} workers, {self.threads} threads"
            self.start = client.run(worker_usage)

    def finish(self, outcome: RunResult) -> None:
        """The workers' CPU time and peak RSS into the run's result (Dask only)."""
        if self.client is None:
            return
        end: dict[str, tuple[float, int]] = self.client.run(worker_usage)
        outcome.worker_cpu_s = sum(cpu - self.start.get(w, (0.0, 0))[0] for w, (cpu, _) in end.items())
        outcome.worker_peak_rss_bytes = max(rss for _, rss in end.values())


class Bar(Protocol):
    def update(self, n: int) -> object: ...
    def set_postfix_str(self, s: str, refresh: bool = True) -> object: ...
    def close(self) -> object: ...


class LineBar:
    """Progress without tqdm: a line on standard error every few seconds."""

    def __init__(self, total: float, every: float = 5.0) -> None:
        self.total = max(total, 1.0)
        self.every = every
        self.done = 0
        self.postfix = ""
        self.started = self.shown = time.perf_counter()

    def update(self, n: int) -> None:
        self.done += n
        now = time.perf_counter()
        if now - self.shown >= self.every:
            self.shown = now
            rate = self.done / max(now - self.started, 1e-9)
            left = max(self.total - self.done, 0.0) / rate if rate > 0 else float("inf")
            print(
                f"{100 * self.done / self.total:3.0f} % {self.done / 1e6:.1f} M PEs, {rate / 1e6:.2f} M PE/s, "
                f"{left:.0f} s left; {self.postfix}",
                file=sys.stderr,
                flush=True,
            )

    def set_postfix_str(self, s: str, refresh: bool = True) -> None:
        self.postfix = s

    def close(self) -> None:
        pass


def progress_bar(total: float, enabled: bool) -> Bar:
    try:
        from tqdm import tqdm  # type: ignore[import-untyped]  # no stubs
    except ImportError:
        return LineBar(total) if enabled else LineBar(total, every=math.inf)
    bar: Bar = tqdm(total=total, unit="PE", unit_scale=True, disable=not enabled, file=sys.stderr, smoothing=0.05)
    return bar


class TimedWriter:
    """The record file, with the wall and CPU time spent writing it (HDF5 compresses in the
    calling thread)."""

    def __init__(self, opts: RunOptions, chunk: int) -> None:
        self.seconds = 0.0
        self.cpu_seconds = 0.0
        settings = dz.MultiPMT(**opts.camera, seed=0).settings  # checks the files before the run
        settings.pop("seed")
        with self._timed():
            if opts.resume:
                attrs = {key: value for key, value in opts.attrs().items() if key != "command"}
                self.out = RecordWriter.resume(
                    opts.output, settings=settings, attrs=attrs, commit_seconds=opts.commit_seconds
                )
            else:
                self.out = RecordWriter(
                    opts.output,
                    "MultiPMT",
                    settings,
                    attrs=opts.attrs(),
                    shard_fields={**SHARD_FIELDS, "pulses": PULSES_FIELD} if opts.afterpulses else SHARD_FIELDS,
                    modules=opts.module_map(),
                    chunk_records=chunk,
                    overwrite=opts.overwrite,
                    commit_seconds=opts.commit_seconds,
                )
        self.pes: list[int] = []
        self.pulses: list[int] | None = [] if opts.afterpulses else None
        self.opts = opts
        self.tables: ct.Accumulator | None = None
        try:
            with self._timed():
                if opts.tables is not None:
                    sizes = [min(PMTS_PER_MODULE, opts.pmts - PMTS_PER_MODULE * m) for m in range(opts.modules)]
                    self.tables = ct.Accumulator(self.out, opts.modules, sizes, opts.tables)
                if opts.resume:
                    self.out.copy_kept(self._kept)
        except BaseException:
            self.out.close(False)
            raise

    def _kept(self, k: int, records: RecordArray, values: dict[str, Any]) -> None:
        """A shard copied from the file resumed: its totals, and its coincidences found
        again from its hits, as simulate_module finds them."""
        self.pes.append(int(values["pes"]))
        if self.pulses is not None:
            self.pulses.append(int(values["pulses"]))
        if self.tables is not None and self.opts.tables is not None:
            block, module = divmod(k, self.opts.modules)
            task = self.opts._block_task(block, module)
            found = ct.split_shard(
                np.ascontiguousarray(records["time"], dtype=np.float64),
                (records["channel"] - task.first_channel).astype(np.int32),
                task.start,
                task.start + task.seconds,
                self.opts.tables,
            )
            self.tables.add(module, block == self.opts.blocks - 1, found)

    @property
    def kept(self) -> int:
        return self.out.kept

    @contextlib.contextmanager
    def _timed(self) -> Iterator[None]:
        wall, cpu = time.perf_counter(), time.thread_time()
        try:
            yield
        finally:
            self.seconds += time.perf_counter() - wall
            self.cpu_seconds += time.thread_time() - cpu

    def add_shard(self, result: ModuleResult, task: ModuleTask) -> None:
        with self._timed():
            for part in result.parts:
                if isinstance(part, Spilled):
                    with part.path.open("rb") as source:
                        left = part.count
                        while left:
                            block = np.fromfile(source, dtype=part.dtype, count=min(left, self.out.chunk))
                            self.out.append(block)
                            left -= len(block)
                    part.path.unlink()
                else:
                    self.out.append(part)
            pulses = {}
            if self.pulses is not None:
                pulses["pulses"] = result.pulses
                self.pulses.append(result.pulses)
            self.out.end_shard(pes=result.pes, **task.layout(), **pulses)
            self.pes.append(result.pes)
            if self.tables is not None and result.coincidences is not None:
                time_block, module = divmod(result.index, self.opts.modules)
                self.tables.add(module, time_block == self.opts.blocks - 1, result.coincidences)

    @property
    def shards_written(self) -> int:
        return self.out.shards_written

    @property
    def hits(self) -> int:
        return self.out.records

    def close(self, complete: bool) -> None:
        with self._timed():
            totals = {"pes": sum(self.pes)}
            if self.pulses is not None:
                totals["pulses"] = sum(self.pulses)
            self.out.close(complete, attrs=totals)


def run(
    opts: RunOptions,
    cancel: threading.Event | None = None,
    client: Any = None,
    after_shard: Callable[[int], None] | None = None,
) -> RunResult:
    """The whole run into opts.output. Setting `cancel` (or Ctrl-C while no handler of the
    caller's is installed) stops it within about a second with the file closed on the shards
    done so far; after_shard(shards written) is called after each shard is written."""
    stop = threading.Event() if cancel is None else cancel
    n = opts.shards
    expected_pes = opts.pmts * opts.rate_hz * opts.seconds
    # Small runs get small chunks: a chunk is stored whole even when the run ends in it.
    chunk = opts.chunk_hits or min(CHUNK_HITS, max(1024, 1 << math.ceil(math.log2(max(expected_pes, 1.0)))))
    started, cpu_started = time.perf_counter(), process_cpu_seconds()
    usage = Workers(opts.threads, client)
    threads, workers = usage.threads, usage.text
    in_flight = 2 * threads
    spill_bytes = opts.spill_bytes or max(MIN_SPILL_BYTES, RECORD_BUDGET_BYTES // in_flight)
    lock = threading.Lock()

    def report(pes: int) -> None:
        with lock:
            bar.update(pes)

    out = TimedWriter(opts, chunk)
    kept = out.kept
    bar = progress_bar(expected_pes * (n - kept) / max(n, 1), opts.progress)
    complete = False
    with tempfile.TemporaryDirectory(prefix=".spill-", dir=opts.output.parent) as scratch:
        spill = Spill(Path(scratch), spill_bytes)

        def local_work(k: int) -> ModuleResult:
            return simulate_module(opts.task(k), stop, report, spill)

        def dask_work(k: int) -> ModuleResult:
            result: ModuleResult = dask_result(client, stop, dask_module, opts.task(k))
            report(result.pes)
            return result

        work = local_work if client is None else dask_work
        try:
            results = ordered_map(lambda i: work(kept + i), n - kept, threads, stop, in_flight)
            with contextlib.closing(results):
                for shard in results:
                    out.add_shard(shard, opts.task(shard.index))
                    bar.set_postfix_str(f"{out.shards_written}/{n} shards, {out.hits:,} hits", refresh=False)
                    if after_shard is not None:
                        after_shard(out.shards_written)
            complete = True
        except CancelledError:
            pass
        finally:
            # Also on an error or a second Ctrl-C: the file keeps the shards written.
            bar.close()
            out.close(complete)
    wall = time.perf_counter() - started
    outcome = RunResult(
        shards=n,
        shards_written=out.shards_written,
        complete=complete,
        pes=sum(out.pes),
        hits=out.hits,
        pulses=sum(out.pulses or []),
        wall_s=wall,
        cpu_s=process_cpu_seconds() - cpu_started,
        peak_rss_bytes=peak_rss_bytes(),
        file_bytes=opts.output.stat().st_size,
        write_s=out.seconds,
        write_cpu_s=out.cpu_seconds,
        cores=min(threads, len(os.sched_getaffinity(0))) if client is None else threads,
        workers=workers,
    )
    if out.tables is not None:
        outcome.coincidence_counts = out.tables.totals.counts.tolist()
        outcome.whole_modules = out.tables.totals.modules
    usage.finish(outcome)
    return outcome


# --- summary --------------------------------------------------------------------------------


def summary(opts: RunOptions, r: RunResult) -> str:
    mb = 2.0**20
    what = "singles and K40 decays" if opts.background == "k40" else "dark noise"
    lines = [
        f"{opts.seconds:g} s of {opts.rate_hz:g} Hz {what} on {opts.pmts:,} PMTs ({r.shards} shards of up to "
        f"{PMTS_PER_MODULE} PMTs and {min(opts.block_seconds, opts.seconds):g} s), {r.workers}"
        + ("" if r.complete else f": INTERRUPTED after {r.shards_written} of {r.shards} shards"),
        f"  PEs          {r.pes:,} ({r.pes / max(r.wall_s, 1e-9) / 1e6:.2f} M per second)",
        *([f"  afterpulses  {r.pulses:,} (with late pulses and prepulses)"] if opts.afterpulses else []),
        *([f"  gain spread  {opts.gain_spread:g} (relative, between PMTs)"] if opts.gain_spread else []),
        f"  hits         {r.hits:,}",
        f"  wall time    {r.wall_s:.1f} s",
        f"  CPU time     {r.cpu_s:.1f} s (this process)"
        + (f", {r.worker_cpu_s:.1f} s (workers)" if r.worker_cpu_s is not None else ""),
        f"  peak RSS     {r.peak_rss_bytes / mb:.0f} MB (this process)"
        + (f", {r.worker_peak_rss_bytes / mb:.0f} MB (largest worker)" if r.worker_peak_rss_bytes else ""),
        f"  file         {opts.output}: {r.file_bytes / mb:,.1f} MB, "
        + (f"{r.file_bytes / r.hits:.1f} bytes per hit (22 uncompressed)" if r.hits else "no hits"),
        f"  writing      {r.write_s:.1f} s in the writer, {r.write_cpu_s:.1f} s of it CPU",
        *coincidence_lines(opts, r),
    ]
    return "\n".join(lines)


def expected_coincidences(opts: RunOptions, efficiency: float | None = None) -> ct.Expectation:
    """What a whole module of the run should show, to leading order (no afterpulses nor
    gain spread in it), with the camera's single-PE hit efficiency unless given."""
    from .response import hit_efficiency

    eps = hit_efficiency(opts.camera) if efficiency is None else efficiency
    decays = ct.DECAY_RATES_HZ if opts.background == "k40" else ()
    return ct.expectation(eps, opts.rate_hz, opts.window, PMTS_PER_MODULE, decays)


def hit_fraction(r: RunResult) -> float:
    """Hits per simulated PE and pulse of the run: the hit efficiency as the camera showed it
    (its discriminator noise lifts it a little above the noiseless one)."""
    return r.hits / max(r.pes + r.pulses, 1)


def measured_rates(opts: RunOptions, r: RunResult) -> list[float] | None:
    """Coincidences per whole module and second by multiplicity (2, 3, 4, 5, 6+)."""
    if r.coincidence_counts is None or not r.whole_modules or not r.complete:
        return None
    return ct.shown(np.array(r.coincidence_counts) / (r.whole_modules * opts.seconds))


def coincidence_lines(opts: RunOptions, r: RunResult) -> list[str]:
    if r.coincidence_counts is None:
        return []
    head = f"  coincidences window {opts.window * 1e9:g} ns, per module of {PMTS_PER_MODULE} PMTs, Hz, by multiplicity"
    measured = measured_rates(opts, r)
    if measured is None:
        return [head, "    no rates: " + ("no whole module" if r.complete else "the run was interrupted")]
    expected = expected_coincidences(opts)
    seen = expected_coincidences(opts, hit_fraction(r))

    def row(name: str, values: list[float]) -> str:
        return f"    {name:<12}" + "".join(f"{v:>11.4g}" for v in values)

    return [
        head,
        "    " + f"{'':<12}" + "".join(f"{m:>11}" for m in ct.SHOWN),
        row("measured", measured),
        row("expected", ct.shown(expected.total)),
        row("  genuine", ct.shown(expected.genuine)),
        row("  accidental", ct.shown(expected.accidental)),
        row(f"at {seen.efficiency:.4f}", ct.shown(seen.total)),
        f"    (measured over {r.whole_modules} whole modules; expected to leading order: single-PE hit efficiency "
        f"{expected.efficiency:.4f}, accidentals of 2 and 3 PMTs, without afterpulses, gain spread, pile-up or "
        f"decays joined by other hits; the last row with the run's hits per PE, {seen.efficiency:.4f}, instead)",
    ]


def summary_json(opts: RunOptions, result: RunResult) -> str:
    figures = asdict(result)
    del figures["coincidence_counts"], figures["whole_modules"]
    measured = measured_rates(opts, result)
    if measured is not None:
        expected = expected_coincidences(opts)
        figures["coincidences"] = {
            "window_s": opts.window,
            "multiplicities": list(ct.SHOWN),
            "whole_modules": result.whole_modules,
            "counts": result.coincidence_counts,
            "measured_hz_per_module": measured,
            "expected_hz_per_module": ct.shown(expected.total),
            "genuine_hz_per_module": ct.shown(expected.genuine),
            "accidental_hz_per_module": ct.shown(expected.accidental),
            "hit_efficiency": expected.efficiency,
            "hit_fraction": hit_fraction(result),
            "expected_at_hit_fraction_hz_per_module": ct.shown(expected_coincidences(opts, hit_fraction(result)).total),
            "expectation": "leading order",
        }
    return (
        json.dumps(
            {
                **figures,
                "seconds": opts.seconds,
                "pmts": opts.pmts,
                "rate_hz": opts.rate_hz,
                "block_seconds": opts.block_seconds,
                "output": str(opts.output),
            },
            indent=1,
        )
        + "\n"
    )


# --- interrupts and Dask --------------------------------------------------------------------


def install_interrupt(cancel: threading.Event) -> None:
    """Ctrl-C and SIGTERM set the cancel event; a second one stops at once."""

    def handler(signum: int, frame: FrameType | None) -> None:
        if cancel.is_set():
            raise KeyboardInterrupt
        cancel.set()

    signal.signal(signal.SIGINT, handler)
    signal.signal(signal.SIGTERM, handler)


@contextlib.contextmanager
def dask_client(scheduler: str | None, local_workers: int | None) -> Iterator[Any]:
    if scheduler is None and local_workers is None:
        yield None
        return
    try:
        from distributed import Client, LocalCluster
    except ImportError as exc:
        raise ImportError("--scheduler and --dask-local need Dask: pip install 'deravirazev[dask]'") from exc

    if scheduler is not None:
        with Client(scheduler) as client:
            yield client
    else:
        with (
            LocalCluster(
                n_workers=local_workers, threads_per_worker=1, processes=True, dashboard_address=None
            ) as cluster,
            Client(cluster) as client,
        ):
            yield client
