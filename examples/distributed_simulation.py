"""Scaling out: a PE list too large for one process, simulated on a Dask cluster.

The PE list is split by channel into shards. Each shard becomes one task, which builds its
own camera from the same constructor arguments and a seed derived from (base seed, shard),
simulates its entries with simulate_pe_list and returns the records as a NumPy structured
array (record objects refer into native memory and cannot be pickled). The driver gathers
the arrays in shard order.

    tools/pyenv run env PYTHONPATH=<build folder> python3.14 examples/distributed_simulation.py
        [--camera flashcam|multipmt] [--channels N] [--shards N] [--workers N] [--seed N]
        [--scheduler ADDRESS] [--check]

Without --scheduler it starts a local cluster of --workers processes; with it, it connects
to a running one, whose workers must import deravirazev (installed, or PYTHONPATH) and read
the spectrum files at the paths this script passes (examples/data). --check also simulates
the shards one after another in this process and compares.

Reproducibility: the records depend on the camera arguments, the PE list, the base seed and
the shard layout (the number of shards fixes which channels share a camera), and not on the
number of workers or on where and in which order the tasks run. Shard k uses
shard_seed(base_seed, k): the first 32-bit word of numpy.random.SeedSequence(base_seed,
spawn_key=(k,)) (the k-th child of SeedSequence(base_seed).spawn), read as a signed 32-bit
integer. The result differs from one camera simulating the whole list, whose single random
engine would run through all channels.
"""

# Dask's Client and LocalCluster carry no type annotations.
# mypy: untyped-calls-exclude=distributed
from __future__ import annotations

import argparse
import contextlib
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TypedDict, TypeVar

import numpy as np
import numpy.typing as npt
from distributed import Client, LocalCluster

try:
    import deravirazev as dz
except ImportError as exc:
    sys.exit(f"distributed_simulation: cannot import deravirazev ({exc}); set PYTHONPATH to the build folder")

FloatArray = npt.NDArray[np.float64]
RecordArray = npt.NDArray[np.void]
# (channel, PE times in seconds) per entry, as plain data that pickles.
Entries = list[tuple[int, FloatArray]]

DATA_DIR = Path(__file__).resolve().parent / "data"
NS = 1e-9


class FlashCamArgs(TypedDict):
    """FlashCam constructor keywords, except the seed."""

    time_spectrum: str
    amplitude_spectrum: str
    pmt_time_step: float
    adc_step: float
    pulse_shape: str
    jitter: int
    gain: float
    offset: float
    preamp_clip: float
    noise: float
    clip: float
    waveform_samples: int
    retrigger_offset: int
    trigger_kernel: list[int]
    adc_threshold: int
    trigger_norm: int
    trigger_offset: int


class MultiPMTArgs(TypedDict):
    """MultiPMT constructor keywords, except the seed."""

    time_spectrum: str
    amplitude_spectrum: str
    pmt_time_step: float
    tot_step: float
    tot_pulse_shape: str
    tot_threshold: float
    tot_dead_time: float
    tot_noise: float
    tot_jitter: float
    adc_step: float
    adc_pulse_shape: str
    adc_jitter: int
    adc_gain: float
    adc_offset: float
    adc_noise: float
    adc_clip: float
    sample_delay: float


# The cameras of examples/demo.py (see there for the choice of values). The FlashCam
# threshold sits about four PEs above the mean level of 0.2 GHz of night-sky background, so
# that the background alone triggers now and then.
FLASHCAM = FlashCamArgs(
    time_spectrum=str(DATA_DIR / "time_spectrum.txt"),
    amplitude_spectrum=str(DATA_DIR / "amplitude_spectrum.txt"),
    pmt_time_step=0.25 * NS,
    adc_step=4.0 * NS,
    pulse_shape=str(DATA_DIR / "flashcam_pulse_shape.txt"),
    jitter=-1,
    gain=16.0,
    offset=400.0,
    preamp_clip=4000.0,
    noise=3.0,
    clip=4095.0,
    waveform_samples=25,
    retrigger_offset=25,
    trigger_kernel=[1, 1, 1, 1],
    adc_threshold=500,
    trigger_norm=4,
    trigger_offset=-6,
)
MULTIPMT = MultiPMTArgs(
    time_spectrum=str(DATA_DIR / "time_spectrum.txt"),
    amplitude_spectrum=str(DATA_DIR / "amplitude_spectrum.txt"),
    pmt_time_step=1.0 * NS,
    tot_step=1.0 * NS,
    tot_pulse_shape=str(DATA_DIR / "multipmt_tot_pulse_shape.txt"),
    tot_threshold=0.3,
    tot_dead_time=5.0 * NS,
    tot_noise=0.02,
    tot_jitter=0.3 * NS,
    adc_step=4.0 * NS,
    adc_pulse_shape=str(DATA_DIR / "multipmt_adc_pulse_shape.txt"),
    adc_jitter=-1,
    adc_gain=50.0,
    adc_offset=200.0,
    adc_noise=2.0,
    adc_clip=4095.0,
    sample_delay=11.0 * NS,
)


def shard_seed(base_seed: int, shard: int) -> int:
    """Camera seed of shard `shard`: the first word of SeedSequence(base_seed,
    spawn_key=(shard,)), as the signed 32-bit value that the cameras take."""
    word = int(np.random.SeedSequence(base_seed, spawn_key=(shard,)).generate_state(1, dtype=np.uint32)[0])
    return word - (1 << 32) if word >= (1 << 31) else word


def shard_by_channel(entries: Sequence[tuple[int, FloatArray]], n_shards: int) -> list[Entries]:
    """Splits a PE list into n_shards shards of consecutive channel numbers (the sorted
    distinct channels in near-equal blocks). All entries of a channel land in the same
    shard, in their list order."""
    if n_shards < 1:
        raise ValueError("n_shards must be at least 1")
    channels = np.unique(np.array([ch for ch, _ in entries], dtype=np.int64))
    blocks = np.array_split(channels, n_shards)
    shard_of = {int(ch): k for k, block in enumerate(blocks) for ch in block}
    shards: list[Entries] = [[] for _ in range(n_shards)]
    for ch, times in entries:
        shards[shard_of[ch]].append((ch, times))
    return shards


def pe_list_vector(entries: Entries) -> dz.PEListVector:
    return dz.PEListVector([(ch, times.tolist()) for ch, times in entries])


def flashcam_dtype(waveform_samples: int) -> np.dtype[np.void]:
    return np.dtype([
        ("channel", np.int32), ("trigger_time_s", np.uint32), ("trigger_time_ticks", np.uint32),
        ("baseline", np.float32), ("intsum", np.float32), ("waveform", np.uint16, (waveform_samples,)),
    ])


MULTIPMT_DTYPE = np.dtype([
    ("time", np.float64), ("channel", np.int32), ("time_over_threshold", np.float64), ("adc_sample", np.uint16),
])


def flashcam_array(records: dz.FlashCamTriggerVector, waveform_samples: int) -> RecordArray:
    out = np.zeros(len(records), dtype=flashcam_dtype(waveform_samples))
    for i, r in enumerate(records):
        samples = list(r.waveform)
        if len(samples) != waveform_samples:
            raise ValueError(f"record with {len(samples)} samples, expected {waveform_samples}")
        out[i] = (r.channel, r.trigger_time_s, r.trigger_time_ticks, r.baseline, r.intsum, samples)
    return out


def multipmt_array(records: dz.MultiPMTTriggerVector) -> RecordArray:
    return np.array(
        [(r.time, r.channel, r.time_over_threshold, r.adc_sample) for r in records], dtype=MULTIPMT_DTYPE
    )


# The tasks: module-level functions of plain, picklable arguments.


def flashcam_shard(args: FlashCamArgs, seed: int, entries: Entries) -> RecordArray:
    camera = dz.FlashCam(**args, seed=seed)
    return flashcam_array(camera.simulate_pe_list(pe_list_vector(entries)), args["waveform_samples"])


def multipmt_shard(args: MultiPMTArgs, seed: int, entries: Entries) -> RecordArray:
    camera = dz.MultiPMT(**args, seed=seed)
    return multipmt_array(camera.simulate_pe_list(pe_list_vector(entries)))


Args = TypeVar("Args", FlashCamArgs, MultiPMTArgs)
ShardTask = Callable[[Args, int, Entries], RecordArray]


def simulate_distributed(
    client: Client, task: ShardTask[Args], args: Args, entries: Sequence[tuple[int, FloatArray]],
    n_shards: int, base_seed: int,
) -> RecordArray:
    """Runs one task per shard on the cluster; the records in shard order."""
    futures = [
        client.submit(task, args, shard_seed(base_seed, k), shard, pure=False)
        for k, shard in enumerate(shard_by_channel(entries, n_shards))
    ]
    arrays: list[RecordArray] = client.gather(futures)
    return np.concatenate(arrays)


def simulate_serially(
    task: ShardTask[Args], args: Args, entries: Sequence[tuple[int, FloatArray]], n_shards: int, base_seed: int
) -> RecordArray:
    """The same shards one after another in this process: the same records."""
    return np.concatenate([
        task(args, shard_seed(base_seed, k), shard) for k, shard in enumerate(shard_by_channel(entries, n_shards))
    ])


def background(n_channels: int, rate_hz: float, window_s: float, seed: int) -> Entries:
    """Uniform background PEs: a stand-in for the output of a background simulation."""
    rng = np.random.default_rng(seed)
    counts = rng.poisson(rate_hz * window_s, size=n_channels)
    return [(ch, rng.uniform(0.0, window_s, size=int(n))) for ch, n in enumerate(counts)]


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

    # FlashCam: 0.2 GHz night-sky background per pixel over 4 us. MultiPMT: 1 MHz of
    # background per PMT over 100 us.
    if opts.camera == "flashcam":
        entries = background(opts.channels, 0.2e9, 4e-6, opts.seed)
    else:
        entries = background(opts.channels, 1e6, 100e-6, opts.seed)
    n_pes = sum(len(t) for _, t in entries)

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
            records = simulate_distributed(client, flashcam_shard, FLASHCAM, entries, opts.shards, opts.seed)
        else:
            records = simulate_distributed(client, multipmt_shard, MULTIPMT, entries, opts.shards, opts.seed)
        seconds = time.perf_counter() - started
        n_workers = len(client.scheduler_info()["workers"])

    print(f"{opts.camera}: {opts.channels} channels, {n_pes} PEs, {opts.shards} shards on {n_workers} workers: "
          f"{len(records)} records in {seconds:.2f} s")
    per_channel = np.bincount(records["channel"], minlength=opts.channels)
    print(f"records per channel: mean {per_channel.mean():.3f}, max {per_channel.max()}")
    if opts.check:
        if opts.camera == "flashcam":
            serial = simulate_serially(flashcam_shard, FLASHCAM, entries, opts.shards, opts.seed)
        else:
            serial = simulate_serially(multipmt_shard, MULTIPMT, entries, opts.shards, opts.seed)
        same = serial.dtype == records.dtype and serial.tobytes() == records.tobytes()
        print("check: identical to the shards simulated in this process" if same else "check: DIFFERENT records")
        if not same:
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
