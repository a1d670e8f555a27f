"""All cores of one process: a PE list simulated on a pool of threads.

The PE list, two arrays with the channel and the time of every PE, is split into shards of
consecutive channel numbers; each shard gets a camera of its own, seeded with
shard_seed(base_seed, k), and the shards run on --threads threads (deravirazev.parallel.run_threads).
deravirazev releases the interpreter lock while a camera simulates, so the threads run in
parallel. The records are gathered in shard order: they depend on the base seed and the
number of shards, not on the number of threads, and they are the records of
distributed_simulation.py for the same shards.

    tools/pyenv run env PYTHONPATH=<build folder> python3.14 examples/threaded_simulation.py
        [--camera flashcam|multipmt] [--channels N] [--shards N] [--threads N] [--seed N]
        [--check] [--no-progress]

--check also simulates the shards one after another on this thread and compares. Ctrl-C
stops the run within a fraction of a second.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
from tqdm import tqdm  # type: ignore[import-untyped]  # no stubs in the environment

from cameras import BACKGROUND, background

try:
    from deravirazev import presets
    from deravirazev.parallel import Camera, run_serially, run_threads, split_shards
except ImportError as exc:
    sys.exit(f"threaded_simulation: cannot import deravirazev ({exc}); set PYTHONPATH to the build folder")


def flashcam(seed: int) -> Camera:
    return presets.flashcam(seed=seed)


def multipmt(seed: int) -> Camera:
    return presets.multipmt(seed=seed)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--camera", choices=("flashcam", "multipmt"), default="flashcam")
    parser.add_argument("--channels", type=int, default=1764)
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--seed", type=int, default=20261212, help="base seed")
    parser.add_argument("--check", action="store_true", help="compare with the shards run one after another")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    opts = parser.parse_args(argv)
    if opts.threads < 1 or opts.shards < 1:
        parser.error("--threads and --shards must be at least 1")

    make_camera = flashcam if opts.camera == "flashcam" else multipmt
    channels, times = background(opts.channels, *BACKGROUND[opts.camera], seed=opts.seed)
    shards = split_shards(channels, times, opts.shards)

    with tqdm(total=len(times), unit="PE", unit_scale=True, disable=opts.no_progress, file=sys.stderr) as bar:

        def progress(shards_done: int, pes_done: int) -> None:
            bar.update(pes_done - bar.n)
            bar.set_postfix_str(f"{shards_done}/{opts.shards} shards", refresh=False)

        started = time.perf_counter()
        records = run_threads(make_camera, shards, opts.threads, opts.seed, progress=progress)
        seconds = time.perf_counter() - started

    print(
        f"{opts.camera}: {opts.channels} channels, {len(times)} PEs, {opts.shards} shards on {opts.threads} threads: "
        f"{len(records)} records in {seconds:.2f} s ({len(times) / seconds / 1e6:.2f} M PEs/s)"
    )
    per_channel = np.bincount(records["channel"], minlength=opts.channels)
    print(f"records per channel: mean {per_channel.mean():.3f}, max {per_channel.max()}")
    if opts.check:
        started = time.perf_counter()
        serial = run_serially(make_camera, shards, opts.seed)
        seconds = time.perf_counter() - started
        same = serial.dtype == records.dtype and serial.tobytes() == records.tobytes()
        print(
            f"check: identical to the shards simulated one after another ({seconds:.2f} s)"
            if same
            else "check: DIFFERENT records"
        )
        if not same:
            return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # run_threads has stopped its threads by now: nothing is left running.
        print("threaded_simulation: interrupted", file=sys.stderr)
        sys.exit(130)
