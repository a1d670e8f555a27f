"""The benchmark report: the figures that bench/run.py measures, the targets they are held
to (one table, TARGETS) and the Markdown that shows both."""

from __future__ import annotations

import os
import platform
import statistics
from dataclasses import dataclass, field
from typing import Any

import numpy as np

MB = 2**20


# --- targets ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Target:
    """A figure the module must reach: at most `limit`, or at least it. The statement is
    how the report puts it, with {limit}, {percent} (100 x limit) and {spread} filled in."""

    statement: str
    limit: float
    at_least: bool = False
    spread: float = 0.0

    def met(self, value: float) -> bool:
        return value >= self.limit if self.at_least else value <= self.limit

    def line(self, value: float, detail: str, met: bool | None = None) -> str:
        """The report's line: the statement, ok or MISSED (from `value`, unless `met` says
        otherwise) and the detail."""
        text = self.statement.format(limit=self.limit, percent=100 * self.limit, spread=self.spread)
        return f"- {text}: {mark(self.met(value) if met is None else met)} ({detail})"


TARGETS: dict[str, Target] = {
    # per workload
    "floor": Target("module/floor <= {limit:g} on every workload", 0.6),
    "dense": Target("NumPy/module >= {limit:g} on every workload", 7.0, at_least=True),
    # the lowest numba/module ratio
    "numba_speed": Target("numba/module >= {limit:g} on every workload", 2.0, at_least=True),
    # Numba draws other random numbers: its mean count over its runs must lie within
    # `limit` of the module's count, or within `spread` standard deviations of one run.
    "numba_counts": Target(
        "numba record counts match the module's (mean within {percent:g} % or {spread:g} standard deviations of a run)",
        0.05,
        spread=3.0,
    ),
    # MB above the PE list and the records
    "memory": Target("W2 peak memory <= PE list + records + {limit:g} MB", 50.0),
    # whole jobs
    "bulk": Target("W2 arrays in and to_numpy() out / simulate_pe_list <= {limit:g}", 1.1),
    "to_numpy": Target("to_numpy() <= {percent:g} % of the simulation on W6", 0.05),
    "fresh": Target("W1 fresh camera / reused camera <= {limit:g}", 1.1),
    "threads": Target("W2 throughput on 2 threads / 1 thread >= {limit:g}", 1.8, at_least=True),
    # the camera as a whole, long windows, the supernova run
    "events": Target("simulate_events <= {limit:g} x (simulate_pe_list + readout draws) on W2", 1.3),
    "windows": Target("longer windows cost per PE <= {limit:g} times 1 s", 1.05),
    "poisson": Target("sources.poisson >= {limit:g} M PEs/s on one core", 50.0, at_least=True),
    "supernova": Target("supernova run/floor per core <= {limit:g}", 0.6),
}


def mark(ok: bool) -> str:
    return "ok" if ok else "MISSED"


# --- figures ----------------------------------------------------------------------------------


@dataclass
class NumbaFigures:
    """bench/numba_reference.py on one workload: seconds and records of each timed run."""

    runs: list[float] = field(default_factory=list)
    records: list[int] = field(default_factory=list)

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
        target = TARGETS["numba_counts"]
        difference = abs(self.records_mean - module_records)
        return difference <= target.limit * module_records or difference <= target.spread * self.records_sd


@dataclass
class Result:
    name: str
    title: str
    pes: int
    records: int
    dense_records: int
    module_s: float
    floor_s: float
    project_floor_s: float
    piecewise_ns: float
    normal_ns: float
    counts: dict[str, int]
    peak_kib: int
    before_kib: int
    pe_list_bytes: int
    records_bytes: int
    dense_s: float
    dense_runs: int
    module_runs: list[float]
    numba: NumbaFigures | None = None

    @property
    def floor_ratio(self) -> float:
        return self.module_s / self.floor_s

    @property
    def project_ratio(self) -> float:
        return self.module_s / self.project_floor_s

    @property
    def dense_ratio(self) -> float:
        return self.dense_s / self.module_s

    @property
    def memory_budget_bytes(self) -> float:
        return self.pe_list_bytes + self.records_bytes + TARGETS["memory"].limit * MB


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
    shards: int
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


@dataclass
class Events:
    """FlashCam.simulate_events on W2's PEs against simulate_pe_list plus the readout's draws."""

    pes: int
    row: int  # pixels to a row of the hexagonal layout
    pixel_clip: float
    threshold: float
    triggers: int
    records: int
    filled: int  # filled readout samples, at most
    normal_ns: float  # the floor program's cost per normal draw
    pe_list_s: float
    events_s: float
    repeats: int

    @property
    def readout_s(self) -> float:
        return 1e-9 * self.normal_ns * self.filled

    @property
    def ratio(self) -> float:
        return self.events_s / (self.pe_list_s + self.readout_s)


@dataclass
class Windows:
    """CPU time per PE of one MultiPMT channel with the same PEs spread over longer windows."""

    pes: int
    us_per_pe: dict[float, float]  # window in s -> us per PE
    repeats: int

    @property
    def worst(self) -> float:
        base = next(iter(self.us_per_pe.values()))
        return max(v / base for v in list(self.us_per_pe.values())[1:])


@dataclass
class Sources:
    """PEs per second of each source on one core: (what, PEs out per call, CPU seconds per call)."""

    rows: list[tuple[str, int, float]]
    repeats: int

    @property
    def poisson_mpes(self) -> float:
        return self.rows[0][1] / self.rows[0][2] / 1e6


@dataclass
class Effects:
    """A camera's background with and without PMT effects: per run (name, PEs into the camera,
    records, median CPU seconds per step)."""

    pixels: int
    rate_hz: float
    duration_s: float
    gain_sigma: float
    rows: list[tuple[str, int, int, dict[str, float]]]
    repeats: int


# --- text ---------------------------------------------------------------------------------------


def numba_cells(r: Result) -> str:
    """The numba columns of a table row (none when numba was skipped)."""
    if r.numba is None:
        return ""
    return f" {1e3 * r.numba.seconds:,.2f} | {r.numba.seconds / r.module_s:.2f} |"


def numba_lines(results: list[Result], version: str) -> list[str]:
    """Record counts of the numba runs against the module's."""
    runs = [(r, n) for r in results if (n := r.numba) is not None]
    if not runs:
        return []
    lines = [
        "",
        f"Numba (bench/numba_reference.py, numba {version}): records per run, mean and "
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
    slowest_ratio = lowest_numba.seconds / lowest.module_s
    return [
        TARGETS["numba_speed"].line(
            slowest_ratio,
            f"lowest numba/module {lowest.name}, {slowest_ratio:.2f}",
            met=all(n.seconds >= TARGETS["numba_speed"].limit * r.module_s for r, n in runs),
        ),
        TARGETS["numba_counts"].line(
            apart_numba.count_deviation(apart.records),
            f"furthest {apart.name}, {100 * apart_numba.count_deviation(apart.records):.1f} %",
            met=all(n.count_agrees(r.records) for r, n in runs),
        ),
    ]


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
        f"| W2 in {b.shards} shards, 2 threads ({b.busy_two:.2f} CPUs busy) | {b.w2_records:,} "
        f"| {1e3 * b.two_threads_s:.2f} | 1 thread ({b.busy_one:.2f} CPUs busy) | {1e3 * b.one_thread_s:.2f} "
        f"| {b.speedup:.2f} x |",
    ]


def bulk_targets(bulk: Bulk | None) -> list[str]:
    if bulk is None:
        return []
    b = bulk
    return [
        TARGETS["bulk"].line(b.bulk_ratio, f"{b.bulk_ratio:.2f}"),
        TARGETS["to_numpy"].line(b.w6_share, f"{100 * b.w6_share:.2f} %; W2 {100 * b.w2_share:.2f} %"),
        TARGETS["fresh"].line(
            b.fresh_ratio,
            f"{b.fresh_ratio:.2f}; {b.fresh_faults:,.0f} against {b.reused_faults:,.0f} minor faults per call",
        ),
        TARGETS["threads"].line(
            b.speedup,
            f"{b.speedup:.2f} on {b.cpus} CPUs, of which 2 threads kept {b.busy_two:.2f} busy; records "
            f"{'identical' if b.threads_agree else 'DIFFER'}",
            met=TARGETS["threads"].met(b.speedup) and b.threads_agree,
        ),
    ]


def workloads_report(
    results: list[Result],
    *,
    smoke: bool,
    cpu: int,
    repeats: int,
    load: tuple[float, float],
    bulk: Bulk | None = None,
    numba_version: str = "",
) -> str:
    """The table of workloads, the draws behind the floor, numba's counts, the whole jobs
    and (unless a smoke run) the targets and the conditions of the run."""
    numba = any(r.numba is not None for r in results)
    lines = [
        "| Workload | PEs | Records (NumPy) | Module ms | Floor ms | Module/floor | Own floor ms | Module/own "
        "| PEs/s | Peak RSS MB | NumPy ms | NumPy/module |" + (" Numba ms | Numba/module |" if numba else ""),
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if numba else ""),
    ]
    for r in results:
        lines.append(
            f"| {r.name} | {r.pes:,} | {r.records:,} ({r.dense_records:,}) | {1e3 * r.module_s:.2f} "
            f"| {1e3 * r.floor_s:.2f} | {r.floor_ratio:.2f} | {1e3 * r.project_floor_s:.2f} | {r.project_ratio:.2f} "
            f"| {r.pes / r.module_s / 1e6:.2f} M "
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
            f"NumPy median of {r.dense_runs} run(s), {r.dense_s / r.floor_s:,.1f} times the floor; "
            f"the module's time is {100 / r.project_ratio:.0f} % draws (its own floor) and "
            f"{100 - 100 / r.project_ratio:.0f} % the rest (physics and bookkeeping)"
        )
    lines += numba_lines(results, numba_version)
    lines += bulk_lines(bulk)
    if smoke:
        return "\n".join(lines + ["", "Smoke run: one repeat, targets not evaluated."])
    lines += ["", "Targets:", ""]
    worst_floor = max(results, key=lambda r: r.floor_ratio)
    worst_dense = min(results, key=lambda r: r.dense_ratio)
    lines.append(
        TARGETS["floor"].line(worst_floor.floor_ratio, f"worst {worst_floor.name}, {worst_floor.floor_ratio:.2f}")
    )
    lines.append(
        TARGETS["dense"].line(worst_dense.dense_ratio, f"lowest {worst_dense.name}, {worst_dense.dense_ratio:.1f}")
    )
    lines += numba_targets(results)
    lines += bulk_targets(bulk)
    for r in results:
        if r.name == "W2":
            above = (r.peak_kib * 1024 - r.pe_list_bytes - r.records_bytes) / MB
            lines.append(
                TARGETS["memory"].line(above, f"{r.peak_kib / 1024:.1f} MB against {r.memory_budget_bytes / MB:.1f} MB")
            )
    lines += [
        "",
        f"Conditions: {platform.machine()}, {os.cpu_count()} CPUs, load average {load[0]:.2f} before and "
        f"{load[1]:.2f} after the run; timings on CPU {cpu}; Python {platform.python_version()}, "
        f"NumPy {np.__version__}; module and floor{' and numba' if numba else ''}: median of "
        f"{repeats} alternating runs; "
        f"MB = 2^20 bytes.",
    ]
    return "\n".join(lines)


def events_report(e: Events) -> str:
    return "\n".join(
        [
            f"Camera events: W2's {e.pes:,} PEs through simulate_events with a patch-sum trigger (neighbour "
            f"patches of a hexagonal layout, {e.row} pixels to a row; pixel_clip {e.pixel_clip:.1f} LSB, "
            f"threshold {e.threshold:.1f} LSB), against simulate_pe_list on the same PEs plus the normal draws "
            f"of the filled readout samples (at most {e.filled:,}, counted in a noise-free twin) at "
            f"{e.normal_ns:.1f} ns each; medians of {e.repeats} alternating runs:",
            "",
            "| Run | Camera triggers | Records | simulate_pe_list ms | Readout draws ms | simulate_events ms | Ratio |",
            "|---|---:|---:|---:|---:|---:|---:|",
            f"| W2 events | {e.triggers} | {e.records:,} | {1e3 * e.pe_list_s:.2f} | {1e3 * e.readout_s:.2f} "
            f"| {1e3 * e.events_s:.2f} | {e.ratio:.2f} |",
            "",
            TARGETS["events"].line(e.ratio, f"{e.ratio:.2f}"),
        ]
    )


def windows_report(w: Windows) -> str:
    base = next(iter(w.us_per_pe.values()))
    return "\n".join(
        [
            f"Long windows: one MultiPMT channel, {w.pes:,} unsorted PEs, CPU time of simulate_pe_arrays "
            f"(median of {w.repeats}):",
            "",
            "| Window s | us per PE | against 1 s |",
            "|---:|---:|---:|",
            *(f"| {window:g} | {us:.3f} | {us / base:.2f} |" for window, us in w.us_per_pe.items()),
            "",
            TARGETS["windows"].line(w.worst, f"{w.worst:.2f}"),
        ]
    )


def sources_report(s: Sources) -> str:
    return "\n".join(
        [
            f"Sources: deravirazev.sources on one core, CPU time per call (median of {s.repeats}):",
            "",
            "| Source | PEs per call | ms per call | M PEs/s |",
            "|---|---:|---:|---:|",
            *(f"| {what} | {pes:,} | {1e3 * t:.1f} | {pes / t / 1e6:.1f} |" for what, pes, t in s.rows),
            "",
            TARGETS["poisson"].line(s.poisson_mpes, f"{s.poisson_mpes:.1f}"),
        ]
    )


def effects_report(e: Effects) -> str:
    steps = list(dict.fromkeys(step for *_, times in reversed(e.rows) for step in times))  # the steps in order
    base = sum(e.rows[0][3].values())

    def row(name: str, pes: int, records: int, times: dict[str, float]) -> str:
        cells = " | ".join(f"{1e3 * times[s]:.1f}" if s in times else "-" for s in steps)
        total = sum(times.values())
        return f"| {name} | {pes:,} | {records:,} | {cells} | {1e3 * total:.1f} | {total / base:.2f} |"

    return "\n".join(
        [
            f"PMT effects: a FlashCam camera of {e.pixels:,} pixels, {e.duration_s * 1e6:g} us of "
            f"{e.rate_hz / 1e9:g} GHz background per pixel from sources.poisson into simulate_pe_arrays, with "
            f"the reference afterpulses and a {e.gain_sigma:g} gain spread (as weights) against the same without; "
            f"CPU ms per step on one core (median of {e.repeats}):",
            "",
            f"| Run | PEs | Records | {' | '.join(steps)} | Total | Against without |",
            f"|---|---:|---:|{'---:|' * len(steps)}---:|---:|",
            *(row(*r) for r in e.rows),
        ]
    )


def supernova_report(runs: list[tuple[dict[str, Any], dict[str, Any]]]) -> str:
    """The summaries that the dark-noise runs wrote (--json), against the draw floor of their
    sampled shards scaled to the run by PEs, per core; the target is the dark-noise run's.
    The floor holds the camera's draws; the k40 run's sources and coincidence search are
    part of what it is compared with."""
    lines = [
        "Supernova runs (deravirazev dark-noise) on 19,000 PMTs: dark noise, and the deep-sea background "
        "(--background k40: 5.2 kHz singles and the K40 decays, with the coincidence search); the floor per core "
        "is the draw floor of the run (the camera's draws of a few of its shards, counted and timed by the floor "
        "program, scaled by PEs) over its cores:",
        "",
        "| Run | Shards (sampled) | Draws per PE | PEs | Hits | Wall s | CPU s | Floor per core s | Run/floor "
        "| PEs/s | Peak RSS MB | File MB |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    targets = []
    for r, floor in runs:
        c = floor["counts"]
        sampled_pes = max(floor["sampled_pes"], 1)
        total = floor["sampled_seconds"] * r["pes"] / sampled_pes
        per_core = total / r["cores"]
        ratio = r["wall_s"] / per_core if total > 0 else float("nan")
        normals = c.get("tot_noise_draws", 0) + c.get("tot_jitter_draws", 0) + c.get("adc_noise_draws", 0)
        draws_per_pe = (c.get("piecewise_draws", 0) + c.get("uniform_draws", 0) + normals) / sampled_pes
        background = r.get("background", "dark")
        lines.append(
            f"| {background} {r['seconds']:g} s | {r['shards']:,} ({floor['sampled_shards']}) | {draws_per_pe:.1f} "
            f"| {r['pes']:,} | {r['hits']:,} | {r['wall_s']:.1f} | {r['cpu_s']:.1f} | {per_core:.1f} | {ratio:.2f} "
            f"| {r['pes'] / r['wall_s'] / 1e6:.2f} M | {r['peak_rss_bytes'] / MB:.0f} | {r['file_bytes'] / MB:,.0f} |"
        )
        if background == "dark":
            targets.append(TARGETS["supernova"].line(ratio, f"{ratio:.2f}"))
        rates = r.get("coincidences")
        if rates:
            shown = ", ".join(
                f"{m}: {a:.4g} ({b:.4g})"
                for m, a, b in zip(
                    rates["multiplicities"],
                    rates["measured_hz_per_module"],
                    rates["expected_at_hit_fraction_hz_per_module"],
                    strict=True,
                )
            )
            targets.append(
                f"- {background} coincidences per module, Hz, measured (expected at the run's hits per PE): {shown}"
            )
    return "\n".join([*lines, "", *targets])
