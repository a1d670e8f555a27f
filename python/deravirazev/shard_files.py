"""A dark-noise run whose workers write the hits (`deravirazev dark-noise --shard-folder DIR`).

In an ordinary run every shard's records travel back to the driver, which writes the one
record file. Here each task simulates its shard (deravirazev.dark_noise.simulate_module) and
writes its hits into a file of its own in the shard folder, a folder that every worker sees
at the same path: `shard000012.h5` for shard 12, written under a temporary name and renamed
when whole, so a shard file is either complete or absent. The task hands back only the
shard's counts (and its coincidence part, where the run finds coincidences: a few tables and
edge hits). The driver writes the master file (--output) alone: the layout of an ordinary
record file (deravirazev.io: settings, modules, attributes, /shards, /coincidences), whose
/hits columns are HDF5 virtual datasets that map the shard files in shard order. The hits
read through it are those of a threaded run of the same options, column by column, and
`deravirazev.io.read` and `deravirazev info` read it as any record file.

The virtual datasets name their shard files by paths relative to the master's folder (HDF5
looks for a relative source next to the master file): the master and the folder move
together. Where a shard file cannot be found, its hits read as the fill values (NaN times,
channel -1).

A shard file holds /hits/<column> with the units and meanings of a record file, and as
attributes the shard's values: shard, seed, camera_seed, first_channel, pmts, start,
seconds, pes, pulses, hits, the library version and `task_sha256`, a digest of everything
the shard depends on (its task with the camera settings and the contents of their files). With
coincidences, /coincidences holds its part (the tables between its cuts, the hits before and
after them).

Kill safety: the master is rewritten (temporary file and rename) every MASTER_SECONDS and at
the end, so a killed driver leaves a valid master of the shards so far (complete=False). A
shard is a pure function of the run's options and its number: a run with the same options
and folder reuses the shard files there whose digest matches and simulates only the others
(missing, unreadable or of other options).
"""

# Dask's futures carry no type annotations.
# mypy: untyped-calls-exclude=distributed
from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import threading
import time
import uuid
from collections.abc import Callable
from concurrent.futures import CancelledError
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

import numpy as np

from . import coincidence_tables as ct
from . import dark_noise as dn
from . import io
from ._core import MultiPMT, __version__
from .parallel import ordered_map

# The master is rewritten this often (and at the end).
MASTER_SECONDS = 30.0
# Fill values of the virtual columns where a shard file is missing.
FILL = {"time": np.nan, "channel": -1, "time_over_threshold": np.nan, "adc_sample": 0xFFFF}
TEMPORARY = ".tmp"
# Shards per Dask task: fewer tasks cost the driver and the scheduler less, and enough stay
# per worker thread to even out the end of the run.
MAX_GROUP = 16
TASKS_PER_THREAD = 16


def shard_name(k: int) -> str:
    return f"shard{k:06d}.h5"


def camera_digest(camera: Any) -> str:
    """The camera's settings with the contents of the files they name."""
    text = {key: str(value) for key, value in camera.items()}
    for key in io.FILE_SETTINGS:
        if key in camera:
            text[key + "@sha256"] = hashlib.sha256(Path(camera[key]).read_bytes()).hexdigest()
    return json.dumps(text, sort_keys=True)


def task_digest(task: dn.ModuleTask, camera: str) -> str:
    """What shard `task` depends on: the task, the camera's files and the library version."""
    plain = asdict(task)
    plain["camera"] = camera
    for neighbour in plain["neighbours"]:
        neighbour["task"]["camera"] = camera
    text = json.dumps({"task": plain, "version": __version__}, sort_keys=True, default=str)
    return hashlib.sha256(text.encode()).hexdigest()


@dataclass
class ShardFile:
    """What a shard hands back to the driver besides its file."""

    index: int
    pes: int
    pulses: int
    hits: int
    coincidences: ct.ShardPart | None = None


# --- the worker's side ----------------------------------------------------------------------


def write_shard(task: dn.ModuleTask, folder: str, digest: str) -> ShardFile:
    """The Dask task: simulates shard `task` and writes its file into `folder`."""
    result = dn.simulate_module(task)
    records = [part for part in result.parts if isinstance(part, np.ndarray)]
    hits = (
        np.concatenate(records)
        if records
        else np.zeros(0, dtype=[(n, c.dtype) for n, c in io.MULTIPMT_COLUMNS.items()])
    )
    done = ShardFile(task.index, result.pes, result.pulses, len(hits), result.coincidences)
    path = Path(folder) / shard_name(task.index)
    scratch = path.with_name(f".{path.name}.{uuid.uuid4().hex}{TEMPORARY}")
    h5py = io._h5py()
    try:
        with h5py.File(scratch, "w") as f:
            f.attrs.update(
                shard=task.index,
                seed=task.base_seed,
                **task.layout(),
                pes=done.pes,
                pulses=done.pulses,
                hits=done.hits,
                library_version=__version__,
                task_sha256=digest,
            )
            group = f.create_group("hits")
            for name, column in io.MULTIPMT_COLUMNS.items():
                filters = {"compression": "gzip", "compression_opts": 1} if column.compressed and len(hits) else {}
                chunks = {"chunks": (min(len(hits), dn.CHUNK_HITS),)} if len(hits) else {}
                dataset = group.create_dataset(
                    name, data=hits[name].astype(column.dtype), track_times=False, **chunks, **filters
                )
                dataset.attrs.update(unit=column.unit, meaning=column.meaning)
            if done.coincidences is not None:
                write_part(f.create_group("coincidences"), done.coincidences)
        with open(scratch, "rb+") as written:
            os.fsync(written.fileno())
        os.replace(scratch, path)
    except BaseException:
        scratch.unlink(missing_ok=True)
        raise
    return done


def write_shards(jobs: list[tuple[dn.ModuleTask, str]], folder: str, tables: bool) -> list[ShardFile]:
    """The Dask task of a group of shards, (task, digest) each: the shards without a file of
    this run yet (the group runs again after its worker was lost)."""
    return [
        reuse(Path(folder) / shard_name(task.index), task.index, digest, tables) or write_shard(task, folder, digest)
        for task, digest in jobs
    ]


def group_size(shards: int, threads: int) -> int:
    return max(1, min(MAX_GROUP, shards // (TASKS_PER_THREAD * threads)))


def write_part(group: Any, part: ct.ShardPart) -> None:
    group.attrs["inner"] = part.inner is not None
    if part.inner is not None:
        group.attrs["first_slice"] = part.inner.first_slice
        group.create_dataset("counts", data=part.inner.counts)
        group.create_dataset("pairs", data=part.inner.pairs)
    for side, (times, pmts) in (("before", part.before), ("after", part.after)):
        group.create_dataset(f"{side}_time", data=times)
        group.create_dataset(f"{side}_pmt", data=pmts)


def read_part(group: Any) -> ct.ShardPart:
    inner = None
    if group.attrs["inner"]:
        inner = ct.Tables(int(group.attrs["first_slice"]), group["counts"][()], group["pairs"][()])
    before, after = ((group[f"{side}_time"][()], group[f"{side}_pmt"][()]) for side in ("before", "after"))
    return ct.ShardPart(inner, before, after)


def reuse(path: Path, k: int, digest: str, tables: bool) -> ShardFile | None:
    """The counts of a whole shard file of this run, or None where there is none."""
    h5py = io._h5py()
    try:
        with h5py.File(path, "r") as f:
            attrs = f.attrs
            if attrs.get("task_sha256") != digest or int(attrs["shard"]) != k:
                return None
            hits = int(attrs["hits"])
            if any(f["hits"][name].shape != (hits,) for name in io.MULTIPMT_COLUMNS):
                return None
            part = read_part(f["coincidences"]) if tables else None
            return ShardFile(k, int(attrs["pes"]), int(attrs["pulses"]), hits, part)
    except OSError, KeyError, ValueError:
        return None


# --- the driver's side ----------------------------------------------------------------------


class Master:
    """The master file: rewritten whole, from what the driver holds, each time it is saved."""

    def __init__(self, opts: dn.RunOptions, folder: Path) -> None:
        self.opts = opts
        settings = MultiPMT(**opts.camera, seed=0).settings  # checks the files before the run
        settings.pop("seed")
        self.settings = settings
        self.source = Path(os.path.relpath(folder.absolute(), opts.output.absolute().parent))
        self.done: list[ShardFile] = []
        self.seconds = self.cpu_seconds = 0.0
        self.saved = time.perf_counter()
        # The coincidence tables in memory (compressed HDF5), copied into each master.
        self.scratch: Any = None
        self.tables: ct.Accumulator | None = None
        if opts.tables is not None:
            name = f"tables-{uuid.uuid4().hex}"
            self.scratch = io._h5py().File(name, "w", driver="core", backing_store=False, track_order=True)
            sizes = [min(dn.PMTS_PER_MODULE, opts.pmts - dn.PMTS_PER_MODULE * m) for m in range(opts.modules)]
            self.tables = ct.Accumulator(self, opts.modules, sizes, opts.tables)

    @property
    def file(self) -> Any:  # where the Accumulator makes its group
        return self.scratch

    def create_dataset(self, name: str, *, unit: str, meaning: str, **options: Any) -> Any:
        dataset = self.scratch.create_dataset(
            name, track_times=False, compression="gzip", compression_opts=1, **options
        )
        dataset.attrs.update(unit=unit, meaning=meaning)
        return dataset

    def add(self, shard: ShardFile, every: float) -> None:
        self.done.append(shard)
        if self.tables is not None and shard.coincidences is not None:
            block, module = divmod(shard.index, self.opts.modules)
            self.tables.add(module, block == self.opts.blocks - 1, shard.coincidences)
        if time.perf_counter() - self.saved >= every:
            self.save(False)

    @property
    def hits(self) -> int:
        return sum(s.hits for s in self.done)

    def save(self, complete: bool) -> None:
        """Writes the master of the shards so far under a temporary name, then renames it."""
        wall, cpu = time.perf_counter(), time.thread_time()
        out = self.opts.output
        scratch = out.with_name(f".{out.name}.{uuid.uuid4().hex}{TEMPORARY}")
        try:
            self._write(scratch, complete)
            os.replace(scratch, out)
        finally:
            scratch.unlink(missing_ok=True)
            self.saved = time.perf_counter()
            self.seconds += self.saved - wall
            self.cpu_seconds += time.thread_time() - cpu

    def _write(self, path: Path, complete: bool) -> None:
        opts = self.opts
        writer = io.RecordWriter(
            path,
            "MultiPMT",
            self.settings,
            attrs=opts.attrs(),
            shard_fields={**dn.SHARD_FIELDS, "pulses": dn.PULSES_FIELD} if opts.afterpulses else dn.SHARD_FIELDS,
            modules=opts.module_map(),
            overwrite=True,
        )
        totals = {"pes": sum(s.pes for s in self.done)}
        try:
            if self.scratch is not None:
                self.scratch.copy(self.scratch["coincidences"], writer.file, "coincidences")
            for shard in self.done:
                task = opts.task(shard.index)
                pulses = {"pulses": shard.pulses} if opts.afterpulses else {}
                writer.end_shard(pes=shard.pes, **task.layout(), **pulses)
            if opts.afterpulses:
                totals["pulses"] = sum(s.pulses for s in self.done)
        finally:
            # The writer's /hits are empty: they become the virtual datasets below.
            writer.close(complete, attrs=totals)
        self._map_hits(path)

    def _map_hits(self, path: Path) -> None:
        h5py = io._h5py()
        first = np.concatenate([[0], np.cumsum([s.hits for s in self.done], dtype=np.int64)])
        with h5py.File(path, "r+") as f:
            group = f["hits"]
            for name, column in io.MULTIPMT_COLUMNS.items():
                del group[name]
                layout = h5py.VirtualLayout(shape=(int(first[-1]),), dtype=column.dtype)
                for shard, low in zip(self.done, first, strict=False):
                    if shard.hits:
                        source = h5py.VirtualSource(
                            str(self.source / shard_name(shard.index)), f"hits/{name}", shape=(shard.hits,)
                        )
                        layout[low : low + shard.hits] = source
                dataset = group.create_virtual_dataset(name, layout, fillvalue=FILL[name])
                dataset.attrs.update(unit=column.unit, meaning=column.meaning)
            f["shards"]["first_hit"][...] = first
            f.attrs["hits"] = int(first[-1])

    def close(self) -> None:
        if self.scratch is not None:
            self.scratch.close()


def shard_bytes(folder: Path, done: list[ShardFile]) -> int:
    total = 0
    for shard in done:
        with contextlib.suppress(OSError):
            total += (folder / shard_name(shard.index)).stat().st_size
    return total


def run(
    opts: dn.RunOptions,
    folder: str | os.PathLike[str],
    cancel: threading.Event | None = None,
    client: Any = None,
    after_shard: Callable[[int], None] | None = None,
    save_seconds: float = MASTER_SECONDS,
    group: int | None = None,
) -> dn.RunResult:
    """The run of `opts` with the hits in shard files in `folder` (made if missing) and the
    master at opts.output, on the Dask `client` (on opts.threads threads without one). The
    shard files already in the folder that this run would write are kept, the others written.
    Stopping, `cancel` and `after_shard` as deravirazev.dark_noise.run; the master is saved
    every `save_seconds` and at the end. A Dask task writes `group` shards (default: up to
    MAX_GROUP, TASKS_PER_THREAD tasks per worker thread at least). The result's file_bytes are the master's and the
    shard files'; write_s the driver's time writing the master."""
    stop = threading.Event() if cancel is None else cancel
    if opts.output.exists() and not opts.overwrite:
        raise FileExistsError(f"{opts.output} exists; pass overwrite to replace it")
    where = Path(folder)
    where.mkdir(parents=True, exist_ok=True)
    n = opts.shards
    started, cpu_started = time.perf_counter(), dn.process_cpu_seconds()
    camera = camera_digest(opts.camera)
    usage = dn.Workers(opts.threads, client)
    threads, workers = usage.threads, usage.text
    master = Master(opts, where)
    reused = 0
    lock = threading.Lock()
    # Shard files, not records, wait for their turn: on Dask a task queued behind each
    # running one keeps the workers busy.
    waiting = threads if client is None else 2 * threads

    size = (group or group_size(n, threads)) if client is not None else 1
    path = str(where.absolute())

    def work(j: int) -> list[ShardFile]:
        nonlocal reused
        jobs = [(task, task_digest(task, camera)) for task in map(opts.task, range(j * size, min(n, j * size + size)))]
        kept = [
            reuse(where / shard_name(task.index), task.index, digest, opts.tables is not None) for task, digest in jobs
        ]
        missing = [job for job, shard in zip(jobs, kept, strict=True) if shard is None]
        with lock:
            reused += len(jobs) - len(missing)
        if not missing:
            made = []
        elif client is None:
            made = write_shards(missing, path, opts.tables is not None)
        else:
            made = dn.dask_result(client, stop, write_shards, missing, path, opts.tables is not None)
        written = iter(made)
        return [shard if shard is not None else next(written) for shard in kept]

    # At once: a master of an earlier run must not stand beside the files this one replaces.
    master.save(False)
    bar = dn.progress_bar(opts.pmts * opts.rate_hz * opts.seconds, opts.progress)
    complete = False
    try:
        for shards in ordered_map(work, math.ceil(n / size), waiting, stop, 2 * waiting):
            for shard in shards:
                master.add(shard, save_seconds)
                bar.update(shard.pes)
                bar.set_postfix_str(
                    f"{len(master.done)}/{n} shards ({reused} reused), {master.hits:,} hits", refresh=False
                )
                if after_shard is not None:
                    after_shard(len(master.done))
        complete = True
    except CancelledError:
        pass
    finally:
        bar.close()
        try:
            master.save(complete)
        finally:
            master.close()
    if complete:
        # Left by workers or drivers killed while writing.
        for left in [*where.glob(f".shard*{TEMPORARY}"), *opts.output.parent.glob(f".{opts.output.name}.*{TEMPORARY}")]:
            left.unlink(missing_ok=True)
    outcome = dn.RunResult(
        shards=n,
        shards_written=len(master.done),
        complete=complete,
        pes=sum(s.pes for s in master.done),
        hits=master.hits,
        pulses=sum(s.pulses for s in master.done) if opts.afterpulses else 0,
        wall_s=time.perf_counter() - started,
        cpu_s=dn.process_cpu_seconds() - cpu_started,
        peak_rss_bytes=dn.peak_rss_bytes(),
        file_bytes=opts.output.stat().st_size + shard_bytes(where, master.done),
        write_s=master.seconds,
        write_cpu_s=master.cpu_seconds,
        cores=min(threads, len(os.sched_getaffinity(0))) if client is None else threads,
        workers=f"{workers}, shard files in {where} ({reused} reused)",
    )
    if master.tables is not None:
        outcome.coincidence_counts = master.tables.totals.counts.tolist()
        outcome.whole_modules = master.tables.totals.modules
    usage.finish(outcome)
    return outcome
