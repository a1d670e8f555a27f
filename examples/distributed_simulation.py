"""Scaling out: a PE list too large for one process, simulated on a Dask cluster.

The PE list, two arrays with the channel and the time of every PE, is split into shards of
consecutive channel numbers (deravirazev.parallel.split_shards). Each shard becomes one task, which
builds its own camera from the same constructor arguments (here the reference settings of
deravirazev.presets) with a seed derived from (base seed, shard), simulates its PEs with
simulate_pe_arrays and returns the records as a NumPy structured array (to_numpy(): record
objects refer into native memory and cannot be pickled). The driver gathers the arrays in
shard order.

    tools/pyenv run env PYTHONPATH=<build folder> python3.14 examples/distributed_simulation.py
        [--camera flashcam|multipmt] [--channels N] [--shards N] [--workers N] [--seed N]
        [--scheduler ADDRESS] [--check]

Without --scheduler it starts a local cluster of --workers processes; with it, it connects
to a running one, whose workers must import deravirazev (installed, or PYTHONPATH) and read
the spectrum files at the paths this script passes (the data folder of this machine's
deravirazev, deravirazev.presets.DATA). --check also simulates the shards one after another
in this process and compares.

Reproducibility: the records depend on the camera arguments, the PE list, the base seed and
the shard layout (the number of shards fixes which channels share a camera), and not on the
number of workers or on where and in which order the tasks run. Shard k uses
shard_seed(base_seed, k): the first 32-bit word of numpy.random.SeedSequence(base_seed,
spawn_key=(k,)) (the k-th child of SeedSequence(base_seed).spawn), read as a signed 32-bit
integer. threaded_simulation.py runs the same shards on threads of one process and gets the
same records. The result differs from one camera simulating the whole list, whose single
random engine would run through all channels.
"""

# Dask's Client and LocalCluster carry no type annotations.
# mypy: untyped-calls-exclude=distributed
from __future__ import annotations

import argparse
import contextlib
import sys
import time
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from distributed import Client, LocalCluster

from cameras import BACKGROUND, background

try:
    import deravirazev as dz
    from deravirazev import presets
    from deravirazev.parallel import RecordArray, Shard, concatenate_records, run_serially, shard_seed, split_shards
    from deravirazev.presets import FlashCamSettings, MultiPMTSettings
except ImportError as exc:
    sys.exit(f"distributed_simulation: cannot import deravirazev ({exc}); set PYTHONPATH to the build folder")


# The tasks: module-level functions of plain, picklable arguments.


def flashcam_shard(args: FlashCamSettings, seed: int, shard: Shard) -> RecordArray:
    channels, times = shard
    return dz.FlashCam(**(args | {"seed": seed})).simulate_pe_arrays(channels, times).to_numpy()


def multipmt_shard(args: MultiPMTSettings, seed: int, shard: Shard) -> RecordArray:
    channels, times = shard
    return dz.MultiPMT(**(args | {"seed": seed})).simulate_pe_arrays(channels, times).to_numpy()


type ShardTask[Args: (FlashCamSettings, MultiPMTSettings)] = Callable[[Args, int, Shard], RecordArray]


def simulate_distributed[Args: (FlashCamSettings, MultiPMTSettings)](
    client: Client,
    task: ShardTask[Args],
    args: Args,
    channels: npt.ArrayLike,
    times: npt.ArrayLike,
    n_shards: int,
    base_seed: int,
) -> RecordArray:
    """Runs one task per shard on the cluster; the records in shard order. The seed in
    `args` is replaced by each shard's."""
    # Scattered, so that the PE arrays travel to the workers as data, not inside the graph.
    shards = client.scatter(split_shards(channels, times, n_shards))
    futures = [client.submit(task, args, shard_seed(base_seed, k), shard, pure=False) for k, shard in enumerate(shards)]
    arrays: list[RecordArray] = client.gather(futures)
    return concatenate_records(arrays)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--camera", choices=("flashcam", "multipmt"), default="flashcam")
    parser.add_argument("--channels", type=int, default=1764)
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2, help="local worker processes (without --scheduler)")
    parser.add_argument("--seed", type=int, default=20261212, help="base seed")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--check", action="store_true", help="compare with the shards run in this process")
    opts = parser.parse_args(argv)

    channels, times = background(opts.channels, *BACKGROUND[opts.camera], seed=opts.seed)

    with contextlib.ExitStack() as stack:
        if opts.scheduler:
            client = stack.enter_context(Client(opts.scheduler))
        else:
            cluster = stack.enter_context(
                LocalCluster(n_workers=opts.workers, threads_per_worker=1, processes=True, dashboard_address=None)
            )
            client = stack.enter_context(Client(cluster))
        started = time.perf_counter()
        if opts.camera == "flashcam":
            flashcam = presets.flashcam_settings()
            records = simulate_distributed(client, flashcam_shard, flashcam, channels, times, opts.shards, opts.seed)
        else:
            multipmt = presets.multipmt_settings()
            records = simulate_distributed(client, multipmt_shard, multipmt, channels, times, opts.shards, opts.seed)
        seconds = time.perf_counter() - started
        n_workers = len(client.scheduler_info()["workers"])

    print(
        f"{opts.camera}: {opts.channels} channels, {len(times)} PEs, {opts.shards} shards on {n_workers} workers: "
        f"{len(records)} records in {seconds:.2f} s"
    )
    per_channel = np.bincount(records["channel"], minlength=opts.channels)
    print(f"records per channel: mean {per_channel.mean():.3f}, max {per_channel.max()}")
    if opts.check:
        shards = split_shards(channels, times, opts.shards)
        if opts.camera == "flashcam":
            serial = run_serially(lambda seed: presets.flashcam(seed=seed), shards, opts.seed)
        else:
            serial = run_serially(lambda seed: presets.multipmt(seed=seed), shards, opts.seed)
        same = serial.dtype == records.dtype and serial.tobytes() == records.tobytes()
        print("check: identical to the shards simulated in this process" if same else "check: DIFFERENT records")
        if not same:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
