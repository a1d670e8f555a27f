"""The Dask example: shards simulated by worker processes give exactly the records of the
same shards simulated one after another in this process, or on threads."""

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


def pe_arrays(example: ModuleType, kind: str) -> tuple[Any, Any]:
    """Background on 14 channels plus a 30-PE flash in each, so that every shard has records;
    the PEs are shuffled, so the channels interleave."""
    rate, window = example.BACKGROUND[kind]
    window = 4e-6 if kind == "flashcam" else 20e-6
    rng = np.random.default_rng(5)
    channels, times = example.background(14, rate, window, seed=3)
    channels = np.concatenate((channels, np.repeat(np.arange(14), 30)))
    times = np.concatenate((times, rng.normal(window / 2, 1e-9, 14 * 30)))
    order = rng.permutation(len(times))
    return channels[order], times[order]


def test_workers_import_this_build(client: Client) -> None:
    files = client.run(lambda: __import__("deravirazev").__file__)
    assert list(files.values()) == [dz.__file__] * 2


@pytest.mark.parametrize("kind", ["flashcam", "multipmt"])
def test_cluster_gives_the_records_of_the_shards_run_in_turn_or_on_threads(
    client: Client, example: ModuleType, kind: str
) -> None:
    if kind == "flashcam":
        task, args, camera = example.flashcam_shard, dz.presets.flashcam_settings(), dz.presets.flashcam
    else:
        task, args, camera = example.multipmt_shard, dz.presets.multipmt_settings(), dz.presets.multipmt
    channels, times = pe_arrays(example, kind)
    gathered = example.simulate_distributed(client, task, args, channels, times, n_shards=5, base_seed=11)

    shards = example.split_shards(channels, times, 5)
    sharding = sys.modules["deravirazev.parallel"]
    serial = sharding.run_serially(lambda seed: camera(seed=seed), shards, 11)
    threaded = sharding.run_threads(lambda seed: camera(seed=seed), shards, 2, 11)
    assert gathered.dtype == serial.dtype == threaded.dtype
    assert gathered.tobytes() == serial.tobytes() == threaded.tobytes()
    # Every shard contributed, in shard order.
    shard_of = {int(ch): k for k, (chs, _) in enumerate(shards) for ch in chs}
    order = [shard_of[int(ch)] for ch in gathered["channel"]]
    assert order == sorted(order) and set(order) == set(range(5))


def test_a_shard_is_one_camera_seeded_from_base_seed_and_shard(example: ModuleType, as_fields: Any) -> None:
    """A task's records are those of simulate_pe_list over one entry per channel of the
    shard, in the order of first appearance, from a camera seeded with shard_seed."""
    channels, times = pe_arrays(example, "flashcam")
    shard = example.split_shards(channels, times, 5)[2]
    rows = example.flashcam_shard(dz.presets.flashcam_settings(), example.shard_seed(11, 2), shard)

    in_shard = np.isin(channels, shard[0])
    firsts = list(dict.fromkeys(channels[in_shard].tolist()))
    entries = [(ch, times[channels == ch].tolist()) for ch in firsts]
    camera = dz.presets.flashcam(seed=example.shard_seed(11, 2))
    expected = as_fields(camera.simulate_pe_list(dz.PEListVector(entries)))
    got = [
        (
            int(r["channel"]),
            int(r["trigger_time_s"]),
            int(r["trigger_time_ticks"]),
            float(r["baseline"]),
            float(r["intsum"]),
            tuple(int(x) for x in r["waveform"]),
        )
        for r in rows
    ]
    assert got == expected and len(got) >= 3
