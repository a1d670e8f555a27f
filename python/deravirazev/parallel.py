"""Sharding, seeding and an ordered thread executor for large PE lists.

A PE list is given as two 1-D arrays: the channel of every PE and its time in seconds. It is
split into shards of consecutive channel numbers; shard k is simulated by a camera of its
own, seeded with shard_seed(base_seed, k). The records then depend on the base seed and the
number of shards only: not on how many threads or processes run the shards, nor on the
order in which they finish.

- shard_seed(base_seed, k): the seed of shard k.
- shard_channels / split_shards: the shard layout, and the PE arrays cut along it.
- ordered_map(work, n_tasks, threads, ...): runs work(0), work(1), ... on a thread pool and
  yields the results in task order as soon as each is available, with a bounded number of
  tasks in flight; stops cleanly on Ctrl-C or a cancel event.
- simulate_shard / run_threads: one camera per shard, simulated with simulate_pe_arrays in
  groups of channels (so that a cancel takes effect within a fraction of a second) and
  returned as to_numpy() records; run_threads runs all shards on a thread pool.

deravirazev releases the interpreter lock while a camera simulates, so threads simulating
different cameras use all cores of one process.
"""

from __future__ import annotations

import contextlib
import queue
import threading
import time
from collections import deque
from collections.abc import Callable, Generator, Sequence
from concurrent.futures import CancelledError, Future
from concurrent.futures import wait as wait_futures
from typing import Protocol

import numpy as np
import numpy.typing as npt

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]
RecordArray = npt.NDArray[np.void]
# (channels, times) of one shard.
Shard = tuple[IntArray, FloatArray]

# How often a waiting main thread wakes up to look at the cancel event (and lets Ctrl-C in).
POLL_SECONDS = 0.1
# Work per simulate_pe_arrays call of simulate_shard: how long a cancel can take to be seen.
GROUP_SECONDS = 0.1
# PEs of the first group, before the camera's speed is known (a few milliseconds of work).
FIRST_GROUP_PES = 10_000


class RecordVector(Protocol):
    def to_numpy(self) -> RecordArray: ...


class Camera(Protocol):
    """What the runners need of a camera: FlashCam and MultiPMT."""

    def simulate_pe_arrays(self, channels: IntArray, times: FloatArray) -> RecordVector: ...


def shard_seed(base_seed: int, shard: int) -> int:
    """Camera seed of shard `shard`: the first word of SeedSequence(base_seed,
    spawn_key=(shard,)) (the shard-th child of SeedSequence(base_seed).spawn), as the signed
    32-bit value that the cameras take."""
    word = int(np.random.SeedSequence(base_seed, spawn_key=(shard,)).generate_state(1, dtype=np.uint32)[0])
    return word - (1 << 32) if word >= (1 << 31) else word


def ordered_map[T](
    work: Callable[[int], T],
    n_tasks: int,
    threads: int,
    cancel: threading.Event | None = None,
    max_in_flight: int | None = None,
) -> Generator[T]:
    """Yields work(0), ..., work(n_tasks - 1), in this order, computed on `threads` threads.

    Each result is yielded as soon as it and all before it are done. At most `max_in_flight`
    tasks (default 2 * threads) are started but not yet yielded, so a slow consumer holds
    back the workers and memory stays bounded.

    Stopping: when `cancel` is set (by anyone), or Ctrl-C interrupts the waiting thread, or
    the consumer closes the generator, no further task starts and `cancel` is set so that
    running tasks can notice it and return early (work must check it; a task that ignores
    it runs to its end). The generator finishes only when no task runs any more, then
    re-raises the KeyboardInterrupt, or raises CancelledError for a cancel. An exception of
    a task is raised when its turn comes, after the same clean stop. A Ctrl-C that lands in
    the consumer's own code leaves the generator suspended: iterate inside
    contextlib.closing(ordered_map(...)) so that it is closed, and stopped, then too.
    """
    if n_tasks < 0:
        raise ValueError("n_tasks must not be negative")
    if threads < 1:
        raise ValueError("threads must be at least 1")
    limit = 2 * threads if max_in_flight is None else max_in_flight
    if limit < 1:
        raise ValueError("max_in_flight must be at least 1")
    stop = threading.Event() if cancel is None else cancel
    # Our own queue and workers rather than ThreadPoolExecutor: its submit() can be
    # interrupted by Ctrl-C after queueing a task but before handing back the future, and
    # every started task must be known here to be waited for.
    tasks: queue.SimpleQueue[tuple[int, Future[T]] | None] = queue.SimpleQueue()

    def worker() -> None:
        while (item := tasks.get()) is not None:
            k, future = item
            if not future.set_running_or_notify_cancel():
                continue
            if stop.is_set():
                future.set_exception(CancelledError())
                continue
            try:
                future.set_result(work(k))
            except BaseException as exc:  # handed to the consumer, like any executor
                future.set_exception(exc)

    pending: deque[Future[T]] = deque()
    workers: list[threading.Thread] = []
    next_task = 0
    try:
        for _ in range(min(threads, n_tasks)):
            workers.append(threading.Thread(target=worker, name="ordered_map", daemon=True))
            workers[-1].start()
        while next_task < n_tasks or pending:
            while next_task < n_tasks and len(pending) < limit:
                # Known here before it is queued: nothing can start unseen.
                pending.append(Future())
                tasks.put((next_task, pending[-1]))
                next_task += 1
            head = pending[0]
            # A timed wait, so that the cancel event is seen and Ctrl-C gets through.
            while not stop.is_set() and not head.done():
                wait_futures([head], timeout=POLL_SECONDS)
            if stop.is_set():
                raise CancelledError()
            pending.popleft()
            yield head.result()
    finally:
        # Here for every way out: the last result, an exception, Ctrl-C, a cancel or the
        # consumer closing the generator.
        if pending or next_task < n_tasks:
            stop.set()
        for future in pending:
            future.cancel()
        for _ in workers:
            tasks.put(None)
        running = [future for future in pending if not future.done()]
        while running:
            running = list(wait_futures(running, timeout=POLL_SECONDS).not_done)


def first_appearance_rank(channels: IntArray) -> IntArray:
    """For every PE, the rank of its channel among the distinct channels in the order of
    their first appearance."""
    _, first_index, inverse = np.unique(channels, return_index=True, return_inverse=True)
    rank = np.empty(len(first_index), dtype=np.int64)
    rank[np.argsort(first_index, kind="stable")] = np.arange(len(first_index))
    return rank[inverse]


def shard_channels(channels: npt.ArrayLike, n_shards: int) -> list[IntArray]:
    """The channel numbers of each shard: the sorted distinct channels in n_shards blocks of
    near-equal size (consecutive channel numbers; trailing shards are empty when there are
    fewer channels than shards)."""
    if n_shards < 1:
        raise ValueError("n_shards must be at least 1")
    distinct = np.unique(np.asarray(channels, dtype=np.int64))
    return [np.ascontiguousarray(block) for block in np.array_split(distinct, n_shards)]


def split_shards(channels: npt.ArrayLike, times: npt.ArrayLike, n_shards: int) -> list[Shard]:
    """Cuts a PE list (channel and time of every PE) into the shards of shard_channels.

    Within a shard the PEs are grouped by channel, the channels in the order of their first
    appearance in the input and each channel's times in input order. simulate_pe_arrays
    gives the same records for this order as for the input's, and each channel's PEs form
    one contiguous run, so a shard can be fed to its camera in groups of channels."""
    ch = np.asarray(channels, dtype=np.int64)
    t = np.asarray(times, dtype=np.float64)
    if ch.ndim != 1 or t.ndim != 1 or len(ch) != len(t):
        raise ValueError("channels and times must be 1-D arrays of the same length")
    blocks = shard_channels(ch, n_shards)
    if len(ch) == 0:
        return [(np.empty(0, np.int64), np.empty(0, np.float64)) for _ in range(n_shards)]
    rank = first_appearance_rank(ch)
    firsts = np.array([block[0] for block in blocks if len(block)], dtype=np.int64)
    shard_of = np.searchsorted(firsts, ch, side="right") - 1
    # One stable sort on (shard, rank) keeps each channel's times in input order.
    order = np.argsort(shard_of * len(ch) + rank, kind="stable")
    cuts = np.searchsorted(shard_of[order], np.arange(1, n_shards), side="left")
    return [(np.ascontiguousarray(ch[part]), np.ascontiguousarray(t[part])) for part in np.split(order, cuts)]


def group_by_channel(channels: IntArray, times: FloatArray) -> Shard:
    """The PEs reordered so that each channel's PEs form one contiguous run, the channels in
    the order of their first appearance and each channel's times in their order: the same
    records from simulate_pe_arrays. Arrays that are grouped already come back as they are."""
    if len(channels) == 0:
        return channels, times
    run_starts = np.flatnonzero(np.diff(channels)) + 1
    run_channels = channels[np.concatenate(([0], run_starts))]
    if len(np.unique(run_channels)) == len(run_channels):
        return channels, times
    order = np.argsort(first_appearance_rank(channels), kind="stable")
    return np.ascontiguousarray(channels[order]), np.ascontiguousarray(times[order])


def simulate_shard(
    camera: Camera,
    channels: IntArray,
    times: FloatArray,
    cancel: threading.Event | None = None,
    on_group: Callable[[int], None] | None = None,
    group_pes: int | None = None,
) -> RecordArray:
    """Simulates a shard with one camera and returns its records as a structured array.

    The shard goes to the camera in consecutive groups of whole channels, one
    simulate_pe_arrays call each: the camera's engine runs on from channel to channel, so
    the records are exactly those of one call over the whole shard. Between groups the
    cancel event is checked (CancelledError when set) and on_group(PEs of the group) is
    called. Groups hold about GROUP_SECONDS of work, sized from the speed measured so far,
    or `group_pes` PEs (rounded up to whole channels) when given.
    """
    channels, times = group_by_channel(channels, times)
    n = len(channels)
    if n == 0:
        # One call all the same: it gives the empty array its record type.
        return camera.simulate_pe_arrays(channels, times).to_numpy()
    # Start of every channel's run, and the end.
    bounds = np.concatenate(([0], np.flatnonzero(np.diff(channels)) + 1, [n]))
    size = FIRST_GROUP_PES if group_pes is None else max(1, group_pes)
    parts: list[RecordArray] = []
    run = 0
    while run < len(bounds) - 1:
        if cancel is not None and cancel.is_set():
            raise CancelledError()
        lo = int(bounds[run])
        end = max(run + 1, min(int(np.searchsorted(bounds, lo + size, side="left")), len(bounds) - 1))
        hi = int(bounds[end])
        started = time.perf_counter()
        parts.append(camera.simulate_pe_arrays(channels[lo:hi], times[lo:hi]).to_numpy())
        seconds = time.perf_counter() - started
        if group_pes is None and seconds > 0.0:
            # Grow at most fourfold per group, so that one fast group cannot overshoot.
            size = max(1, min(4 * size, int((hi - lo) * GROUP_SECONDS / seconds)))
        if on_group is not None:
            on_group(hi - lo)
        run = end
    return concatenate_records(parts)


def concatenate_records(parts: Sequence[RecordArray]) -> RecordArray:
    """The record arrays one after another. Empty ones are left out: to_numpy() of no
    FlashCam records cannot know the waveform length and gives waveforms of length 0."""
    if not parts:
        raise ValueError("no record arrays")
    full = [part for part in parts if len(part)]
    return np.concatenate(full) if full else parts[0]


def run_serially(make_camera: Callable[[int], Camera], shards: Sequence[Shard], base_seed: int) -> RecordArray:
    """The shards one after another in this thread, one simulate_pe_arrays call per shard:
    the reference that the parallel runs reproduce."""
    if not shards:
        raise ValueError("no shards")
    return concatenate_records(
        [make_camera(shard_seed(base_seed, k)).simulate_pe_arrays(ch, t).to_numpy() for k, (ch, t) in enumerate(shards)]
    )


def run_threads(
    make_camera: Callable[[int], Camera],
    shards: Sequence[Shard],
    threads: int,
    base_seed: int,
    cancel: threading.Event | None = None,
    progress: Callable[[int, int], None] | None = None,
    max_in_flight: int | None = None,
) -> RecordArray:
    """Simulates the shards on `threads` threads, shard k with make_camera(shard_seed(base_seed,
    k)) through simulate_shard, and returns the records in shard order: those of
    run_serially, whatever the number of threads.

    progress(shards done, PEs done) is called from the worker threads, one at a time, after
    every group of channels. Ctrl-C or setting `cancel` stops the run within about
    GROUP_SECONDS: see ordered_map.
    """
    if not shards:
        raise ValueError("no shards")
    stop = threading.Event() if cancel is None else cancel
    lock = threading.Lock()
    done = [0, 0]  # shards, PEs

    def report(n_shards: int, n_pes: int) -> None:
        with lock:
            done[0] += n_shards
            done[1] += n_pes
            if progress is not None:
                progress(done[0], done[1])

    def work(k: int) -> RecordArray:
        channels, times = shards[k]
        camera = make_camera(shard_seed(base_seed, k))
        records = simulate_shard(camera, channels, times, stop, on_group=lambda n: report(0, n))
        report(1, 0)
        return records

    with contextlib.closing(ordered_map(work, len(shards), threads, stop, max_in_flight)) as results:
        return concatenate_records(list(results))
