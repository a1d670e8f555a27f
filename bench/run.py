"""Benchmark driver: times the module on the workloads of bench/workloads.py against the
floor of its random draws, a dense NumPy/SciPy implementation and a sparse numba one; the
figures go to bench/report.py, which holds the targets and writes the report.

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
threads (deravirazev.parallel, on all CPUs).

Then one MultiPMT channel with the same PEs spread over 1 s, 20 s and 300 s: the CPU per PE
must not grow with the window (not in --smoke).

Then, on all CPUs, `deravirazev dark-noise` over `--supernova-seconds` (1 s: 19 million
PEs) of its 19,000-PMT run, against the draw floor of the run per core: the draws of a few
of its shards, rebuilt from its file, counted and timed by the floor program and scaled by
PEs (not in --smoke).
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from functools import partial
from pathlib import Path
from typing import Any

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import numpy as np  # noqa: E402

import report  # noqa: E402
import workloads as wl  # noqa: E402
from floor_program import Floor, write_inputs  # noqa: E402

# The CPUs the driver was started with, before it pins itself to one: the threads and the
# supernova run use them all.
ALL_CPUS = os.sched_getaffinity(0)


def import_module(build: Path) -> Any:
    sys.path.insert(0, str(build.resolve()))
    import deravirazev

    return deravirazev


@contextmanager
def workload_floor(workload: wl.Workload, build: Path) -> Iterator[Floor]:
    """The build's floor program on a workload's calls."""
    config, calls = write_inputs(
        build / "bench-inputs",
        workload.name,
        workload.camera,
        workload.mode,
        workload.config,
        workload.channels,
        workload.trigger_times,
        workload.readout_window,
    )
    with Floor(build / "deravirazev_floor", config, calls) as floor:
        yield floor


# --- memory ---------------------------------------------------------------------------------


def status_kib(field: str) -> int:
    """A memory figure of this process from /proc/self/status, KiB; an error, never a
    guess, when the file lacks it."""
    for line in Path("/proc/self/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name == field:
            number, unit = (value.split() + ["", ""])[:2]
            if not number.isdigit() or unit != "kB":
                raise RuntimeError(f"cannot read {field} from /proc/self/status: {line!r}")
            return int(number)
    raise RuntimeError(f"no {field} in /proc/self/status")


def memory_child(name: str, build: Path) -> None:
    """Runs one workload once in this fresh interpreter; prints its memory figures."""
    dz = import_module(build)
    workload = wl.WORKLOADS[name]()
    call: Callable[[Any], Any]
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
    figures: dict[str, int] = json.loads(result.stdout.strip().splitlines()[-1])
    return figures


# --- one workload ---------------------------------------------------------------------------


def time_module(
    dz: Any, workload: wl.Workload, floor: Floor, repeats: int, between: Sequence[Callable[[], None]] = ()
) -> tuple[list[float], list[float], list[float], int]:
    """Module, floor and project-draw floor runs in turn; `between` are further timed runs
    made after each floor run, so that they see the same machine load too."""
    call = wl.prepared_call(dz, workload)
    # One untimed run of each first: the process's first call pays for growing the heap.
    call(wl.make_camera(dz, workload))
    floor.time()
    module_runs, floor_runs, project_runs = [], [], []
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
        project_runs.append(floor.time("project"))
        for run in between:
            run()
    return module_runs, floor_runs, project_runs, records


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
        self.figures = report.NumbaFigures()

    def __call__(self) -> None:
        gc.collect()
        gc.disable()
        start = time.perf_counter()
        records = self.simulate(1000 + len(self.figures.runs))
        self.figures.runs.append(time.perf_counter() - start)
        gc.enable()
        self.figures.records.append(records)


def numba_version() -> str:
    import numba  # type: ignore[import-untyped]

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


def run_workload(dz: Any, name: str, args: argparse.Namespace) -> report.Result:
    workload = wl.WORKLOADS[name]()
    print(f"{wl.describe(workload)}", file=sys.stderr, flush=True)
    numba = NumbaRuns(workload) if args.numba else None
    with workload_floor(workload, args.build) as floor:
        module_runs, floor_runs, project_runs, records = time_module(
            dz, workload, floor, args.repeats, [numba] if numba else []
        )
        piecewise = statistics.median(floor.time("piecewise") for _ in range(3))
        normal = statistics.median(floor.time("normal") for _ in range(3))
    counts = floor.counts
    normals = counts["tot_noise_draws"] + counts["tot_jitter_draws"] + counts["adc_noise_draws"]
    memory = measure_memory(name, args.build)
    if args.dense_repeats > 0:
        dense_runs, dense_records = time_dense(workload, args.dense_repeats, args.dense_budget)
    else:
        dense_runs, dense_records = [float("nan")], -1
    result = report.Result(
        name=name,
        title=workload.title,
        pes=workload.pes,
        records=records,
        dense_records=dense_records,
        module_s=statistics.median(module_runs),
        floor_s=statistics.median(floor_runs),
        project_floor_s=statistics.median(project_runs),
        piecewise_ns=1e9 * piecewise / max(counts["piecewise_draws"], 1),
        normal_ns=1e9 * normal / max(normals, 1),
        counts=counts,
        peak_kib=memory["peak_kib"],
        before_kib=memory["before_kib"],
        pe_list_bytes=memory["pe_list_bytes"],
        records_bytes=memory["records_bytes"],
        dense_s=statistics.median(dense_runs),
        dense_runs=len(dense_runs),
        module_runs=module_runs,
        numba=numba.figures if numba else None,
    )
    print(
        f"  module {1e3 * result.module_s:.2f} ms, floor {1e3 * result.floor_s:.2f} ms, "
        f"NumPy {1e3 * result.dense_s:.1f} ms" + (f", numba {1e3 * numba.figures.seconds:.2f} ms" if numba else ""),
        file=sys.stderr,
        flush=True,
    )
    return result


# --- the camera as a whole -------------------------------------------------------------------

# W2's pixels on a hexagonal grid, this many to a row: the 40 bright channels lie in one row.
EVENTS_ROW = 42


def measure_events(dz: Any, args: argparse.Namespace) -> report.Events:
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

    with workload_floor(workload, args.build) as floor:
        normals = floor.counts["adc_noise_draws"]
        normal_ns = 1e9 * statistics.median(floor.time("normal") for _ in range(3)) / max(normals, 1)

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
    print(f"  events {1e3 * events_s:.2f} ms, simulate_pe_list {1e3 * pe_list_s:.2f} ms", file=sys.stderr, flush=True)
    return report.Events(
        pes=workload.pes,
        row=EVENTS_ROW,
        pixel_clip=trigger.pixel_clip,
        threshold=trigger.threshold,
        triggers=len(triggers),
        records=len(records),
        filled=filled,
        normal_ns=normal_ns,
        pe_list_s=pe_list_s,
        events_s=events_s,
        repeats=args.repeats,
    )


# --- long windows ---------------------------------------------------------------------------

WINDOW_PES = 20_000
WINDOWS_S = (1.0, 20.0, 300.0)


def measure_windows(dz: Any, repeats: int) -> report.Windows:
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
    return report.Windows(WINDOW_PES, per_pe, repeats)


# --- the sources -------------------------------------------------------------------------------

SOURCE_CHANNELS = 1000
SOURCE_RATE = 1e8  # Hz per channel: 10^7 PEs per call
SOURCE_DURATION = 1e-4  # s
MODULES = 100  # multi-PMT modules of 31 PMTs
MODULE_DURATION = 1.0  # s: 16 million singles at 5.2 kHz per PMT, 130,000 decays


def measure_sources(dz: Any, repeats: int) -> report.Sources:
    """PEs out per CPU second of each source: poisson over 1,000 channels at 100 MHz (PEs
    written), afterpulses of the reference components on its output (PEs in), channel_spread
    of 10^6 channels (channels written), correlated_decays of 100 multi-PMT modules over 1 s
    (hits written), and coincidences.find on their background with the singles (hits in: as
    the sources give them, sorted by channel then time; sorted by time; shuffled)."""
    sources = dz.sources
    rates = np.full(SOURCE_CHANNELS, SOURCE_RATE)
    channels, times = sources.poisson(rates, SOURCE_DURATION, seed=1)
    components = sources.reference_afterpulses()
    decay_channels, _ = sources.correlated_decays(MODULES, MODULE_DURATION, seed=1)
    module_channels, module_times = sources.module_background(MODULES, MODULE_DURATION, seed=1)
    by_time = np.lexsort((module_channels, module_times))
    time_channels, time_times = module_channels[by_time], module_times[by_time]
    shuffled = np.random.default_rng(THREAD_SEED).permutation(len(module_channels))
    shuffled_channels, shuffled_times = module_channels[shuffled], module_times[shuffled]
    del by_time, shuffled
    calls: list[tuple[str, int, Callable[[int], Any]]] = [
        (
            f"poisson, {SOURCE_CHANNELS:,} channels at {SOURCE_RATE / 1e6:g} MHz for {SOURCE_DURATION * 1e6:g} us",
            len(times),
            lambda seed: sources.poisson(rates, SOURCE_DURATION, seed=seed),
        ),
        (
            "afterpulses, reference components, per input PE",
            len(times),
            lambda seed: sources.afterpulses(channels, times, seed=seed, components=components),
        ),
        (
            "channel_spread, gains and delays, per channel",
            1_000_000,
            lambda seed: sources.channel_spread(1_000_000, seed=seed, gain_sigma=0.1, delay_sigma=1e-9),
        ),
        (
            f"correlated_decays, {MODULES} modules of 31 PMTs for {MODULE_DURATION:g} s, per hit",
            len(decay_channels),
            lambda seed: sources.correlated_decays(MODULES, MODULE_DURATION, seed=seed),
        ),
        (
            "coincidences.find, 20 ns, on the modules' singles (5.2 kHz) and decays, per hit",
            len(module_channels),
            lambda seed: dz.coincidences.find(module_times, module_channels, 31, 20e-9),
        ),
        (
            "coincidences.find, the same hits sorted by time, per hit",
            len(module_channels),
            lambda seed: dz.coincidences.find(time_times, time_channels, 31, 20e-9),
        ),
        (
            "coincidences.find, the same hits shuffled, per hit",
            len(module_channels),
            lambda seed: dz.coincidences.find(shuffled_times, shuffled_channels, 31, 20e-9),
        ),
    ]
    rows = []
    for what, pes, call in calls:
        print(f"sources: {what}", file=sys.stderr, flush=True)
        runs = []
        for r in range(repeats + 1):  # the first untimed
            gc.collect()
            start = time.thread_time()
            call(r)
            if r:
                runs.append(time.thread_time() - start)
        rows.append((what, pes, statistics.median(runs)))
    return report.Sources(rows, repeats)


EFFECTS_PIXELS = 1764
EFFECTS_RATE = 0.2e9  # Hz of night-sky background per pixel
EFFECTS_DURATION = 20e-6  # s
EFFECTS_GAIN_SIGMA = 0.1


class StepClock:
    """Called after each step of a run: adds the CPU time since the previous call to the
    step's list in `steps`."""

    def __init__(self, steps: dict[str, list[float]]) -> None:
        self.steps = steps
        self.last = time.thread_time()

    def __call__(self, step: str) -> None:
        now = time.thread_time()
        self.steps.setdefault(step, []).append(now - self.last)
        self.last = now


def measure_effects(dz: Any, repeats: int) -> report.Effects:
    """A 1764-pixel FlashCam camera with 20 us of 0.2 GHz background per pixel, drawn by
    sources.poisson and read by simulate_pe_arrays, with the reference afterpulses and a 10 %
    gain spread (sources.afterpulses, sources.channel_spread, the weights) against the same
    without them: CPU time of every step, the sources included."""
    sources = dz.sources
    rates = np.full(EFFECTS_PIXELS, EFFECTS_RATE)
    components = sources.reference_afterpulses()
    # The background starts a little after 0, so that no prepulse lands before the first sample.
    start, camera = wl.STREAM_START, wl.make_flashcam(dz, wl.flashcam_config(EFFECTS_RATE))

    def plain(seed: int, clock: Callable[[str], None]) -> tuple[int, int]:
        channels, times = sources.poisson(rates, EFFECTS_DURATION, seed=seed, start=start)
        clock("poisson")
        records = camera.simulate_pe_arrays(channels, times)
        clock("camera")
        return len(times), len(records)

    def effects(seed: int, clock: Callable[[str], None]) -> tuple[int, int]:
        channels, times = sources.poisson(rates, EFFECTS_DURATION, seed=seed, start=start)
        clock("poisson")
        channels, times, weights = sources.afterpulses(channels, times, seed=seed + 1, components=components)
        clock("afterpulses")
        gains, _ = sources.channel_spread(EFFECTS_PIXELS, seed=seed + 2, gain_sigma=EFFECTS_GAIN_SIGMA)
        weights *= gains[channels]
        clock("gain spread")
        records = camera.simulate_pe_arrays(channels, times, weights)
        clock("camera")
        return len(times), len(records)

    runs: dict[str, dict[str, list[float]]] = {}
    counts: dict[str, tuple[int, int]] = {}
    for name, call in (("without effects", plain), ("afterpulses + gain spread", effects)):
        print(f"effects: {name}", file=sys.stderr, flush=True)
        steps = runs[name] = {}
        for r in range(repeats + 1):  # the first untimed
            gc.collect()
            counts[name] = call(r, StepClock(steps if r else {}))
    return report.Effects(
        pixels=EFFECTS_PIXELS,
        rate_hz=EFFECTS_RATE,
        duration_s=EFFECTS_DURATION,
        gain_sigma=EFFECTS_GAIN_SIGMA,
        rows=[
            (name, *counts[name], {step: statistics.median(t) for step, t in steps.items()})
            for name, steps in runs.items()
        ],
        repeats=repeats,
    )


# --- bulk I/O, fresh cameras and threads ----------------------------------------------------

THREAD_SHARDS = 8
THREAD_SEED = 2024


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


def to_numpy(records: Any) -> Any:
    return records.to_numpy()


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
        listed, _, result = stamps(partial(camera.simulate_pe_list, pe_list))
        listed_records = len(result)
        camera = wl.make_camera(dz, workload)
        arrays, converted, result = stamps(partial(camera.simulate_pe_arrays, channels, times), to_numpy)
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
        sim, conv, result = stamps(partial(camera.simulate, times, channel), to_numpy)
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
    """W2 in THREAD_SHARDS shards through deravirazev.parallel's run_threads (one camera per
    shard, to_numpy() records) on 1 and on 2 threads, in turn; on all CPUs of the driver."""
    from deravirazev import parallel as sharding

    workload = wl.WORKLOADS["W2"]()
    print(f"bulk: {wl.describe(workload)} in {THREAD_SHARDS} shards on 1 and 2 threads", file=sys.stderr, flush=True)
    shards = sharding.split_shards(*pe_arrays(workload), THREAD_SHARDS)

    def camera(seed: int) -> Any:
        config = {**workload.config, "trigger_kernel": dz.IntVector(workload.config["trigger_kernel"]), "seed": seed}
        return dz.FlashCam(**config, early_handling=dz.EarlyHandling.IGNORE)

    pinned = os.sched_getaffinity(0)
    os.sched_setaffinity(0, ALL_CPUS)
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
                seconds, _, out[threads] = stamps(partial(sharding.run_threads, camera, shards, threads, THREAD_SEED))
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
        len(ALL_CPUS),
        (load_before, os.getloadavg()[0]),
        statistics.median(busy[1]),
        statistics.median(busy[2]),
    )


def run_bulk(dz: Any, repeats: int) -> report.Bulk:
    pe_list_s, arrays_s, w2_numpy_s, end_to_end_s, w2_records = bulk_w2(dz, repeats)
    w6_simulate_s, w6_numpy_s, w6_records = bulk_w6(dz, repeats)
    fresh_s, reused_s, fresh_faults, reused_faults = bulk_fresh(dz, repeats)
    one_thread_s, two_threads_s, agree, cpus, load, busy_one, busy_two = bulk_threads(dz, repeats)
    bulk = report.Bulk(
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
        THREAD_SHARDS,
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


# --- the supernova run ----------------------------------------------------------------------


# Shards of the run whose draws the floor program counts and times, spread over the run.
FLOOR_SHARDS = 4


def run_supernova(build: Path, seconds: float, background: str = "dark") -> tuple[dict[str, Any], dict[str, Any]]:
    """`deravirazev dark-noise --background B` over `seconds` of its 19,000-PMT run on all
    CPUs, in a process of its own, then the draw floor of the run (dark_noise_floor): the
    summary that the run wrote and the floor's figures."""
    folder = build / "bench-inputs"
    folder.mkdir(parents=True, exist_ok=True)
    output, summary = folder / f"supernova-{background}.h5", folder / f"supernova-{background}.json"
    print(f"supernova run, {seconds:g} s, background {background}", file=sys.stderr, flush=True)
    try:
        subprocess.run(
            [
                sys.executable,
                "-m",
                "deravirazev",
                "dark-noise",
                f"--seconds={seconds}",
                f"--background={background}",
                f"--output={output}",
                "--overwrite",
                "--no-progress",
                f"--json={summary}",
            ],
            env={**os.environ, "PYTHONPATH": str(build.resolve())},
            stdout=sys.stderr,
            check=True,
            preexec_fn=lambda: os.sched_setaffinity(0, ALL_CPUS),
        )
        floor = dark_noise_floor(build / "deravirazev_floor", output, FLOOR_SHARDS)
    finally:
        output.unlink(missing_ok=True)
    figures: dict[str, Any] = json.loads(summary.read_text())
    figures["background"] = background
    return figures, floor


def dark_noise_floor(program: Path, path: Path, samples: int, repeats: int = 3) -> dict[str, Any]:
    """The draws of `samples` shards of the dark-noise run in `path`, spread over the run and
    rebuilt from what the file holds (its parameters, camera settings and files), counted
    exactly by the floor program, and the seconds they take (median of `repeats` replays
    each). The report scales them to the run by its PEs over theirs."""
    from deravirazev import dark_noise, io

    stored = io.read(path, records=False)
    attrs = stored.attrs
    counts: dict[str, int] = {}
    seconds = 0.0
    with tempfile.TemporaryDirectory(prefix="dark-noise-floor-") as scratch:
        folder = Path(scratch)
        opts = dark_noise.RunOptions(
            seconds=float(attrs["seconds"]),
            pmts=int(attrs["pmts"]),
            rate_hz=float(attrs["rate_hz"]),
            block_seconds=float(attrs["block_seconds"]),
            seed=int(attrs["seed"]),
            background=str(attrs.get("background", "dark")),
            camera=stored.camera_settings(folder / "files"),
        )
        picks = sorted({round(x) for x in np.linspace(0, opts.shards - 1, min(samples, opts.shards))})
        for k in picks:
            task = opts.task(k)
            config, calls = write_inputs(
                folder,
                f"shard{k}",
                "multipmt",
                "pe_list",
                {"seed": task.camera_seed, **task.camera},
                dark_noise.module_pes(task),
            )
            with Floor(program, config, calls) as floor:
                for key, value in floor.counts.items():
                    counts[key] = counts.get(key, 0) + value
                seconds += statistics.median(floor.time() for _ in range(repeats))
    return {
        "sampled_shards": len(picks),
        "sampled_pes": counts.get("pes", 0),
        "sampled_seconds": seconds,
        "counts": counts,
    }


# --- driver ---------------------------------------------------------------------------------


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
    parser.add_argument(
        "--k40-seconds",
        type=float,
        default=0.25,
        help="window of the same run with --background k40 (singles and K40 decays, with coincidences) "
        "(0: skip it; skipped with --smoke)",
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
    names = [n.strip() for n in args.workloads.split(",") if n.strip()]
    unknown = [n for n in names if n not in wl.WORKLOADS]
    if unknown:
        parser.error(f"unknown workloads {unknown}; known: {', '.join(wl.WORKLOADS)}")
    load_before = os.getloadavg()[0]
    warm_up(dz, args)
    results = [run_workload(dz, name, args) for name in names]
    bulk = run_bulk(dz, args.repeats) if args.bulk and not args.smoke else None
    text = report.workloads_report(
        results,
        smoke=args.smoke,
        cpu=cpu,
        repeats=args.repeats,
        load=(load_before, os.getloadavg()[0]),
        bulk=bulk,
        numba_version=numba_version() if args.numba else "",
    )
    if "W2" in names and not args.smoke:
        text += "\n\n" + report.events_report(measure_events(dz, args))
    if not args.smoke:
        text += "\n\n" + report.windows_report(measure_windows(dz, args.repeats))
    text += "\n\n" + report.sources_report(measure_sources(dz, 1 if args.smoke else min(args.repeats, 5)))
    text += "\n\n" + report.effects_report(measure_effects(dz, 1 if args.smoke else min(args.repeats, 5)))
    if not args.smoke:
        runs = [(args.supernova_seconds, "dark"), (args.k40_seconds, "k40")]
        rows = [run_supernova(args.build, seconds, background) for seconds, background in runs if seconds > 0]
        if rows:
            text += "\n\n" + report.supernova_report(rows)
    print(text)
    if args.output:
        args.output.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
