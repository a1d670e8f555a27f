"""The coincidences of a dark-noise run (the K40 background or dark noise with
--coincidences): the tables in the file are those of coincidences.find and
pair_time_differences over all hits of each module, whatever the blocks (runs and pairs across
block edges included), the threads or a repeat; and what the summary expects of them."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import pytest
from test_cli import SMALL_RUN, deravirazev, hdf5_tree

from deravirazev import coincidence_tables, coincidences, dark_noise, io

# 80 PMTs: two whole modules and one of 18.
RUNS = {
    "k40 in one block": dict(background="k40", rate_hz=5200.0),
    # Blocks of 0.03 s and slices of 0.02 s: block edges inside slices, a last block of 0.01 s.
    "k40 in blocks": dict(background="k40", rate_hz=5200.0, block_seconds=0.03, slice_seconds=0.02),
    "k40 with afterpulses and gains": dict(
        background="k40", rate_hz=5200.0, block_seconds=0.05, afterpulses=True, gain_spread=0.2
    ),
    # A high dark rate and a wide window: many runs across the edges of short blocks.
    "dark, wide window": dict(rate_hz=2e5, block_seconds=0.011, window=50e-9),
    # Blocks of 2.5 us at 10 MHz a PMT: some (4 of 24) have no gap of 20 ns in their 0.5 us
    # away from the edges and hand all their hits on to the next.
    "blocks without cuts": dict(seconds=2e-5, rate_hz=1e7, block_seconds=2.5e-6, slice_seconds=5e-6),
}


def run(path: Path, threads: int = 1, seconds: float = 0.1, client: Any = None, **options: Any) -> dark_noise.RunResult:
    opts = dark_noise.RunOptions(
        seconds=seconds, pmts=80, seed=11, output=path, progress=False, coincidences=True, threads=threads, **options
    )
    result = dark_noise.run(opts, client=client)
    assert result.complete
    return result


@pytest.fixture(scope="module", params=RUNS)
def written(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Any]:
    path = tmp_path_factory.mktemp("coincidences") / "run.h5"
    return path, run(path, **RUNS[request.param])


def test_the_tables_are_those_of_all_hits_of_each_module(written: tuple[Path, Any]) -> None:
    path, result = written
    stored = io.read(path)
    attrs, tables = stored.attrs, stored.coincidences
    assert tables is not None
    window, slice_seconds = attrs["coincidence_window"], attrs["slice_seconds"]
    slices = math.ceil(round(attrs["seconds"] / slice_seconds, 6))
    assert tables["counts"].shape == (3, slices, 30) and tables["pair_dt"].shape == (3, 465, 41)
    assert list(tables["multiplicity"]) == list(range(2, 32))
    assert [tuple(p) for p in tables["pairs"][[0, 1, 30, 464]]] == [(0, 1), (0, 2), (1, 2), (29, 30)]

    times, channels = stored.records["time"], stored.records["channel"]
    found = coincidences.find(times, channels, 31, window)
    counts = coincidences.slice_counts(found, slice_seconds, num_modules=3, num_slices=slices)
    pair_dt, edges = coincidences.pair_time_differences(times, channels, 31, 20e-9, 41)
    assert np.array_equal(tables["counts"], counts)
    assert np.array_equal(tables["pair_dt"], pair_dt) and np.array_equal(tables["pair_dt_edges"], edges)
    assert counts.sum() > 100
    # The summary's counts are those of the two whole modules.
    assert result.whole_modules == 2 and result.coincidence_counts == counts[:2].sum(axis=(0, 1)).tolist()


def test_threads_and_dask_make_the_same_file(tmp_path: Path) -> None:
    from distributed import Client, LocalCluster

    one, two, dask = tmp_path / "one.h5", tmp_path / "two.h5", tmp_path / "dask.h5"
    options = RUNS["k40 in blocks"]
    run(one, threads=1, **options)
    run(two, threads=2, spill_bytes=1, **options)  # every shard spilled to the scratch folder, too
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        run(dask, client=client, **options)
    assert hdf5_tree(one) == hdf5_tree(two) == hdf5_tree(dask)


def test_a_k40_run_repeats_and_info_gives_its_rates(tmp_path: Path) -> None:
    first, again = tmp_path / "first.h5", tmp_path / "again.h5"
    args = ("dark-noise", "--background", "k40", "--seconds", "0.05", "--pmts", "62", "--block-seconds", "0.02")
    done = deravirazev(*args, "--window", "2e-8", "--slice-seconds", "0.025", "--no-progress", "--output", str(first))
    assert done.returncode == 0, done.stderr
    assert "singles and K40 decays" in done.stdout
    rows = {line.split()[0]: line.split()[1:] for line in done.stdout.splitlines() if line.startswith("    ")}
    assert rows["2"] == ["3", "4", "5", "6+"]
    assert len(rows["measured"]) == len(rows["expected"]) == len(rows["genuine"]) == len(rows["accidental"]) == 5
    assert "leading order" in done.stdout

    stored = io.read(first, records=False)
    assert stored.attrs["rate_hz"] == 5200.0 and stored.attrs["background"] == "k40"
    assert (stored.attrs["coincidence_window"], stored.attrs["slice_seconds"]) == (2e-8, 0.025)
    assert "spawn_key=(k, 2)" in stored.attrs["seeding"]

    done = deravirazev("dark-noise", "--repeat", str(first), "--output", str(again), "--no-progress")
    assert done.returncode == 0, done.stderr
    before, after = hdf5_tree(first), hdf5_tree(again)
    changed = [key for key in before if before[key] != after[key] and not key.endswith(("@path", "@sha256"))]
    assert after.keys() == before.keys() and changed == ["/@command"]

    info = deravirazev("info", str(again))
    assert info.returncode == 0, info.stderr
    line = next(line for line in info.stdout.splitlines() if line.startswith("  coincidences"))
    counts = io.read(again, records=False).coincidences["counts"]  # type: ignore[index]
    rate = counts.sum(axis=1)[:, 0].mean() / 0.05
    assert "window 20 ns, 2 slices of 0.025 s" in line and f"2: {rate:.4g}," in line


def test_coincidences_of_a_k40_run_can_be_left_out(tmp_path: Path) -> None:
    """Without them the file has no tables and the hits are the same."""
    base = ("dark-noise", "--background", "k40", "--seconds", "0.02", "--pmts", "31", "--no-progress")
    with_tables, without = tmp_path / "with.h5", tmp_path / "without.h5"
    assert deravirazev(*base, "--output", str(with_tables)).returncode == 0
    done = deravirazev(*base, "--no-coincidences", "--output", str(without))
    assert done.returncode == 0 and "coincidences window" not in done.stdout
    with h5py.File(with_tables, "r") as a, h5py.File(without, "r") as b:
        assert "coincidences" in a and "coincidences" not in b and "coincidence_window" not in b.attrs
        for name in a["hits"]:
            assert a["hits"][name][:].tobytes() == b["hits"][name][:].tobytes()


def test_dark_noise_coincidences_are_asked_for(tmp_path: Path) -> None:
    out = tmp_path / "dark.h5"
    done = deravirazev(*SMALL_RUN, "--coincidences", "--output", str(out))
    assert done.returncode == 0, done.stderr
    stored = io.read(out, records=False)
    assert "background" not in stored.attrs and stored.coincidences is not None
    assert "K40" not in done.stdout and "coincidences window 10 ns" in done.stdout


EXPECTATION_CASES = [
    # efficiency, singles Hz, window, decay rates: genuine and accidental at multiplicity 2, 3, 4, by hand
    (1.0, 0.0, 1e-8, (5.0, 3.0, 2.0), [5.0, 3.0, 2.0], [0.0, 0.0, 0.0]),
    # Half the PMTs of a decay of 3 seen: two of three 3/8 of the time, all three 1/8.
    (0.5, 0.0, 1e-8, (0.0, 8.0), [3.0, 1.0, 0.0], [0.0, 0.0, 0.0]),
    # 4 PMTs at 1 kHz (0.5 x 2 kHz): 6 pairs x 2 tau r^2, 4 triplets x 3 tau^2 r^3.
    (0.5, 2e3, 1e-6, (), [0.0, 0.0, 0.0], [6 * 2e-6 * 1e6, 4 * 3e-12 * 1e9, 0.0]),
]


@pytest.mark.parametrize(("efficiency", "singles", "window", "decays", "genuine", "accidental"), EXPECTATION_CASES)
def test_expectation_by_multiplicity(
    efficiency: float,
    singles: float,
    window: float,
    decays: tuple[float, ...],
    genuine: list[float],
    accidental: list[float],
) -> None:
    expected = coincidence_tables.expectation(efficiency, singles, window, 4, decays)
    assert expected.genuine == pytest.approx(genuine) and expected.accidental == pytest.approx(accidental)
    assert coincidence_tables.shown(range(2, 9)) == [2.0, 3.0, 4.0, 5.0, 6.0 + 7.0 + 8.0]


def test_an_interrupted_run_keeps_the_tables_of_its_shards(tmp_path: Path) -> None:
    out = tmp_path / "cut.h5"
    args = ("dark-noise", "--background", "k40", "--seconds", "0.05", "--pmts", "93", "--threads", "1")
    done = deravirazev(*args, "--interrupt-after", "1", "--no-progress", "--output", str(out))
    assert done.returncode == 130 and "no rates: the run was interrupted" in done.stdout, done.stdout
    stored = io.read(out)
    assert not stored.complete and stored.coincidences is not None
    end = stored.shards["first_hit"][stored.shards_written]
    found = coincidences.find(stored.records["time"][:end], stored.records["channel"][:end], 31, 10e-9)
    counts = stored.coincidences["counts"]
    assert np.array_equal(counts, coincidences.slice_counts(found, 0.1, num_modules=3, num_slices=1))
    assert counts[0].sum() > 0 and not counts[stored.shards_written :].any()
