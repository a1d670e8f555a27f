"""The Dask example: shards simulated by worker processes give exactly the records of the
same shards simulated one after another in this process."""

from __future__ import annotations

import sys
from collections.abc import Iterator
from pathlib import Path
from types import ModuleType
from typing import Any

import numpy as np
import pytest
from distributed import Client, LocalCluster

import deravirazev as dz

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture(scope="module")
def example() -> Iterator[ModuleType]:
    # Imported by name, so that the workers (spawned with this sys.path) import it too.
    sys.path.insert(0, str(EXAMPLES))
    try:
        import distributed_simulation

        yield distributed_simulation
    finally:
        sys.path.remove(str(EXAMPLES))
        sys.modules.pop("distributed_simulation", None)


@pytest.fixture(scope="module")
def client(example: ModuleType) -> Iterator[Client]:
    with (
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        yield client


def pe_list(example: ModuleType, rate_hz: float, window_s: float) -> list[tuple[int, Any]]:
    """Background on 14 channels plus a 30-PE flash in each, so that every shard has records;
    the channels are out of order and channel 9 has two entries."""
    rng = np.random.default_rng(5)
    entries = example.background(14, rate_hz, window_s, seed=3)
    flashed = [(ch, np.concatenate((t, rng.normal(window_s / 2, 1e-9, 30)))) for ch, t in entries]
    order = rng.permutation(len(flashed))
    return [flashed[i] for i in order] + [(9, rng.uniform(0.0, window_s, 40))]


def test_workers_import_this_build(client: Client) -> None:
    files = client.run(lambda: __import__("deravirazev").__file__)
    assert list(files.values()) == [dz.__file__] * 2


@pytest.mark.parametrize("camera", ["flashcam", "multipmt"])
def test_cluster_gives_the_records_of_the_shards_run_in_turn(client: Client, example: ModuleType, camera: str) -> None:
    if camera == "flashcam":
        task, args, entries = example.flashcam_shard, example.FLASHCAM, pe_list(example, 0.2e9, 4e-6)
    else:
        task, args, entries = example.multipmt_shard, example.MULTIPMT, pe_list(example, 1e6, 20e-6)
    gathered = example.simulate_distributed(client, task, args, entries, n_shards=5, base_seed=11)
    serial = example.simulate_serially(task, args, entries, n_shards=5, base_seed=11)
    assert gathered.dtype == serial.dtype
    assert gathered.tobytes() == serial.tobytes()
    # Every shard contributed, in shard order.
    shard_of = {ch: k for k, shard in enumerate(example.shard_by_channel(entries, 5)) for ch, _ in shard}
    shards = [shard_of[int(ch)] for ch in gathered["channel"]]
    assert shards == sorted(shards) and set(shards) == set(range(5))


def test_a_shard_is_one_camera_seeded_from_base_seed_and_shard(example: ModuleType, as_fields: Any) -> None:
    entries = pe_list(example, 0.2e9, 4e-6)
    shards = example.shard_by_channel(entries, 5)
    rows = example.flashcam_shard(example.FLASHCAM, example.shard_seed(11, 2), shards[2])

    camera = dz.FlashCam(**example.FLASHCAM, seed=example.shard_seed(11, 2))
    expected = as_fields(camera.simulate_pe_list(dz.PEListVector([(ch, t.tolist()) for ch, t in shards[2]])))
    got = [
        (int(r["channel"]), int(r["trigger_time_s"]), int(r["trigger_time_ticks"]), float(r["baseline"]),
         float(r["intsum"]), tuple(int(x) for x in r["waveform"]))
        for r in rows
    ]
    assert got == expected and len(got) >= 3


def test_shards_keep_channels_together_in_list_order(example: ModuleType) -> None:
    a, b, c, d = (np.array([float(i)]) for i in range(4))
    shards = example.shard_by_channel([(5, a), (1, b), (5, c), (3, d)], 2)
    assert [[(ch, t.tolist()) for ch, t in s] for s in shards] == [[(1, [1.0]), (3, [3.0])], [(5, [0.0]), (5, [2.0])]]
    assert example.shard_by_channel([(0, a)], 3)[1:] == [[], []]


def test_shard_seeds_are_the_spawned_seed_sequence_as_int32(example: ModuleType) -> None:
    children = np.random.SeedSequence(11).spawn(6)
    words = [int(child.generate_state(1, dtype=np.uint32)[0]) for child in children]
    seeds = [example.shard_seed(11, k) for k in range(6)]
    assert seeds == [w - 2**32 if w >= 2**31 else w for w in words]
    assert all(-(2**31) <= s < 2**31 for s in seeds) and len(set(seeds)) == 6
