"""Sharding, seeding and an ordered thread executor, shared by the examples.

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

import threading
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import CancelledError, Future, ThreadPoolExecutor
from concurrent.futures import wait as wait_futures

import numpy as np
import numpy.typing as npt

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]
RecordArray = npt.NDArray[np.void]
# (channels, times) of one shard.
Shard = tuple[IntArray, FloatArray]

# How often a waiting main thread wakes up to look at the cancel event (and lets Ctrl-C in).
POLL_SECONDS = 0.1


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
) -> Iterator[T]:
    """Yields work(0), ..., work(n_tasks - 1), in this order, computed on `threads` threads.

    Each result is yielded as soon as it and all before it are done. At most `max_in_flight`
    tasks (default 2 * threads) are started but not yet yielded, so a slow consumer holds
    back the workers and memory stays bounded.

    Stopping: when `cancel` is set (by anyone), or Ctrl-C interrupts the waiting thread, or
    the consumer stops iterating, no further task starts and `cancel` is set so that running
    tasks can notice it and return early (work must check it; a task that ignores it runs
    to its end). The call returns only when no task runs any more, then re-raises the
    KeyboardInterrupt, or raises CancelledError for a cancel. An exception of a task is
    raised when its turn comes, after the same clean stop.
    """
    if n_tasks < 0:
        raise ValueError("n_tasks must not be negative")
    if threads < 1:
        raise ValueError("threads must be at least 1")
    limit = 2 * threads if max_in_flight is None else max_in_flight
    if limit < 1:
        raise ValueError("max_in_flight must be at least 1")
    stop = threading.Event() if cancel is None else cancel

    def guarded(k: int) -> T:
        # A task dequeued after the stop must not start its work.
        if stop.is_set():
            raise CancelledError()
        return work(k)

    pool = ThreadPoolExecutor(max_workers=threads, thread_name_prefix="ordered_map")
    pending: deque[Future[T]] = deque()
    next_task = 0
    try:
        while next_task < n_tasks or pending:
            while next_task < n_tasks and len(pending) < limit:
                pending.append(pool.submit(guarded, next_task))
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
        running = [future for future in pending if not future.done()]
        while running:
            running = list(wait_futures(running, timeout=POLL_SECONDS).not_done)
        pool.shutdown(wait=True)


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
    distinct, first_index, inverse = np.unique(ch, return_index=True, return_inverse=True)
    # Rank of every distinct channel by its first appearance.
    rank = np.empty(len(distinct), dtype=np.int64)
    rank[np.argsort(first_index, kind="stable")] = np.arange(len(distinct))
    firsts = np.array([block[0] for block in blocks if len(block)], dtype=np.int64)
    shard_of = np.searchsorted(firsts, ch, side="right") - 1
    # One stable sort on (shard, first-appearance rank) keeps the times in input order.
    order = np.argsort(shard_of * len(distinct) + rank[inverse], kind="stable")
    cuts = np.searchsorted(shard_of[order], np.arange(1, n_shards), side="left")
    return [(np.ascontiguousarray(ch[part]), np.ascontiguousarray(t[part])) for part in np.split(order, cuts)]
