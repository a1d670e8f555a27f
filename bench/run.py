"""Benchmark driver: times the module on the workloads of bench/workloads.py against the
floor of its random draws, a dense NumPy/SciPy implementation and a sparse numba one.

    make bench                  # optimised build, all workloads
    tools/pyenv run python3.14 bench/run.py --build BUILD_DIR [--workloads W1,W5] [...]

Per workload:

- module: median over `--repeats` runs (after one untimed run), each with a fresh
  camera, timing only the simulate call(s), with the inputs converted beforehand (a
  float64 array per call, or a PEListVector for simulate_pe_list);
- floor: the C++ program deravirazev_floor of the same build counts the workload's draws
  by running the chain pieces with the camera's seed, then replays exactly those draws
  with the same engine and standard distributions; its replays alternate with the
  module's repeats, so both see the same machine load; median;
- peak memory: the resident high-water mark (VmHWM) of a fresh interpreter that builds the workload's inputs, makes
  one camera and runs the call once (for W2 the PE list is built channel by channel);
- NumPy: bench/dense_reference.py on the same PEs, median of up to `--dense-repeats`
  runs within a time budget (at least one);
- numba: bench/numba_reference.py on the same PEs, compiled and run once before timing,
  then one run after each of the module's repeats (after the floor's), each with its own
  seed; median (`--no-numba` skips it).

Then whole jobs (not in --smoke; --no-bulk skips them): W2 with arrays in
(simulate_pe_arrays) and a structured array out (to_numpy()) against simulate_pe_list, the
share of to_numpy() in W6's and W2's simulation, W1 with a fresh camera per call (the
previous one destroyed first) against one reused camera, and W2 in shards on 1 and 2
threads (examples/sharding.py, on all CPUs).

Then one MultiPMT channel with the same PEs spread over 1 s, 20 s and 300 s: the CPU per PE
must not grow with the window (not in --smoke).

Then, on all CPUs, examples/supernova_dark_noise.py over `--supernova-seconds` (1 s: 19
million PEs) of its 19,000-PMT dark-noise run, against the draw floor of the run per core
(not in --smoke).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import workloads as wl  # noqa: E402

TARGET_FLOOR_RATIO = 1.5
TARGET_DENSE_RATIO = 7.0
TARGET_MEMORY_SLACK = 50 * 2**20
# Numba's records come from other random numbers: their mean over its runs must lie within
# this fraction, or within this many standard deviations of one run, of the module's count.
NUMBA_COUNT_TOLERANCE = 0.05
NUMBA_COUNT_DEVIATIONS = 3.0


def import_module(build: Path) -> Any:
    sys.path.insert(0, str(build.resolve()))
    import deravirazev

    return deravirazev


# --- floor ----------------------------------------------------------------------------------


def write_floor_inputs(workload: wl.Workload, folder: Path) -> tuple[Path, Path]:
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / f"{workload.name}.cfg"
    lines = [f"camera {workload.camera}", f"mode {workload.mode}"]
    for key, value in workload.config.items():
        if key != "trigger_kernel":
            lines.append(f"{key} {float(value)!r}" if isinstance(value, float) else f"{key} {value}")
    config.write_text("\n".join(lines) + "\n")
    calls = folder / f"{workload.name}.calls"
    with calls.open("wb") as out:
        out.write(struct.pack("<Q", len(workload.channels)))
        for channel, times in workload.channels:
            out.write(struct.pack("<qQ", channel, len(times)))
            out.write(np.ascontiguousarray(times, dtype="<f8").tobytes())
        out.write(struct.pack("<Q", len(workload.trigger_times)))
        out.write(np.ascontiguousarray(workload.trigger_times, dtype="<f8").tobytes())
        out.write(struct.pack("<d", workload.readout_window))
    return config, calls


class Floor:
    """The floor program of one workload, kept running to answer timing requests."""

    def __init__(self, program: Path, config: Path, calls: Path) -> None:
        self.process = subprocess.Popen(
            [str(program), str(config), str(calls)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        # On the driver's CPU: the two take turns, and neither migrates between caches.
        os.sched_setaffinity(self.process.pid, os.sched_getaffinity(0))
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"{program} failed (exit status {self.process.wait()})")
        self.counts: dict[str, int] = json.loads(line)

    def time(self, part: str = "all") -> float:
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(part + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()


# --- memory ---------------------------------------------------------------------------------


def status_kib(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def memory_child(name: str, build: Path) -> None:
    """Runs one workload once in this fresh interpreter; prints its memory figures."""
    dz = import_module(build)
    workload = wl.WORKLOADS[name]()
    if workload.mode == "pe_list":
        # Streamed: never more than one channel as NumPy data next to the PE list.
        pe_list = wl.pe_list_vector(dz, workload.source())
        pes = sum(len(times) for _, times in pe_list)
        channels = len(pe_list)

        def call(camera: Any) -> Any:
            return camera.simulate_pe_list(pe_list)
    else:
        call = wl.prepared_call(dz, workload)
        pes = workload.pes
        channels = len(workload.channels)
    camera = wl.make_camera(dz, workload)
    gc.collect()
    before = status_kib("VmRSS")
    records = call(camera)
    # The high-water mark of this process image: ru_maxrss would also count the parent's
    # resident memory at the fork, which exec carries over.
    peak = status_kib("VmHWM")
    print(
        json.dumps(
            {
                "peak_kib": peak,
                "before_kib": before,
                "pes": pes,
                "records": len(records),
                "pe_list_bytes": 8 * pes + 32 * channels,
                "records_bytes": wl.records_bytes(workload, records),
            }
        )
    )


def measure_memory(name: str, build: Path) -> dict[str, int]:
    result = subprocess.run(
        [sys.executable, __file__, "--build", str(build), "--memory-child", name],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(result.stdout.strip().splitlines()[-1])


# --- one workload ---------------------------------------------------------------------------


@dataclass
class Result:
    name: str
    title: str
    pes: int
    records: int
    dense_records: int
    module_s: float
    floor_s: float
    piecewise_ns: float
    normal_ns: float
    counts: dict[str, int]
    peak_kib: int
    before_kib: int
    memory_budget_bytes: int
    dense_s: float
    dense_runs: int
    module_runs: list[float]
    numba: NumbaRuns | None = None

    @property
    def floor_ratio(self) -> float:
        return self.module_s / self.floor_s

    @property
    def dense_ratio(self) -> float:
        return self.dense_s / self.module_s


def time_module(
    dz: Any, workload: wl.Workload, floor: Floor, repeats: int, between: Sequence[Callable[[], None]] = ()
) -> tuple[list[float], list[float], int]:
    """Module and floor runs in turn; `between` are further timed runs made after each
    floor run, so that they see the same machine load too."""
    call = wl.prepared_call(dz, workload)
    # One untimed run of each first: the process's first call pays for growing the heap.
    call(wl.make_camera(dz, workload))
    floor.time()
    module_runs, floor_runs = [], []
    records = 0
    for _ in range(repeats):
        camera = wl.make_camera(dz, workload)
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        result = call(camera)
        module_runs.append(time.perf_counter() - start)
        gc.enable()
        records = len(result)
        del result, camera
        floor_runs.append(floor.time())
        for run in between:
            run()
    return module_runs, floor_runs, records


def time_dense(workload: wl.Workload, repeats: int, budget_s: float) -> tuple[list[float], int]:
    import dense_reference

    simulate = dense_reference.prepare(workload)
    runs: list[float] = []
    records = 0
    # One run more than asked for, the first being a warm-up (imports, FFT plans), unless
    # a run takes so long that warming up does not matter.
    for r in range(repeats + 1):
        rng = np.random.default_rng(1000 + r)
        start = time.perf_counter()
        records = simulate(rng)
        runs.append(time.perf_counter() - start)
        if sum(runs) > budget_s:
            break
    return (runs[1:] if len(runs) > 1 else runs), records


class NumbaRuns:
    """bench/numba_reference.py on one workload: compiled and run once untimed when made,
    then one timed run per call, each with its own seed."""

    def __init__(self, workload: wl.Workload) -> None:
        import numba_reference

        self.simulate = numba_reference.prepare(workload)
        self.simulate(999)
        self.runs: list[float] = []
        self.records: list[int] = []

    def __call__(self) -> None:
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        records = self.simulate(1000 + len(self.runs))
        self.runs.append(time.perf_counter() - start)
        gc.enable()
        self.records.append(records)

    @property
    def seconds(self) -> float:
        return statistics.median(self.runs)

    @property
    def records_mean(self) -> float:
        return statistics.mean(self.records)

    @property
    def records_sd(self) -> float:
        return statistics.stdev(self.records) if len(self.records) > 1 else 0.0

    def count_deviation(self, module_records: int) -> float:
        """|mean - module| relative to the module's count."""
        return abs(self.records_mean - module_records) / max(module_records, 1)

    def count_agrees(self, module_records: int) -> bool:
        difference = abs(self.records_mean - module_records)
        return (
            difference <= NUMBA_COUNT_TOLERANCE * module_records
            or difference <= NUMBA_COUNT_DEVIATIONS * self.records_sd
        )


def numba_version() -> str:
    import numba

    return str(numba.__version__)


def warm_up(dz: Any, args: argparse.Namespace) -> None:
    """A few untimed runs of W1 before any measurement: the first calls of the process pay
    for loading code and growing the heap, whichever workload comes first."""
    workload = wl.WORKLOADS["W1"]()
    call = wl.prepared_call(dz, workload)
    for _ in range(3):
        call(wl.make_camera(dz, workload))
    if args.dense_repeats > 0:
        import dense_reference

        simulate = dense_reference.prepare(workload)
        for r in range(3):
            simulate(np.random.default_rng(r))


def run_workload(dz: Any, name: str, args: argparse.Namespace) -> Result:
    workload = wl.WORKLOADS[name]()
    print(f"{wl.describe(workload)}", file=sys.stderr, flush=True)
    config, calls = write_floor_inputs(workload, args.build / "bench-inputs")
    floor = Floor(args.build / "deravirazev_floor", config, calls)
    numba = NumbaRuns(workload) if args.numba else None
    try:
        module_runs, floor_runs, records = time_module(dz, workload, floor, args.repeats, [numba] if numba else [])
        piecewise = statistics.median(floor.time("piecewise") for _ in range(3))
        normal = statistics.median(floor.time("normal") for _ in range(3))
    finally:
        floor.close()
    counts = floor.counts
    normals = counts["tot_noise_draws"] + counts["tot_jitter_draws"] + counts["adc_noise_draws"]
    memory = measure_memory(name, args.build)
    if args.dense_repeats > 0:
        dense_runs, dense_records = time_dense(workload, args.dense_repeats, args.dense_budget)
    else:
        dense_runs, dense_records = [float("nan")], -1
    result = Result(
        name=name,
        title=workload.title,
        pes=workload.pes,
        records=records,
        dense_records=dense_records,
        module_s=statistics.median(module_runs),
        floor_s=statistics.median(floor_runs),
        piecewise_ns=1e9 * piecewise / max(counts["piecewise_draws"], 1),
        normal_ns=1e9 * normal / max(normals, 1),
        counts=counts,
        peak_kib=memory["peak_kib"],
        before_kib=memory["before_kib"],
        memory_budget_bytes=memory["pe_list_bytes"] + memory["records_bytes"] + TARGET_MEMORY_SLACK,
        dense_s=statistics.median(dense_runs),
        dense_runs=len(dense_runs),
        module_runs=module_runs,
        numba=numba,
    )
    print(
        f"  module {1e3 * result.module_s:.2f} ms, floor {1e3 * result.floor_s:.2f} ms, "
        f"NumPy {1e3 * result.dense_s:.1f} ms" + (f", numba {1e3 * numba.seconds:.2f} ms" if numba else ""),
        file=sys.stderr,
        flush=True,
    )
    return result


# --- the camera as a whole -------------------------------------------------------------------

TARGET_EVENTS_RATIO = 1.3
# W2's pixels on a hexagonal grid, this many to a row: the 40 bright channels lie in one row.
EVENTS_ROW = 42


def events_report(dz: Any, args: argparse.Namespace) -> str:
    """FlashCam.simulate_events on W2's PEs (a PatchTrigger over neighbour patches of a
    hexagonal layout) against simulate_pe_list on the same PEs plus the normal draws of the
    samples that the forced readout fills, at the floor program's cost per normal draw.

    The filled samples are counted in a noise-free twin with the same seed, which draws the
    same numbers and, as long as it triggers alike, reads the ADC offset on every filled
    sample; samples that a pulse reaches but leaves at the offset read it too, so the count
    is an upper bound (when the twin triggers otherwise, every window sample is counted).
    """
    workload = wl.WORKLOADS["W2"]()
    print(f"events: {wl.describe(workload)} through simulate_events", file=sys.stderr, flush=True)
    channels = np.concatenate([np.full(len(t), c, dtype=np.int32) for c, t in workload.channels])
    times = np.concatenate([t for _, t in workload.channels])
    pe_list = wl.pe_list_vector(dz, workload.channels)
    pixel = np.arange(wl.W2_CHANNELS)
    row, column = pixel // EVENTS_ROW, pixel % EVENTS_ROW
    patches = dz.neighbour_patches(column + 0.5 * (row % 2), row * np.sqrt(0.75))
    # Clip at 8 photo-electrons above the night-sky level, trigger 25 above the level of a patch.
    level, gain = wl.background_level_lsb(100e6), wl.FLASHCAM_GAIN
    trigger = dz.PatchTrigger(patches, pixel_clip=level + 8 * gain, threshold=7 * level + 25 * gain)

    def events(**changes: Any) -> Any:
        config = {**workload.config, "trigger_kernel": dz.IntVector(workload.config["trigger_kernel"]), **changes}
        camera = dz.FlashCam(**config, early_handling=dz.IGNORE)
        return camera.simulate_events(channels, times, trigger, wl.W2_CHANNELS)

    records, triggers = events()
    window = int(workload.config["waveform_samples"])
    twin_records, twin_triggers = events(noise=0.0)
    if twin_triggers.tobytes() == triggers.tobytes():
        offset = int(np.floor(float(workload.config["offset"]) + 0.5))
        filled = int(np.count_nonzero(twin_records.to_numpy()["waveform"] == offset))
    else:
        filled = len(records) * window

    config, calls = write_floor_inputs(workload, args.build / "bench-inputs")
    floor = Floor(args.build / "deravirazev_floor", config, calls)
    try:
        normals = floor.counts["adc_noise_draws"]
        normal_ns = 1e9 * statistics.median(floor.time("normal") for _ in range(3)) / max(normals, 1)
    finally:
        floor.close()

    def timed(call: Callable[[], Any]) -> float:
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        call()
        elapsed = time.perf_counter() - start
        gc.enable()
        return elapsed

    def pe_list_call() -> Any:
        return wl.make_camera(dz, workload).simulate_pe_list(pe_list)

    timed(pe_list_call)
    timed(events)
    pe_list_runs, events_runs = [], []
    for _ in range(args.repeats):
        pe_list_runs.append(timed(pe_list_call))
        events_runs.append(timed(events))
    pe_list_s, events_s = statistics.median(pe_list_runs), statistics.median(events_runs)
    readout_s = 1e-9 * normal_ns * filled
    ratio = events_s / (pe_list_s + readout_s)
    print(f"  events {1e3 * events_s:.2f} ms, simulate_pe_list {1e3 * pe_list_s:.2f} ms", file=sys.stderr, flush=True)
    return "\n".join(
        [
            f"Camera events: W2's {workload.pes:,} PEs through simulate_events with a patch-sum trigger (neighbour "
            f"patches of a hexagonal layout, {EVENTS_ROW} pixels to a row; pixel_clip {trigger.pixel_clip:.1f} LSB, "
            f"threshold {trigger.threshold:.1f} LSB), against simulate_pe_list on the same PEs plus the normal draws "
            f"of the filled readout samples (at most {filled:,}, counted in a noise-free twin) at {normal_ns:.1f} ns "
            f"each; medians of {args.repeats} alternating runs:",
            "",
            "| Run | Camera triggers | Records | simulate_pe_list ms | Readout draws ms | simulate_events ms | Ratio |",
            "|---|---:|---:|---:|---:|---:|---:|",
            f"| W2 events | {len(triggers)} | {len(records):,} | {1e3 * pe_list_s:.2f} | {1e3 * readout_s:.2f} "
            f"| {1e3 * events_s:.2f} | {ratio:.2f} |",
            "",
            f"- simulate_events <= {TARGET_EVENTS_RATIO} x (simulate_pe_list + readout draws) on W2: "
            f"{mark(ratio <= TARGET_EVENTS_RATIO)} ({ratio:.2f})",
        ]
    )


# --- the supernova run ----------------------------------------------------------------------

# The CPUs the driver was started with, before it pins itself to one: the supernova run
# uses them all.
SUPERNOVA_CPUS = os.sched_getaffinity(0)
TARGET_SUPERNOVA_RATIO = 1.5


def supernova_report(build: Path, seconds: float) -> str:
    """examples/supernova_dark_noise.py over `seconds` of its 19,000-PMT run on all CPUs, in
    a process of its own: its wall time against its draw floor per core, which the script
    measures with this build's floor program on a few shards and scales by PEs."""
    folder = build / "bench-inputs"
    folder.mkdir(parents=True, exist_ok=True)
    output, summary = folder / "supernova.h5", folder / "supernova.json"
    print(f"supernova run, {seconds:g} s", file=sys.stderr, flush=True)
    try:
        subprocess.run(
            [
                sys.executable,
                str(ROOT / "examples" / "supernova_dark_noise.py"),
                f"--seconds={seconds}",
                f"--output={output}",
                "--overwrite",
                "--no-progress",
                f"--json={summary}",
                f"--floor={build / 'deravirazev_floor'}",
            ],
            env={**os.environ, "PYTHONPATH": str(build.resolve())},
            stdout=sys.stderr,
            check=True,
            preexec_fn=lambda: os.sched_setaffinity(0, SUPERNOVA_CPUS),
        )
    finally:
        output.unlink(missing_ok=True)
    r = json.loads(summary.read_text())
    floor = r["floor"]
    mb = 2**20
    return "\n".join(
        [
            f"Supernova run (examples/supernova_dark_noise.py): {r['seconds']:g} s of {r['rate_hz']:g} Hz dark noise "
            f"on {r['pmts']:,} PMTs, {r['workers']}; the floor per core is the draw floor of the run (measured on "
            f"{floor['sampled_shards']} of {r['shards']} shards, scaled by PEs) over {r['cores']} cores:",
            "",
            "| Run | PEs | Hits | Wall s | CPU s | Floor per core s | Run/floor | PEs/s | Peak RSS MB | File MB |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
            f"| supernova {r['seconds']:g} s | {r['pes']:,} | {r['hits']:,} | {r['wall_s']:.1f} | {r['cpu_s']:.1f} "
            f"| {floor['per_core_seconds']:.1f} | {floor['ratio']:.2f} | {r['pes'] / r['wall_s'] / 1e6:.2f} M "
            f"| {r['peak_rss_bytes'] / mb:.0f} | {r['file_bytes'] / mb:,.0f} |",
            "",
            f"- supernova run/floor per core <= {TARGET_SUPERNOVA_RATIO}: "
            f"{mark(floor['ratio'] <= TARGET_SUPERNOVA_RATIO)} ({floor['ratio']:.2f})",
        ]
    )


# --- long windows ---------------------------------------------------------------------------

TARGET_WINDOW_RATIO = 1.05
WINDOW_PES = 20_000
WINDOWS_S = (1.0, 20.0, 300.0)


def window_report(dz: Any, repeats: int) -> str:
    """One MultiPMT channel with the same dark-noise PEs (unsorted uniform times, as a
    detector simulation hands them over) spread over 1 s, 20 s and 300 s: one PMT of the
    supernova run over a block, and longer. The CPU time per PE of simulate_pe_arrays must
    not depend on how far apart the PEs lie; median of alternating runs."""
    print(f"long windows: {WINDOW_PES:,} PEs over {', '.join(f'{w:g}' for w in WINDOWS_S)} s", file=sys.stderr)
    camera = dz.MultiPMT(**wl.multipmt_config())
    unit = np.random.default_rng(THREAD_SEED).uniform(0.0, 1.0, WINDOW_PES)
    channels = np.zeros(WINDOW_PES, dtype=np.int32)
    runs: dict[float, list[float]] = {w: [] for w in WINDOWS_S}
    for r in range(repeats + 1):  # the first untimed
        for window in WINDOWS_S:
            times = unit * window
            gc.collect()
            start = time.thread_time()
            camera.simulate_pe_arrays(channels, times)
            if r:
                runs[window].append(time.thread_time() - start)
    per_pe = {w: statistics.median(v) / WINDOW_PES * 1e6 for w, v in runs.items()}
    base = per_pe[WINDOWS_S[0]]
    worst = max(per_pe[w] / base for w in WINDOWS_S[1:])
    return "\n".join(
        [
            f"Long windows: one MultiPMT channel, {WINDOW_PES:,} unsorted PEs, CPU time of simulate_pe_arrays "
            f"(median of {repeats}):",
            "",
            "| Window s | us per PE | against 1 s |",
            "|---:|---:|---:|",
            *(f"| {w:g} | {per_pe[w]:.3f} | {per_pe[w] / base:.2f} |" for w in WINDOWS_S),
            "",
            f"- longer windows cost per PE <= {TARGET_WINDOW_RATIO} times 1 s: "
            f"{mark(worst <= TARGET_WINDOW_RATIO)} ({worst:.2f})",
        ]
    )


# --- bulk I/O, fresh cameras and threads ----------------------------------------------------

TARGET_BULK_RATIO = 1.1
TARGET_TO_NUMPY_SHARE = 0.05
TARGET_FRESH_RATIO = 1.1
TARGET_THREAD_SPEEDUP = 1.8
THREAD_SHARDS = 8
THREAD_SEED = 2024


@dataclass
class Bulk:
    """Whole-job figures: medians of alternating runs, seconds per call."""

    pe_list_s: float  # W2, simulate_pe_list on a prebuilt PEListVector
    arrays_s: float  # W2, simulate_pe_arrays alone
    w2_numpy_s: float  # W2, to_numpy() of its records
    end_to_end_s: float  # W2, arrays in, structured array out
    w2_records: int
    w6_simulate_s: float
    w6_numpy_s: float
    w6_records: int
    fresh_s: float
    reused_s: float
    fresh_faults: float  # minor page faults per call
    reused_faults: float
    one_thread_s: float
    two_threads_s: float
    threads_agree: bool
    cpus: int
    busy_one: float  # CPU seconds of the process per wall second, 1 thread
    busy_two: float  # the same on 2 threads: how many CPUs the run actually got
    thread_load: tuple[float, float]
    repeats: int

    @property
    def bulk_ratio(self) -> float:
        return self.end_to_end_s / self.pe_list_s

    @property
    def w6_share(self) -> float:
        return self.w6_numpy_s / self.w6_simulate_s

    @property
    def w2_share(self) -> float:
        return self.w2_numpy_s / self.arrays_s

    @property
    def fresh_ratio(self) -> float:
        return self.fresh_s / self.reused_s

    @property
    def speedup(self) -> float:
        return self.one_thread_s / self.two_threads_s


def pe_arrays(workload: wl.Workload) -> tuple[np.ndarray, np.ndarray]:
    """The workload's PEs as a channel array and a time array, channel after channel."""
    channels = np.concatenate([np.full(len(t), ch, dtype=np.int64) for ch, t in workload.channels])
    return channels, np.concatenate([t for _, t in workload.channels])


def stamps(first: Callable[[], Any], then: Callable[[Any], Any] | None = None) -> tuple[float, float, Any]:
    """first(), then then(its result), with the collector off: the time of each and the last
    result (the first's result is dropped before returning)."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter()
        result = first()
        middle = time.perf_counter()
        if then is not None:
            result = then(result)
        end = time.perf_counter()
    finally:
        gc.enable()
    return middle - start, end - middle, result


def minor_faults() -> int:
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def bulk_w2(dz: Any, repeats: int) -> tuple[float, float, float, float, int]:
    """simulate_pe_list against simulate_pe_arrays + to_numpy() on W2, fresh cameras."""
    workload = wl.WORKLOADS["W2"]()
    print(f"bulk: {wl.describe(workload)} against simulate_pe_arrays + to_numpy()", file=sys.stderr, flush=True)
    pe_list = wl.pe_list_vector(dz, workload.channels)
    channels, times = pe_arrays(workload)
    runs: list[list[float]] = [[], [], []]
    records = 0
    for r in range(repeats + 1):  # the first of each untimed
        camera = wl.make_camera(dz, workload)
        listed, _, result = stamps(lambda c=camera: c.simulate_pe_list(pe_list))
        listed_records = len(result)
        camera = wl.make_camera(dz, workload)
        arrays, converted, result = stamps(
            lambda c=camera: c.simulate_pe_arrays(channels, times), lambda vector: vector.to_numpy()
        )
        records = len(result)
        del camera, result
        if records != listed_records:
            raise RuntimeError(f"W2: {records} records from arrays, {listed_records} from the PE list")
        if r:
            for run, value in zip(runs, (listed, arrays, converted), strict=True):
                run.append(value)
    listed, arrays, converted = (statistics.median(run) for run in runs)
    end_to_end = statistics.median(a + c for a, c in zip(runs[1], runs[2], strict=True))
    return listed, arrays, converted, end_to_end, records


def bulk_w6(dz: Any, repeats: int) -> tuple[float, float, int]:
    """W6's simulate and to_numpy() of its records, fresh cameras."""
    workload = wl.WORKLOADS["W6"]()
    print(f"bulk: {wl.describe(workload)} with to_numpy()", file=sys.stderr, flush=True)
    ((channel, times),) = workload.channels
    simulated, converted = [], []
    records = 0
    for r in range(repeats + 1):
        camera = wl.make_camera(dz, workload)
        sim, conv, result = stamps(lambda c=camera: c.simulate(times, channel), lambda vector: vector.to_numpy())
        records = len(result)
        del camera, result
        if r:
            simulated.append(sim)
            converted.append(conv)
    return statistics.median(simulated), statistics.median(converted), records


def bulk_fresh(dz: Any, repeats: int) -> tuple[float, float, float, float]:
    """W1 with a fresh camera per call (the previous one destroyed first) against one camera
    reused; time and minor page faults of the simulate call alone."""
    workload = wl.WORKLOADS["W1"]()
    print(f"bulk: {wl.describe(workload)}, fresh against reused camera", file=sys.stderr, flush=True)
    ((channel, times),) = workload.channels
    reused = wl.make_camera(dz, workload)
    fresh = None

    def call(camera: Any) -> tuple[float, int]:
        faults = minor_faults()
        seconds, _, records = stamps(lambda: camera.simulate(times, channel))
        faults = minor_faults() - faults
        del records
        return seconds, faults

    runs: dict[str, list[tuple[float, int]]] = {"fresh": [], "reused": []}
    for r in range(repeats + 1):
        fresh = None
        fresh = wl.make_camera(dz, workload)
        fresh_run = call(fresh)
        reused_run = call(reused)
        if r:
            runs["fresh"].append(fresh_run)
            runs["reused"].append(reused_run)

    def summary(key: str) -> tuple[float, float]:
        return statistics.median(s for s, _ in runs[key]), statistics.mean(f for _, f in runs[key])

    (fresh_s, fresh_faults), (reused_s, reused_faults) = summary("fresh"), summary("reused")
    return fresh_s, reused_s, fresh_faults, reused_faults


def bulk_threads(dz: Any, repeats: int) -> tuple[float, float, bool, int, tuple[float, float], float, float]:
    """W2 in THREAD_SHARDS shards through examples/sharding.py's run_threads (one camera per
    shard, to_numpy() records) on 1 and on 2 threads, in turn; on all CPUs of the driver."""
    sys.path.insert(0, str(ROOT / "examples"))
    import sharding

    workload = wl.WORKLOADS["W2"]()
    print(f"bulk: {wl.describe(workload)} in {THREAD_SHARDS} shards on 1 and 2 threads", file=sys.stderr, flush=True)
    shards = sharding.split_shards(*pe_arrays(workload), THREAD_SHARDS)

    def camera(seed: int) -> Any:
        config = {**workload.config, "trigger_kernel": dz.IntVector(workload.config["trigger_kernel"]), "seed": seed}
        return dz.FlashCam(**config, early_handling=dz.EarlyHandling.IGNORE)

    pinned = os.sched_getaffinity(0)
    os.sched_setaffinity(0, SUPERNOVA_CPUS)
    load_before = os.getloadavg()[0]
    out: dict[int, Any] = {}
    runs: dict[int, list[float]] = {1: [], 2: []}
    # On a shared machine the second thread only helps if a second CPU is free: the CPU
    # time that the process gets per wall second tells.
    busy: dict[int, list[float]] = {1: [], 2: []}
    agree = True
    try:
        for r in range(repeats + 1):
            for threads in (1, 2):
                cpu = time.process_time()
                seconds, _, out[threads] = stamps(
                    lambda n=threads: sharding.run_threads(camera, shards, n, THREAD_SEED)
                )
                cpu = time.process_time() - cpu
                if r:
                    runs[threads].append(seconds)
                    busy[threads].append(cpu / seconds)
            agree = agree and out[1].tobytes() == out[2].tobytes()
            out.clear()
    finally:
        os.sched_setaffinity(0, pinned)
    return (
        statistics.median(runs[1]),
        statistics.median(runs[2]),
        agree,
        len(SUPERNOVA_CPUS),
        (load_before, os.getloadavg()[0]),
        statistics.median(busy[1]),
        statistics.median(busy[2]),
    )


def run_bulk(dz: Any, repeats: int) -> Bulk:
    pe_list_s, arrays_s, w2_numpy_s, end_to_end_s, w2_records = bulk_w2(dz, repeats)
    w6_simulate_s, w6_numpy_s, w6_records = bulk_w6(dz, repeats)
    fresh_s, reused_s, fresh_faults, reused_faults = bulk_fresh(dz, repeats)
    one_thread_s, two_threads_s, agree, cpus, load, busy_one, busy_two = bulk_threads(dz, repeats)
    bulk = Bulk(
        pe_list_s,
        arrays_s,
        w2_numpy_s,
        end_to_end_s,
        w2_records,
        w6_simulate_s,
        w6_numpy_s,
        w6_records,
        fresh_s,
        reused_s,
        fresh_faults,
        reused_faults,
        one_thread_s,
        two_threads_s,
        agree,
        cpus,
        busy_one,
        busy_two,
        load,
        repeats,
    )
    print(
        f"  end to end {bulk.bulk_ratio:.2f}, to_numpy W6 {100 * bulk.w6_share:.1f} %, "
        f"fresh/reused {bulk.fresh_ratio:.2f}, 2 threads {bulk.speedup:.2f}",
        file=sys.stderr,
        flush=True,
    )
    return bulk


def bulk_lines(bulk: Bulk | None) -> list[str]:
    if bulk is None:
        return []
    b = bulk
    return [
        "",
        f"Whole jobs: medians of {b.repeats} alternating runs after an untimed one; fresh cameras except where "
        "reused; W2 and W6 on the timing CPU, the threads on all "
        f"{b.cpus} CPUs (load average {b.thread_load[0]:.2f} before and {b.thread_load[1]:.2f} after them):",
        "",
        "| Job | Records | ms | Against | ms | Ratio |",
        "|---|---:|---:|---|---:|---:|",
        f"| W2 arrays in, to_numpy() out | {b.w2_records:,} | {1e3 * b.end_to_end_s:.2f} "
        f"| simulate_pe_list (PEListVector) | {1e3 * b.pe_list_s:.2f} | {b.bulk_ratio:.2f} |",
        f"| W2 to_numpy() | {b.w2_records:,} | {1e3 * b.w2_numpy_s:.2f} "
        f"| simulate_pe_arrays | {1e3 * b.arrays_s:.2f} | {100 * b.w2_share:.2f} % |",
        f"| W6 to_numpy() | {b.w6_records:,} | {1e3 * b.w6_numpy_s:.2f} "
        f"| simulate | {1e3 * b.w6_simulate_s:.2f} | {100 * b.w6_share:.2f} % |",
        f"| W1 fresh camera ({b.fresh_faults:,.0f} minor faults per call) | | {1e3 * b.fresh_s:.2f} "
        f"| reused camera ({b.reused_faults:,.0f} minor faults per call) | {1e3 * b.reused_s:.2f} "
        f"| {b.fresh_ratio:.2f} |",
        f"| W2 in {THREAD_SHARDS} shards, 2 threads ({b.busy_two:.2f} CPUs busy) | {b.w2_records:,} "
        f"| {1e3 * b.two_threads_s:.2f} | 1 thread ({b.busy_one:.2f} CPUs busy) | {1e3 * b.one_thread_s:.2f} "
        f"| {b.speedup:.2f} x |",
    ]


def bulk_targets(bulk: Bulk | None) -> list[str]:
    if bulk is None:
        return []
    b = bulk
    return [
        f"- W2 arrays in and to_numpy() out / simulate_pe_list <= {TARGET_BULK_RATIO}: "
        f"{mark(b.bulk_ratio <= TARGET_BULK_RATIO)} ({b.bulk_ratio:.2f})",
        f"- to_numpy() <= {100 * TARGET_TO_NUMPY_SHARE:g} % of the simulation on W6: "
        f"{mark(b.w6_share <= TARGET_TO_NUMPY_SHARE)} ({100 * b.w6_share:.2f} %; W2 {100 * b.w2_share:.2f} %)",
        f"- W1 fresh camera / reused camera <= {TARGET_FRESH_RATIO}: {mark(b.fresh_ratio <= TARGET_FRESH_RATIO)} "
        f"({b.fresh_ratio:.2f}; {b.fresh_faults:,.0f} against {b.reused_faults:,.0f} minor faults per call)",
        f"- W2 throughput on 2 threads / 1 thread >= {TARGET_THREAD_SPEEDUP}: "
        f"{mark(b.speedup >= TARGET_THREAD_SPEEDUP and b.threads_agree)} ({b.speedup:.2f} on {b.cpus} CPUs, "
        f"of which 2 threads kept {b.busy_two:.2f} busy; records {'identical' if b.threads_agree else 'DIFFER'})",
    ]


# --- report ---------------------------------------------------------------------------------


def mark(ok: bool) -> str:
    return "ok" if ok else "MISSED"


def numba_cells(r: Result) -> str:
    """The numba columns of a table row (none when numba was skipped)."""
    if r.numba is None:
        return ""
    return f" {1e3 * r.numba.seconds:,.2f} | {r.numba.seconds / r.module_s:.2f} |"


def numba_lines(results: list[Result]) -> list[str]:
    """Record counts of the numba runs against the module's."""
    runs = [(r, n) for r in results if (n := r.numba) is not None]
    if not runs:
        return []
    lines = [
        "",
        f"Numba (bench/numba_reference.py, numba {numba_version()}): records per run, mean and "
        "standard deviation over its runs (one seed each), against the module's:",
        "",
    ]
    for r, n in runs:
        lines.append(
            f"- {r.name}: {n.records_mean:,.1f} +- {n.records_sd:.1f} over {len(n.runs)} run(s), "
            f"module {r.records:,} ({100 * n.count_deviation(r.records):.1f} % apart); "
            f"{n.seconds / r.floor_s:.2f} times the floor"
        )
    return lines


def numba_targets(results: list[Result]) -> list[str]:
    runs = [(r, n) for r in results if (n := r.numba) is not None]
    if not runs:
        return []
    lowest, lowest_numba = min(runs, key=lambda p: p[1].seconds / p[0].module_s)
    apart, apart_numba = max(runs, key=lambda p: p[1].count_deviation(p[0].records))
    agree = all(n.count_agrees(r.records) for r, n in runs)
    return [
        f"- module faster than numba on every workload: "
        f"{mark(all(n.seconds > r.module_s for r, n in runs))} "
        f"(lowest numba/module {lowest.name}, {lowest_numba.seconds / lowest.module_s:.2f})",
        f"- numba record counts match the module's (mean within {100 * NUMBA_COUNT_TOLERANCE:g} % or "
        f"{NUMBA_COUNT_DEVIATIONS:g} standard deviations of a run): {mark(agree)} "
        f"(furthest {apart.name}, {100 * apart_numba.count_deviation(apart.records):.1f} %)",
    ]


def report(results: list[Result], args: argparse.Namespace, load: tuple[float, float], bulk: Bulk | None = None) -> str:
    numba = any(r.numba is not None for r in results)
    lines = [
        "| Workload | PEs | Records (NumPy) | Module ms | Floor ms | Module/floor | PEs/s | Peak RSS MB "
        "| NumPy ms | NumPy/module |" + (" Numba ms | Numba/module |" if numba else ""),
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if numba else ""),
    ]
    for r in results:
        lines.append(
            f"| {r.name} | {r.pes:,} | {r.records:,} ({r.dense_records:,}) | {1e3 * r.module_s:.2f} "
            f"| {1e3 * r.floor_s:.2f} | {r.floor_ratio:.2f} | {r.pes / r.module_s / 1e6:.2f} M "
            f"| {r.peak_kib / 1024:.0f} | {1e3 * r.dense_s:,.1f} | {r.dense_ratio:,.1f} |" + numba_cells(r)
        )
    lines += [
        "",
        "Draws counted by the floor program (piecewise-linear, uniform, normal: ToT noise + "
        "ToT jitter + ADC noise) and their cost in this run:",
        "",
    ]
    for r in results:
        c = r.counts
        lines.append(
            f"- {r.name} ({r.title}): {c['piecewise_draws']:,} piecewise-linear, {c['uniform_draws']:,} uniform, "
            f"{c['tot_noise_draws']:,} + {c['tot_jitter_draws']:,} + {c['adc_noise_draws']:,} normal draws; "
            f"{r.piecewise_ns:.1f} ns per piecewise-linear draw, {r.normal_ns:.1f} ns per normal draw; "
            f"peak RSS {r.peak_kib / 1024:.1f} MB ({r.before_kib / 1024:.1f} MB before the call); "
            f"NumPy median of {r.dense_runs} run(s), {r.dense_s / r.floor_s:,.1f} times the floor"
        )
    lines += numba_lines(results)
    lines += bulk_lines(bulk)
    if args.smoke:
        return "\n".join(lines + ["", "Smoke run: one repeat, targets not evaluated."])
    lines += ["", "Targets:", ""]
    worst_floor = max(results, key=lambda r: r.floor_ratio)
    worst_dense = min(results, key=lambda r: r.dense_ratio)
    lines.append(
        f"- module/floor <= {TARGET_FLOOR_RATIO} on every workload: "
        f"{mark(worst_floor.floor_ratio <= TARGET_FLOOR_RATIO)} "
        f"(worst {worst_floor.name}, {worst_floor.floor_ratio:.2f})"
    )
    lines.append(
        f"- NumPy/module >= {TARGET_DENSE_RATIO:g} on every workload: "
        f"{mark(worst_dense.dense_ratio >= TARGET_DENSE_RATIO)} "
        f"(lowest {worst_dense.name}, {worst_dense.dense_ratio:.1f})"
    )
    lines += numba_targets(results)
    lines += bulk_targets(bulk)
    for r in results:
        if r.name == "W2":
            lines.append(
                f"- W2 peak memory <= PE list + records + 50 MB = {r.memory_budget_bytes / 2**20:.1f} MB: "
                f"{mark(r.peak_kib * 1024 <= r.memory_budget_bytes)} ({r.peak_kib / 1024:.1f} MB)"
            )
    lines += [
        "",
        f"Conditions: {platform.machine()}, {os.cpu_count()} CPUs, load average {load[0]:.2f} before and "
        f"{load[1]:.2f} after the run; timings on CPU {args.cpu}; Python {platform.python_version()}, "
        f"NumPy {np.__version__}; module and floor{' and numba' if numba else ''}: median of "
        f"{args.repeats} alternating runs; "
        f"MB = 2^20 bytes.",
    ]
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, required=True, help="build folder with the module and the floor program")
    parser.add_argument("--workloads", default=",".join(wl.WORKLOADS), help="comma-separated names")
    parser.add_argument("--repeats", type=int, default=15, help="module and floor runs per workload (median)")
    parser.add_argument("--dense-repeats", type=int, default=5, help="NumPy runs at most (0: skip NumPy)")
    parser.add_argument("--dense-budget", type=float, default=20.0, help="seconds after which NumPy stops repeating")
    parser.add_argument("--no-numba", dest="numba", action="store_false", help="skip the numba implementation")
    parser.add_argument(
        "--no-bulk",
        dest="bulk",
        action="store_false",
        help="skip the whole-job rows (arrays in and to_numpy() out, fresh cameras, threads)",
    )
    parser.add_argument("--output", type=Path, help="also write the report (Markdown) here")
    parser.add_argument("--smoke", action="store_true", help="one quick run of W1, no targets checked")
    parser.add_argument(
        "--supernova-seconds",
        type=float,
        default=1.0,
        help="window of the supernova dark-noise run on all CPUs (0: skip it; skipped with --smoke)",
    )
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        memory_child(args.memory_child, args.build)
        return 0
    if args.smoke:
        args.workloads, args.repeats, args.dense_repeats = "W1", 1, 1

    dz = import_module(args.build)
    # Timings on one CPU (the last one available), shared with the floor program.
    cpu = max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    args.cpu = cpu
    names = [n.strip() for n in args.workloads.split(",") if n.strip()]
    unknown = [n for n in names if n not in wl.WORKLOADS]
    if unknown:
        parser.error(f"unknown workloads {unknown}; known: {', '.join(wl.WORKLOADS)}")
    load_before = os.getloadavg()[0]
    warm_up(dz, args)
    results = [run_workload(dz, name, args) for name in names]
    bulk = run_bulk(dz, args.repeats) if args.bulk and not args.smoke else None
    text = report(results, args, (load_before, os.getloadavg()[0]), bulk)
    if "W2" in names and not args.smoke:
        text += "\n\n" + events_report(dz, args)
    if not args.smoke:
        text += "\n\n" + window_report(dz, args.repeats)
    if args.supernova_seconds > 0 and not args.smoke:
        text += "\n\n" + supernova_report(args.build, args.supernova_seconds)
    print(text)
    if args.output:
        args.output.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
