"""Dark-noise runs whose workers write the hits into shard files (--shard-folder): the master
file reads as the file of a threaded run of the same options, dataset for dataset, also after
a worker is killed mid-run; a stopped driver leaves a valid master of the shards so far, and a
re-run simulates only the shards whose files are missing or not of this run."""

from __future__ import annotations

import os
import shutil
import signal
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import pytest
from distributed import Client, LocalCluster
from test_cli import SMALL_RUN, deravirazev, hdf5_tree

from deravirazev import dark_noise, io, shard_files

# 80 PMTs: two whole modules and one of 18, over blocks.
RUNS = {
    "dark noise": dict(seconds=0.05, rate_hz=2e4, block_seconds=0.02),
    "k40 with coincidences": dict(
        seconds=0.1, background="k40", rate_hz=5200.0, block_seconds=0.03, slice_seconds=0.02, coincidences=True
    ),
    "afterpulses and gains": dict(seconds=0.05, rate_hz=2e4, block_seconds=0.02, afterpulses=True, gain_spread=0.2),
}
# Shards long enough (about 60,000 PEs) that a worker is killed while it simulates one.
LONG_RUN = dict(seconds=0.2, rate_hz=1e4, block_seconds=0.05)


def options(path: Path, **run: Any) -> dark_noise.RunOptions:
    return dark_noise.RunOptions(pmts=80, seed=11, output=path, progress=False, overwrite=True, **run)


@pytest.fixture(scope="module")
def client() -> Iterator[Client]:
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        yield client


@pytest.fixture(scope="module")
def threaded(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """The file of an ordinary run on two threads, per run."""
    folder = tmp_path_factory.mktemp("threaded")
    files = {name: folder / f"{i}.h5" for i, name in enumerate([*RUNS, "long"])}
    for name, path in files.items():
        assert dark_noise.run(options(path, threads=2, **RUNS.get(name, LONG_RUN))).complete
    return files


def records(path: Path) -> dict[str, Any]:
    return io.read(path).records


@pytest.mark.parametrize("name", RUNS)
def test_the_master_reads_as_the_threaded_file(
    name: str, client: Client, threaded: dict[str, Path], tmp_path: Path
) -> None:
    master = tmp_path / "run" / "master.h5"
    master.parent.mkdir()
    opts = options(master, **RUNS[name])
    result = shard_files.run(opts, tmp_path / "run" / "shards", client=client)
    assert result.complete and result.worker_cpu_s is not None and result.worker_cpu_s > 0
    assert hdf5_tree(master) == hdf5_tree(threaded[name])
    with h5py.File(master, "r") as f:
        assert all(f["hits"][column].is_virtual for column in io.MULTIPMT_COLUMNS)
    assert sorted(p.name for p in (tmp_path / "run" / "shards").iterdir()) == [
        f"shard{k:06d}.h5" for k in range(opts.shards)
    ]

    # The folder moves with the master; the master alone reads fill values.
    shutil.move(tmp_path / "run", tmp_path / "moved")
    moved = tmp_path / "moved" / "master.h5"
    assert hdf5_tree(moved) == hdf5_tree(threaded[name])
    shutil.move(moved, tmp_path / "alone.h5")
    alone = records(tmp_path / "alone.h5")
    assert np.isnan(alone["time"]).all() and (alone["channel"] == -1).all()


def test_a_shard_file_holds_the_shards_hits_and_values(threaded: dict[str, Path], tmp_path: Path) -> None:
    opts = options(tmp_path / "master.h5", threads=2, **RUNS["afterpulses and gains"])
    shard_files.run(opts, tmp_path / "shards")
    whole = io.read(threaded["afterpulses and gains"])
    first = whole.shards["first_hit"]
    k = 4
    task = opts.task(k)
    with h5py.File(tmp_path / "shards" / "shard000004.h5", "r") as f:
        for column in io.MULTIPMT_COLUMNS:
            assert np.array_equal(f["hits"][column][()], whole.records[column][first[k] : first[k + 1]])
        attrs = dict(f.attrs)
    expected = {
        "shard": k,
        "seed": 11,
        "camera_seed": task.camera_seed,
        "first_channel": task.first_channel,
        "pmts": task.pmts,
        "start": task.start,
        "seconds": task.seconds,
        "pes": whole.shards["pes"][k],
        "pulses": whole.shards["pulses"][k],
        "hits": first[k + 1] - first[k],
    }
    assert {key: attrs[key] for key in expected} == expected


@pytest.mark.parametrize("shard_folder", [False, True], ids=["records to the driver", "shard files"])
def test_a_worker_killed_mid_run_changes_nothing(shard_folder: bool, threaded: dict[str, Path], tmp_path: Path) -> None:
    output = tmp_path / "run.h5"
    killed: list[int] = []
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        pids = client.run(os.getpid)

        def kill_a_busy_worker(written: int) -> None:
            if written == 1:
                busy = [address for address, keys in client.processing().items() if keys and address in pids]
                killed.append(pids[(busy or list(pids))[0]])
                os.kill(killed[0], signal.SIGKILL)

        opts = options(output, **LONG_RUN)
        if shard_folder:
            # Groups of three shards: a group lost with its worker runs again and keeps the
            # shard files it wrote.
            result = shard_files.run(opts, tmp_path / "shards", client=client, after_shard=kill_a_busy_worker, group=3)
        else:
            result = dark_noise.run(opts, client=client, after_shard=kill_a_busy_worker)
        assert killed and killed[0] not in client.run(os.getpid).values()
    assert result.complete
    assert hdf5_tree(output) == hdf5_tree(threaded["long"])
    if shard_folder:  # no temporary file of the killed worker is left
        assert all(not p.name.startswith(".") for p in (tmp_path / "shards").iterdir())


def test_a_stopped_driver_leaves_a_master_and_a_rerun_simulates_only_what_is_missing(
    client: Client, threaded: dict[str, Path], tmp_path: Path
) -> None:
    opts = options(tmp_path / "master.h5", **RUNS["k40 with coincidences"])
    shards = tmp_path / "shards"
    snapshot = tmp_path / "after3.h5"
    cancel = threading.Event()

    def stop_after_three(written: int) -> None:
        if written == 3:
            # With save_seconds=0 the master is saved after every shard, before this call.
            shutil.copy(opts.output, snapshot)
            cancel.set()

    stopped = shard_files.run(opts, shards, cancel, client, stop_after_three, save_seconds=0)
    assert not stopped.complete
    whole = io.read(threaded["k40 with coincidences"])
    for path, written in ((snapshot, 3), (opts.output, stopped.shards_written)):
        part = io.read(path)
        assert (part.complete, part.shards_written) == (False, written)
        end = whole.shards["first_hit"][written]
        assert part.count == end and np.array_equal(part.shards["first_hit"], whole.shards["first_hit"][: written + 1])
        assert all(np.array_equal(part.records[c], whole.records[c][:end]) for c in io.MULTIPMT_COLUMNS)

    # A shard file missing, one of other options, one that is not HDF5: those three are
    # simulated again, the others kept as they are.
    (shards / "shard000000.h5").unlink()
    with h5py.File(shards / "shard000001.h5", "r+") as f:
        f.attrs["task_sha256"] = "another run"
    (shards / "shard000002.h5").write_bytes(b"not hdf5")
    inodes = {p.name: p.stat().st_ino for p in shards.iterdir()}
    # In groups of two: the group of shards 2 and 3 has one file to keep.
    again = shard_files.run(opts, shards, client=client, group=2)
    assert again.complete
    assert hdf5_tree(opts.output) == hdf5_tree(threaded["k40 with coincidences"])
    kept = {p.name for p in shards.iterdir() if inodes.get(p.name) == p.stat().st_ino}
    assert kept == set(inodes) - {"shard000000.h5", "shard000001.h5", "shard000002.h5"}


def test_the_command_line_writes_a_master_that_info_reads(tmp_path: Path) -> None:
    plain, master = tmp_path / "plain.h5", tmp_path / "master.h5"
    assert deravirazev(*SMALL_RUN, "--output", str(plain)).returncode == 0
    done = deravirazev(*SMALL_RUN, "--output", str(master), "--shard-folder", str(tmp_path / "shards"))
    assert done.returncode == 0, done.stderr
    before, after = hdf5_tree(plain), hdf5_tree(master)
    assert [key for key in before if before[key] != after.get(key)] == ["/@command"]
    info = deravirazev("info", str(master))
    assert info.returncode == 0, info.stderr
    assert "complete: 9 of 9 shards" in info.stdout
