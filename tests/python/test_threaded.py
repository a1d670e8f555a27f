"""The shared sharding helpers: shard layout, the ordered thread executor and the thread
runner, whose records are those of the same shards simulated one after another."""

from __future__ import annotations

import _thread
import contextlib
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import CancelledError
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np
import pytest

import deravirazev as dz

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def sharding() -> ModuleType:
    import deravirazev.parallel

    return deravirazev.parallel


@pytest.fixture(scope="module")
def cameras(sharding: ModuleType) -> ModuleType:
    sys.path.insert(0, str(EXAMPLES))
    try:
        import cameras

        return cameras
    finally:
        sys.path.remove(str(EXAMPLES))


def make(kind: str) -> Any:
    if kind == "flashcam":
        return lambda seed: dz.presets.flashcam(seed=seed)
    return lambda seed: dz.presets.multipmt(seed=seed)


def pe_arrays(cameras: ModuleType, kind: str) -> tuple[Any, Any]:
    """Background on 14 channels (numbered 100, 103, ...) plus a 30-PE flash in each, so
    that every shard has records, with all PEs shuffled: the channels interleave."""
    rate, window = cameras.BACKGROUND[kind]
    if kind == "multipmt":
        window = 20e-6
    rng = np.random.default_rng(5)
    channels, times = cameras.background(14, rate, window, seed=3)
    flash_channels = np.repeat(np.arange(14), 30)
    channels = np.concatenate((channels, flash_channels))
    times = np.concatenate((times, rng.normal(window / 2, 1e-9, len(flash_channels))))
    order = rng.permutation(len(times))
    return 100 + 3 * channels[order], times[order]


def same(a: Any, b: Any) -> bool:
    return bool(a.dtype == b.dtype and a.tobytes() == b.tobytes())


# Shard layout.

CH = [5, 1, 5, -3, 9, 1, 7]


@pytest.mark.parametrize(
    ("channels", "n_shards", "expected"),
    [
        # Consecutive channel numbers per shard; within a shard channels by first appearance,
        # each channel's PEs (here: their input positions) in input order.
        (CH, 2, [([5, 5, 1, 1, -3], [0, 2, 1, 5, 3]), ([9, 7], [4, 6])]),
        (CH, 3, [([1, 1, -3], [1, 5, 3]), ([5, 5, 7], [0, 2, 6]), ([9], [4])]),
        (CH, 1, [([5, 5, 1, 1, -3, 9, 7], [0, 2, 1, 5, 3, 4, 6])]),
        # More shards than channels: the trailing ones are empty.
        ([4, 2, 4], 4, [([2], [1]), ([4, 4], [0, 2]), ([], []), ([], [])]),
        ([], 2, [([], []), ([], [])]),
    ],
)
def test_shards_hold_consecutive_channels_grouped_in_input_order(
    sharding: ModuleType, channels: list[int], n_shards: int, expected: list[tuple[list[int], list[int]]]
) -> None:
    times = np.arange(len(channels), dtype=np.float64)
    shards = sharding.split_shards(np.array(channels, dtype=np.int64), times, n_shards)
    got = [(ch.tolist(), t.astype(int).tolist()) for ch, t in shards]
    assert got == expected
    assert all(ch.dtype == np.int64 and t.dtype == np.float64 for ch, t in shards)


def test_shards_of_a_large_shuffled_list_keep_every_channels_times_in_input_order(
    sharding: ModuleType, cameras: ModuleType
) -> None:
    channels, times = pe_arrays(cameras, "flashcam")
    shards = sharding.split_shards(channels, times, 4)
    assert sum(len(t) for _, t in shards) == len(times)
    for chs, ts in shards:
        runs = list(dict.fromkeys(chs.tolist()))
        in_input = channels[np.isin(channels, chs)]
        assert runs == list(dict.fromkeys(in_input.tolist()))  # first appearance
        assert np.count_nonzero(np.diff(chs)) == len(runs) - 1  # one run per channel
        for ch in runs:
            assert np.array_equal(ts[chs == ch], times[channels == ch])


def test_split_rejects_bad_layouts(sharding: ModuleType) -> None:
    with pytest.raises(ValueError, match="n_shards"):
        sharding.split_shards([1, 2], [0.0, 1.0], 0)
    with pytest.raises(ValueError, match="same length"):
        sharding.split_shards([1, 2], [0.0], 2)


# The ordered executor.


@pytest.mark.parametrize(("threads", "max_in_flight"), [(1, None), (3, None), (3, 1), (2, 5)])
def test_ordered_map_yields_in_task_order_with_bounded_tasks_in_flight(
    sharding: ModuleType, threads: int, max_in_flight: int | None
) -> None:
    lock = threading.Lock()
    started: list[int] = []

    def work(k: int) -> int:
        with lock:
            started.append(k)
        time.sleep(0.002 * (5 - k % 5))  # later tasks of a batch finish first
        return k * k

    limit = max_in_flight or 2 * threads
    got = []
    for value in sharding.ordered_map(work, 23, threads, max_in_flight=max_in_flight):
        with lock:
            assert len(started) - len(got) <= limit
        got.append(value)
    assert got == [k * k for k in range(23)]
    assert sorted(started) == list(range(23))
    assert list(sharding.ordered_map(work, 0, threads)) == []


def test_ordered_map_raises_a_task_error_in_turn_and_starts_nothing_after(sharding: ModuleType) -> None:
    started: list[int] = []

    def work(k: int) -> int:
        started.append(k)
        if k == 2:
            raise ValueError("task 2")
        return k

    got: list[int] = []
    with pytest.raises(ValueError, match="task 2"):
        got.extend(sharding.ordered_map(work, 50, 2, max_in_flight=3))
    assert got == [0, 1]
    assert max(started) <= 2 + 3


@pytest.mark.parametrize("how", ["cancel event", "consumer stops", "Ctrl-C"])
def test_ordered_map_stops_cleanly(sharding: ModuleType, how: str) -> None:
    """Running tasks see the event and end early, nothing starts after the stop, and the
    call returns only when no task runs any more."""
    cancel = threading.Event()
    lock = threading.Lock()
    running = [0]
    started: list[int] = []

    def work(k: int) -> int:
        with lock:
            running[0] += 1
            started.append(k)
        try:
            if k == 1:
                if how == "cancel event":
                    cancel.set()
                elif how == "Ctrl-C":
                    _thread.interrupt_main()
            if k >= 1:
                # Blocks until the stop reaches it (bounded, so a fault fails instead of hanging).
                if not cancel.wait(timeout=30.0):
                    raise AssertionError("the stop never reached the running task")
                time.sleep(0.05)  # the executor must wait for this
                raise CancelledError()
            return k
        finally:
            with lock:
                running[0] -= 1

    results = sharding.ordered_map(work, 100, 2, cancel=cancel, max_in_flight=4)
    if how == "consumer stops":
        assert next(results) == 0
        results.close()
    else:
        expected = KeyboardInterrupt if how == "Ctrl-C" else CancelledError
        # closing(): a Ctrl-C may land in list() rather than in the generator.
        with pytest.raises(expected), contextlib.closing(results):
            list(results)
    assert cancel.is_set()
    assert running[0] == 0
    assert max(started) < 5


def test_ordered_map_rejects_bad_arguments(sharding: ModuleType) -> None:
    for kwargs in ({"threads": 0}, {"threads": 1, "max_in_flight": 0}):
        with pytest.raises(ValueError):
            list(sharding.ordered_map(lambda k: k, 3, **kwargs))


# The thread runner against the serial run and against one call per shard.


@pytest.mark.parametrize("kind", ["flashcam", "multipmt"])
def test_thread_runner_gives_the_serial_records_for_any_number_of_threads(
    sharding: ModuleType, cameras: ModuleType, kind: str
) -> None:
    channels, times = pe_arrays(cameras, kind)
    shards = sharding.split_shards(channels, times, 5)
    serial = sharding.run_serially(make(kind), shards, 11)
    # Every shard contributed, in shard order.
    shard_of = {int(ch): k for k, (chs, _) in enumerate(shards) for ch in chs}
    order = [shard_of[int(ch)] for ch in serial["channel"]]
    assert order == sorted(order) and set(order) == set(range(5))

    for threads, max_in_flight in [(1, None), (2, None), (3, 1)]:
        threaded = sharding.run_threads(make(kind), shards, threads, 11, max_in_flight=max_in_flight)
        assert same(threaded, serial), (threads, max_in_flight)
    # Another base seed, other records.
    assert not same(sharding.run_threads(make(kind), shards, 2, 12), serial)


@pytest.mark.parametrize("kind", ["flashcam", "multipmt"])
@pytest.mark.parametrize("group_pes", [1, 700, None])
def test_a_shard_fed_in_groups_gives_the_records_of_one_call(
    sharding: ModuleType, cameras: ModuleType, kind: str, group_pes: int | None
) -> None:
    """The records of one simulate_pe_arrays call over the shuffled PEs, from an identically
    seeded camera: grouping by channel and cutting into groups leave them unchanged."""
    channels, times = pe_arrays(cameras, kind)
    one_call = make(kind)(7).simulate_pe_arrays(channels, times).to_numpy()
    sizes: list[int] = []
    grouped = sharding.simulate_shard(make(kind)(7), channels, times, on_group=sizes.append, group_pes=group_pes)
    assert same(grouped, one_call) and len(one_call) > 14
    assert sum(sizes) == len(times)
    if group_pes == 1:
        assert len(sizes) == 14  # one channel per group


def test_shards_without_pes_or_records_leave_the_others_intact(sharding: ModuleType, cameras: ModuleType) -> None:
    """Shard 0 holds a flash, shard 1 a lone PE (no trigger), shards 2 and 3 nothing."""
    channels = np.array([4] * 30 + [9])
    times = np.concatenate((np.full(30, 1e-6), [2e-6]))
    shards = sharding.split_shards(channels, times, 4)
    records = sharding.run_threads(make("flashcam"), shards, 2, 1)
    alone = make("flashcam")(sharding.shard_seed(1, 0)).simulate_pe_arrays(shards[0][0], shards[0][1])
    assert same(records, alone.to_numpy()) and len(records) == 1
    assert records.dtype["waveform"].shape == (dz.presets.flashcam_settings()["waveform_samples"],)
    assert same(sharding.run_serially(make("flashcam"), shards, 1), records)
    # No records at all: an empty array all the same.
    assert len(sharding.run_threads(make("flashcam"), shards[1:], 2, 1)) == 0


@pytest.mark.parametrize("how", ["cancel event", "Ctrl-C"])
def test_thread_runner_stops_between_groups(
    sharding: ModuleType, cameras: ModuleType, monkeypatch: pytest.MonkeyPatch, how: str
) -> None:
    # Groups of a single channel: many chances to stop.
    monkeypatch.setattr(sharding, "FIRST_GROUP_PES", 1)
    monkeypatch.setattr(sharding, "GROUP_SECONDS", 0.0)
    channels, times = pe_arrays(cameras, "flashcam")
    shards = sharding.split_shards(channels, times, 2)
    cancel = threading.Event()
    reports: list[tuple[int, int]] = []

    def progress(shards_done: int, pes_done: int) -> None:
        reports.append((shards_done, pes_done))
        if how == "cancel event":
            cancel.set()
        elif len(reports) == 1:
            signal.pthread_kill(threading.main_thread().ident or 0, signal.SIGINT)
            # Held until the runner has seen it, so that the run cannot end first.
            assert cancel.wait(timeout=30.0), "the runner never saw Ctrl-C"

    with pytest.raises(CancelledError if how == "cancel event" else KeyboardInterrupt):
        sharding.run_threads(make("flashcam"), shards, 2, 1, cancel=cancel, progress=progress)
    # At most the group each of the two threads was running when the first report came.
    assert 1 <= len(reports) <= 2
    assert reports[-1][0] == 0 and reports[-1][1] < len(times) / 2


def test_progress_counts_every_pe_and_shard(sharding: ModuleType, cameras: ModuleType) -> None:
    channels, times = pe_arrays(cameras, "multipmt")
    reports: list[tuple[int, int]] = []
    sharding.run_threads(
        make("multipmt"),
        sharding.split_shards(channels, times, 4),
        2,
        1,
        progress=lambda s, p: reports.append((s, p)),
    )
    assert reports[-1] == (4, len(times))
    assert reports == sorted(reports)


def test_threaded_example_checks_against_the_serial_run() -> None:
    result = subprocess.run(
        [
            sys.executable,
            str(EXAMPLES / "threaded_simulation.py"),
            "--channels",
            "40",
            "--shards",
            "3",
            "--threads",
            "2",
            "--camera",
            "multipmt",
            "--check",
        ],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    assert "3 shards on 2 threads" in result.stdout
    assert "check: identical" in result.stdout


def test_shard_seeds_are_the_spawned_seed_sequence_as_int32(sharding: ModuleType) -> None:
    children = np.random.SeedSequence(11).spawn(6)
    words = [int(child.generate_state(1, dtype=np.uint32)[0]) for child in children]
    seeds = [sharding.shard_seed(11, k) for k in range(6)]
    assert seeds == [w - 2**32 if w >= 2**31 else w for w in words]
    assert all(-(2**31) <= s < 2**31 for s in seeds) and len(set(seeds)) == 6
