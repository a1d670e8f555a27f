"""The supernova dark-noise run (deravirazev.dark_noise): its file holds exactly the records
of its shards simulated one after another, whatever the threads, the chunking or the
spilling, and an interrupted run leaves a valid file with the shards finished before the
interrupt. The file is read with h5py alone, as readers of earlier files do."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from types import ModuleType
from typing import Any

import h5py
import numpy as np
import pytest

import deravirazev as dz

SCRIPT = Path(__file__).resolve().parents[2] / "examples" / "supernova_dark_noise.py"
COLUMNS = ("time", "channel", "time_over_threshold", "adc_sample")
SEED = 77
SECONDS = 0.05
PMTS = 300  # ten shards, the last one of 21 PMTs


@pytest.fixture(scope="module")
def sn() -> ModuleType:
    import deravirazev.dark_noise

    return deravirazev.dark_noise


def serial_shard(
    sn: ModuleType, k: int, module: int | None = None, start: float = 0.0, seconds: float = SECONDS
) -> Any:
    """Shard k (module k unless given, over `seconds` from `start`) as the documented seeding
    makes it, simulated in one call relative to `start`."""
    rng = np.random.default_rng(np.random.SeedSequence(SEED, spawn_key=(k, 0)))
    first = 31 * (k if module is None else module)
    counts = rng.poisson(1e3 * seconds, size=min(31, PMTS - first))
    times = np.concatenate([rng.uniform(0.0, seconds, size=n) for n in counts])
    channels = np.repeat(np.arange(first, first + len(counts)), counts)
    camera = dz.presets.multipmt(seed=sn.shard_seed(SEED, k))
    records = camera.simulate_pe_arrays(channels, times).to_numpy()
    records["time"] += start
    return records, int(counts.sum())


@pytest.fixture(scope="module")
def reference(sn: ModuleType) -> list[tuple[Any, int]]:
    return [serial_shard(sn, k) for k in range(10)]


def read(path: Path) -> tuple[dict[str, Any], dict[str, Any], dict[str, Any]]:
    with h5py.File(path, "r") as f:
        return (
            {name: f["hits"][name][:] for name in f["hits"]},
            {name: f["shards"][name][:] for name in f["shards"]},
            dict(f.attrs),
        )


def assert_holds_shards(path: Path, reference: list[tuple[Any, int]], n: int) -> None:
    hits, shards, attrs = read(path)
    records = np.concatenate([r for r, _ in reference[:n]])
    assert sorted(hits) == sorted(COLUMNS)
    for name in COLUMNS:
        assert hits[name].dtype == records.dtype[name], name
        assert hits[name].tobytes() == np.ascontiguousarray(records[name]).tobytes(), name
    sizes = [len(r) for r, _ in reference[:n]]
    assert list(shards["first_hit"]) == list(np.cumsum([0, *sizes]))
    assert list(shards["pes"]) == [p for _, p in reference[:n]]
    assert attrs["shards_written"] == n and attrs["shards"] == 10
    assert attrs["hits"] == len(records) and attrs["pes"] == sum(p for _, p in reference[:n])
    assert attrs["complete"] == (n == 10)
    assert (attrs["seconds"], attrs["pmts"], attrs["seed"]) == (SECONDS, PMTS, SEED)


def assert_same_run(got: tuple[dict[str, Any], ...], want: tuple[dict[str, Any], ...]) -> None:
    """The same hits and shards, and the same attributes but for the time-dependent ones."""
    for group, expected in zip(got[:2], want[:2], strict=True):
        assert sorted(group) == sorted(expected)
        for key, values in expected.items():
            assert group[key].tobytes() == values.tobytes(), key
    assert {k: v for k, v in got[2].items() if k != "command"} == {k: v for k, v in want[2].items() if k != "command"}


def options(sn: ModuleType, path: Path, **extra: Any) -> Any:
    return sn.RunOptions(seconds=SECONDS, pmts=PMTS, seed=SEED, output=path, progress=False, **extra)


# Chunks of 1000 hits end inside shards and inside PMTs; a spill threshold of one byte puts
# every PMT's records through a scratch file.
@pytest.mark.parametrize(
    "threads, chunk_hits, spill_bytes",
    [(1, None, None), (2, None, None), (2, 1000, 1), (3, 4096, 20_000)],
)
def test_file_holds_the_serial_records_of_every_shard(
    sn: ModuleType, reference: list[tuple[Any, int]], tmp_path: Path, threads: int, chunk_hits: Any, spill_bytes: Any
) -> None:
    path = tmp_path / "run.h5"
    result = sn.run(options(sn, path, threads=threads, chunk_hits=chunk_hits, spill_bytes=spill_bytes))
    assert_holds_shards(path, reference, 10)
    assert result.complete and result.shards_written == 10
    assert result.hits == sum(len(r) for r, _ in reference)
    assert [p.name for p in tmp_path.iterdir()] == ["run.h5"]  # scratch files removed


def test_dask_workers_write_the_same_file(
    sn: ModuleType, reference: list[tuple[Any, int]], pulse_runs: dict[str, Any], tmp_path: Path
) -> None:
    from distributed import Client, LocalCluster

    with (
        LocalCluster(n_workers=1, threads_per_worker=2, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        result = sn.run(options(sn, tmp_path / "run.h5"), client=client)
        # The neighbours' PEs and the gains travel with the tasks.
        sn.run(options(sn, tmp_path / "both.h5", block_seconds=0.02, **PULSE_OPTIONS["both"]), client=client)
    assert_holds_shards(tmp_path / "run.h5", reference, 10)
    assert result.worker_cpu_s is not None and result.worker_cpu_s > 0
    assert_same_run(read(tmp_path / "both.h5"), pulse_runs["both"])


def test_interrupt_leaves_a_valid_file_with_the_shards_done(
    sn: ModuleType, reference: list[tuple[Any, int]], tmp_path: Path
) -> None:
    """A real SIGINT to the example script (the command line) after three shards are written:
    it stops, exits with 130 and its file holds exactly those three."""
    path = tmp_path / "run.h5"
    summary = tmp_path / "summary.json"
    env = {**os.environ, "PYTHONPATH": str(Path(dz.__file__).parents[1])}
    args = [f"--seconds={SECONDS}", f"--pmts={PMTS}", f"--seed={SEED}", f"--output={path}", "--threads=2"]
    done = subprocess.run(
        [sys.executable, str(SCRIPT), *args, "--no-progress", f"--json={summary}", "--interrupt-after=3"],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 130, done.stderr
    assert "interrupted" in done.stderr and "first 3 of 10 shards" in done.stderr
    assert_holds_shards(path, reference, 3)
    assert json.loads(summary.read_text())["shards_written"] == 3
    # The file is kept: a second run must be asked to replace it.
    again = subprocess.run([sys.executable, str(SCRIPT), *args], env=env, capture_output=True, text=True, timeout=60)
    assert again.returncode == 2 and "--overwrite" in again.stderr


def test_cancel_before_the_first_shard_leaves_an_empty_valid_file(sn: ModuleType, tmp_path: Path) -> None:
    cancel = sn.threading.Event()
    cancel.set()
    result = sn.run(options(sn, tmp_path / "run.h5", threads=2), cancel=cancel)
    hits, shards, attrs = read(tmp_path / "run.h5")
    assert not result.complete and result.shards_written == 0
    assert all(len(column) == 0 for column in hits.values()) and list(shards["first_hit"]) == [0]
    assert attrs["shards_written"] == 0 and not attrs["complete"]


def test_blocks_of_time_are_shards_of_their_own(sn: ModuleType, tmp_path: Path) -> None:
    """With blocks of 0.02 s the run has three blocks (the last one 0.01 s) of ten modules:
    shard k = 10 b + m simulates module m relative to the start of block b, which is added
    to its hit times; the file holds the shards in that order."""
    path = tmp_path / "run.h5"
    opts = options(sn, path, threads=2, block_seconds=0.02)
    assert opts.shards == 30
    sn.run(opts)
    reference = [
        serial_shard(sn, k, module=k % 10, start=0.02 * (k // 10), seconds=0.02 if k < 20 else SECONDS - 0.04)
        for k in range(30)
    ]
    hits, shards, attrs = read(path)
    records = np.concatenate([r for r, _ in reference])
    for name in COLUMNS:
        assert hits[name].tobytes() == np.ascontiguousarray(records[name]).tobytes(), name
    assert list(shards["pes"]) == [p for _, p in reference]
    assert attrs["complete"] and attrs["block_seconds"] == 0.02
    assert 0.04 <= hits["time"][shards["first_hit"][20]] < SECONDS + 1e-6


def test_block_count_leaves_no_empty_block(sn: ModuleType, tmp_path: Path) -> None:
    # 2.1 / 0.7 and 2.1 / 0.3 round to just above 3 and 7, 0.06 / 0.02 to just below 3.
    cases = [(2.1, 0.7, 3), (2.1, 0.3, 7), (0.06, 0.02, 3), (0.05, 0.02, 3), (0.05, 1.0, 1), (40.0, 20.0, 2)]
    for seconds, block, blocks in cases:
        opts = sn.RunOptions(seconds=seconds, block_seconds=block, pmts=31, output=tmp_path / "unused.h5")
        assert opts.blocks == blocks, (seconds, block)
        last = opts.task(opts.shards - 1)
        assert last.seconds > 0.5 * min(block, seconds) and last.start + last.seconds == pytest.approx(seconds)


# --- afterpulses and gain spread --------------------------------------------------------------

# The reach of the reference pulses: prepulses up to 32.8 ns before their PE, afterpulses up
# to 11 us after it; PEs within it (plus 1 us) of a block's edges draw their pulses apart.
PRE, POST, MARGIN = 32.8e-9, 11e-6, 1e-6


def documented_pulses(sn: ModuleType, opts: Any) -> tuple[Any, Any]:
    """(absolute times, weights) of the PEs and pulses of PMT 0 over the whole run, as the
    documented seeding draws them block by block, cut to the run's window."""
    from deravirazev import sources

    times, weights = [], []
    for block in range(opts.blocks):
        start = block * opts.block_seconds
        seconds = opts.seconds - start if block == opts.blocks - 1 else opts.block_seconds
        rng = np.random.default_rng(np.random.SeedSequence(SEED, spawn_key=(block, 0)))
        pes = rng.uniform(0.0, seconds, size=rng.poisson(opts.rate_hz * seconds, size=1)[0])
        near = (pes < PRE + MARGIN) | (pes >= seconds - POST - MARGIN)
        for part, chosen in ((0, ~near), (1, near)):
            seed = np.random.SeedSequence(SEED, spawn_key=(block, 1, 0, part)).generate_state(1)[0]
            channels = np.zeros(np.count_nonzero(chosen), dtype=np.int32)
            _, t, w = sources.afterpulses(channels, pes[chosen], int(seed), sources.reference_afterpulses())
            times.append(start + t)
            weights.append(w)
    t, w = np.concatenate(times), np.concatenate(weights)
    keep = (t >= 0.0) & (t < opts.seconds)
    return t[keep], w[keep]


def test_pulses_across_block_edges_are_neither_lost_nor_doubled(sn: ModuleType, tmp_path: Path) -> None:
    """Blocks of 5 us, shorter than the afterpulses' reach: the shards' camera inputs together
    are every PE with every one of its pulses inside the run, once, whichever block the PE
    is in; prepulses of a block's first PEs land in the block before."""
    opts = sn.RunOptions(
        seconds=60e-6, pmts=1, rate_hz=1e10, block_seconds=5e-6, seed=SEED, afterpulses=True, output=tmp_path / "x.h5"
    )
    assert opts.blocks == 12
    times, weights = [], []
    for k in range(opts.shards):
        task = opts.task(k)
        ((_, _, t, w),) = sn.camera_inputs(task)
        times.append(task.start + t)
        weights.append(w)
    got_t, got_w = np.concatenate(times), np.concatenate(weights)
    want_t, want_w = documented_pulses(sn, opts)
    assert len(got_t) == len(want_t)
    got, want = np.lexsort((got_w, got_t)), np.lexsort((want_w, want_t))
    np.testing.assert_allclose(got_t[got], want_t[want], rtol=0, atol=1e-18)
    assert got_w[got].tobytes() == want_w[want].tobytes()
    starts = np.arange(1, opts.blocks) * opts.block_seconds
    # A prepulse less than 30.8 ns before a block's start belongs to a PE of that block.
    crossed = [np.count_nonzero(np.isclose(want_w, 0.05) & (want_t >= s - 30.8e-9) & (want_t < s)) for s in starts]
    assert sum(crossed) > 0


PULSE_OPTIONS = {
    "plain": {},
    "afterpulses": {"afterpulses": True},
    "gains": {"gain_spread": 0.3},
    "both": {"afterpulses": True, "gain_spread": 0.3},
}


@pytest.fixture(scope="module")
def pulse_runs(sn: ModuleType, tmp_path_factory: pytest.TempPathFactory) -> dict[str, Any]:
    """The run in blocks of 0.02 s, without and with the options, on one thread."""
    folder = tmp_path_factory.mktemp("pulses")
    runs = {}
    for name, extra in PULSE_OPTIONS.items():
        sn.run(options(sn, folder / f"{name}.h5", block_seconds=0.02, **extra))
        runs[name] = read(folder / f"{name}.h5")
    return runs


def test_afterpulses_add_pulses_to_the_same_pes(pulse_runs: dict[str, Any]) -> None:
    """The same dark-noise PEs, and about 0.0973 pulses per PE on top (0.003 + 0.035 +
    0.0593): more hits."""
    plain_hits, plain_shards, plain_attrs = pulse_runs["plain"]
    assert "pulses" not in plain_shards and "pulses" not in plain_attrs
    for name in ("afterpulses", "both"):
        hits, shards, attrs = pulse_runs[name]
        assert shards["pes"].tobytes() == plain_shards["pes"].tobytes(), name
        assert attrs["pulses"] == shards["pulses"].sum() and attrs["afterpulses"]
        assert 0.085 < attrs["pulses"] / attrs["pes"] < 0.11, name
        assert len(hits["time"]) > len(plain_hits["time"]) + 0.05 * attrs["pes"], name


def test_gain_spread_scales_the_charges_of_each_pmt(sn: ModuleType, pulse_runs: dict[str, Any]) -> None:
    """Same PEs and camera draws, each PMT's PEs weighted by its gain: a PMT's summed time
    over threshold follows its gain (the threshold also changes which PEs make hits, and
    pile-up which hits merge, so not PMT by PMT)."""
    from deravirazev import sources

    plain_hits, plain_shards, _ = pulse_runs["plain"]
    hits, shards, attrs = pulse_runs["gains"]
    assert shards["pes"].tobytes() == plain_shards["pes"].tobytes() and attrs["gain_spread"] == 0.3
    seed = int(np.random.SeedSequence(SEED).generate_state(1)[0])
    gains, _ = sources.channel_spread(PMTS, seed, gain_sigma=0.3)
    before, after = (np.bincount(h["channel"], h["time_over_threshold"], minlength=PMTS) for h in (plain_hits, hits))
    change = after / before - 1
    assert np.corrcoef(np.log(gains), change)[0, 1] > 0.8
    assert change[gains > 1.15].mean() > 0.05 and change[gains < 0.85].mean() < -0.05


@pytest.mark.parametrize("name", ["afterpulses", "both"])
def test_runs_with_the_options_do_not_depend_on_threads_or_spilling(
    sn: ModuleType, pulse_runs: dict[str, Any], tmp_path: Path, name: str
) -> None:
    path = tmp_path / "run.h5"
    sn.run(options(sn, path, block_seconds=0.02, threads=3, chunk_hits=1000, spill_bytes=1, **PULSE_OPTIONS[name]))
    assert_same_run(read(path), pulse_runs[name])


def test_bad_gain_spreads_are_refused(sn: ModuleType, tmp_path: Path) -> None:
    for sigma in (-0.1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="gain_spread"):
            sn.RunOptions(gain_spread=sigma, output=tmp_path / "x.h5")
    assert not (tmp_path / "x.h5").exists()
