"""End-to-end demonstration of deravirazev: a FlashCam camera and a multi-PMT module.

FlashCam: 1764 pixels on a hexagonal grid see night-sky background (NSB) over a few
microseconds and one Cherenkov image of a few hundred PEs; the PE list of the whole camera
runs through the sampling ADC and the per-pixel digital trigger. MultiPMT: 31 PMTs with
dark counts over one millisecond and a few coincident bursts run through the
time-over-threshold readout. Prints a summary and writes figures (PNG) to the output
folder.

    make demo [OUT=folder]
    tools/pyenv run env PYTHONPATH=<build folder> python3.14 examples/demo.py --out folder

The inputs are the example spectra and pulse shapes of examples/data (see
examples/make_data.py for what they assume). Everything is drawn from fixed seeds, so two
runs give the same numbers and figures.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt
from matplotlib import colormaps
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.cm import ScalarMappable
from matplotlib.collections import PolyCollection
from matplotlib.colors import Colormap, Normalize
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from matplotlib.patches import Patch

try:
    import deravirazev as dz
except ImportError as exc:
    sys.exit(f"demo: cannot import deravirazev ({exc}); `make demo` builds it and sets PYTHONPATH")

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

DATA_DIR = Path(__file__).resolve().parent / "data"
TIME_SPECTRUM = DATA_DIR / "time_spectrum.txt"
AMPLITUDE_SPECTRUM = DATA_DIR / "amplitude_spectrum.txt"
FLASHCAM_PULSE = DATA_DIR / "flashcam_pulse_shape.txt"
TOT_PULSE = DATA_DIR / "multipmt_tot_pulse_shape.txt"
MULTIPMT_ADC_PULSE = DATA_DIR / "multipmt_adc_pulse_shape.txt"

NS = 1e-9
US = 1e-6
DEFAULT_SEED = 20261212

# --- FlashCam camera --------------------------------------------------------------------
# 1764 pixels of 50 mm behind a 16 m focal length (FlashCam on a 12 m Medium-Sized
# Telescope) give a hexagonal pitch of about 0.18 degrees.
N_PIXELS = 1764
PIXEL_PITCH_DEG = 0.18
# Dark-sky NSB: a few hundred MHz per pixel is typical for pixels of 0.1-0.2 degrees on
# 12-23 m telescopes (CTA design studies); 0.2 GHz keeps the demo fast.
NSB_RATE_HZ = 0.2e9
WINDOW_S = 4.0 * US
IMAGE_TIME_S = 2.0 * US

PMT_STEP_S = 0.25 * NS  # grid of flashcam_pulse_shape.txt
ADC_STEP_S = 4.0 * NS  # 250 MS/s
ADC_JITTER = -1  # random sampling phase: the shower does not know the ADC clock
ADC_GAIN_LSB = 16.0  # per average PE at the pulse peak (the pulse shape peaks at 1)
ADC_OFFSET_LSB = 400.0
ADC_NOISE_LSB = 3.0  # about 0.2 PE of electronic noise
PREAMP_CLIP_LSB = 4000.0
ADC_CLIP_LSB = 4095.0  # 12-bit digitiser
WAVEFORM_SAMPLES = 25  # 100 ns readout window
TRIGGER_OFFSET = -6  # window opens 24 ns before the trigger
TRIGGER_KERNEL = [1, 1, 1, 1]  # 16 ns running sum ...
TRIGGER_NORM = 4  # ... divided by 4: a running mean of the ADC samples
TRIGGER_PE_ABOVE_NSB = 6.0  # threshold above the mean NSB level, in PE at the peak
FLASHCAM_SEED = 1

# Cherenkov image: a gaussian ellipse (Hillas parameters), a few hundred PEs, arriving
# within a few ns with a time gradient along the major axis.
IMAGE_MEAN_PES = 450.0
IMAGE_CENTRE_DEG = (1.1, -0.7)
IMAGE_LENGTH_DEG = 0.40
IMAGE_WIDTH_DEG = 0.12
IMAGE_ANGLE_DEG = 35.0
IMAGE_GRADIENT_NS_PER_DEG = 4.0
IMAGE_TIME_SPREAD_NS = 0.4

# --- MultiPMT module ----------------------------------------------------------------------
# 31 3-inch PMTs, ToT readout with a 1 ns TDC (KM3NeT digital optical module), dark and
# optical background rates of a few kHz per PMT, plus one ADC sample per hit.
MPMT_CHANNELS = 31
MPMT_DARK_RATE_HZ = 5.0e3
MPMT_WINDOW_S = 1.0e-3
MPMT_BURSTS = 6
MPMT_COINCIDENCE_S = 20.0 * NS
MPMT_SEED = 2


@dataclass(frozen=True)
class FlashCamRecord:
    channel: int
    start_s: float  # readout window start
    intsum: float
    samples: npt.NDArray[np.uint16]


@dataclass(frozen=True)
class MultiPMTHit:
    channel: int
    time_s: float
    tot_s: float
    adc: int


class Progress:
    """Progress of a long loop on standard error: one updating line on a terminal,
    a line per quarter otherwise (logs)."""

    def __init__(self, label: str, total: int) -> None:
        self.label = label
        self.total = max(total, 1)
        self.tty = sys.stderr.isatty()
        self.last_quarter = -1

    def update(self, done: int) -> None:
        percent = 100 * done // self.total
        if self.tty:
            sys.stderr.write(f"\r{self.label}: {done}/{self.total} ({percent:3d} %)")
            sys.stderr.flush()
        elif percent // 25 > self.last_quarter:
            self.last_quarter = percent // 25
            print(f"{self.label}: {done}/{self.total} ({percent} %)", file=sys.stderr, flush=True)

    def close(self) -> None:
        if self.tty:
            sys.stderr.write("\n")
            sys.stderr.flush()


class DemoError(Exception):
    """A condition the user can fix (output folder, input files): reported without traceback."""


def prepare_output(folder: Path) -> None:
    """Creates the folder and proves that a file can be written there, before any work."""
    try:
        folder.mkdir(parents=True, exist_ok=True)
        probe = folder / ".demo-write-test"
        probe.write_bytes(b"")
        probe.unlink()
    except OSError as exc:
        raise DemoError(f"cannot write to output folder {folder}: {exc.strerror or exc}") from exc


def new_figure(width: float, height: float) -> Figure:
    """A figure drawn by the Agg renderer, independent of pyplot and of any display."""
    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def save(fig: Figure, path: Path) -> Path:
    try:
        fig.savefig(path, dpi=110)
    except OSError as exc:
        raise DemoError(f"cannot write {path}: {exc.strerror or exc}") from exc
    return path


def read_two_columns(path: Path) -> tuple[FloatArray, FloatArray]:
    data = np.loadtxt(path, dtype=np.float64, ndmin=2)
    return data[:, 0].copy(), data[:, 1].copy()


# --- geometry and PE generation -------------------------------------------------------------


def hexagonal_camera(n_pixels: int, pitch: float) -> tuple[FloatArray, FloatArray]:
    """Pixel centres of a round camera: the n_pixels hexagonal grid points nearest to the
    centre, ordered by distance and then by angle."""
    rings = int(math.ceil(math.sqrt(n_pixels / 3.0))) + 1
    q_grid, r_grid = np.meshgrid(np.arange(-rings, rings + 1), np.arange(-rings, rings + 1))
    q, r = q_grid.ravel(), r_grid.ravel()
    keep = np.abs(q + r) <= rings
    q, r = q[keep], r[keep]
    x = pitch * (q + 0.5 * r)
    y = pitch * (math.sqrt(3.0) / 2.0 * r)
    distance = np.round(np.hypot(x, y) / pitch, 6)
    angle = np.round(np.arctan2(y, x), 6)
    order = np.lexsort((angle, distance))[:n_pixels]
    return x[order].astype(np.float64), y[order].astype(np.float64)


def nsb_pes(rng: np.random.Generator, n_pixels: int, rate: float, window: float) -> list[FloatArray]:
    counts = rng.poisson(rate * window, size=n_pixels)
    return [rng.uniform(0.0, window, size=int(n)) for n in counts]


def cherenkov_image(
    rng: np.random.Generator, pix_x: FloatArray, pix_y: FloatArray, t0: float
) -> list[FloatArray]:
    """PE times per pixel of one gaussian ellipse image."""
    n = int(rng.poisson(IMAGE_MEAN_PES))
    along = rng.normal(0.0, IMAGE_LENGTH_DEG, size=n)
    across = rng.normal(0.0, IMAGE_WIDTH_DEG, size=n)
    psi = math.radians(IMAGE_ANGLE_DEG)
    x = IMAGE_CENTRE_DEG[0] + along * math.cos(psi) - across * math.sin(psi)
    y = IMAGE_CENTRE_DEG[1] + along * math.sin(psi) + across * math.cos(psi)
    spread = rng.normal(0.0, IMAGE_TIME_SPREAD_NS, size=n)
    times = t0 + (IMAGE_GRADIENT_NS_PER_DEG * along + spread) * NS
    distance2 = (x[:, None] - pix_x[None, :]) ** 2 + (y[:, None] - pix_y[None, :]) ** 2
    nearest = np.argmin(distance2, axis=1)
    inside = distance2[np.arange(n), nearest] <= (PIXEL_PITCH_DEG / math.sqrt(3.0)) ** 2
    per_pixel: list[list[float]] = [[] for _ in range(len(pix_x))]
    for pixel, t in zip(nearest[inside], times[inside], strict=True):
        per_pixel[int(pixel)].append(float(t))
    return [np.array(ts, dtype=np.float64) for ts in per_pixel]


def chunks(n: int, size: int) -> Iterator[range]:
    for start in range(0, n, size):
        yield range(start, min(start + size, n))


# --- FlashCam --------------------------------------------------------------------------------


def pulse_integral_samples() -> float:
    """Sum over ADC samples of the peak-1 pulse shape: LSB of intsum per LSB of peak."""
    t, shape = read_two_columns(FLASHCAM_PULSE)
    return float(shape.sum() * (t[1] - t[0]) / ADC_STEP_S)


def nsb_level_lsb() -> float:
    """Mean ADC level that the NSB adds to the baseline (mean PE amplitude is 1)."""
    t, shape = read_two_columns(FLASHCAM_PULSE)
    return NSB_RATE_HZ * ADC_GAIN_LSB * float(shape.sum() * (t[1] - t[0]))


def make_flashcam(threshold: int) -> dz.FlashCam:
    return dz.FlashCam(
        time_spectrum=TIME_SPECTRUM,
        amplitude_spectrum=AMPLITUDE_SPECTRUM,
        pmt_time_step=PMT_STEP_S,
        adc_step=ADC_STEP_S,
        pulse_shape=FLASHCAM_PULSE,
        jitter=ADC_JITTER,
        gain=ADC_GAIN_LSB,
        offset=ADC_OFFSET_LSB,
        preamp_clip=PREAMP_CLIP_LSB,
        noise=ADC_NOISE_LSB,
        clip=ADC_CLIP_LSB,
        waveform_samples=WAVEFORM_SAMPLES,
        retrigger_offset=WAVEFORM_SAMPLES,
        trigger_kernel=TRIGGER_KERNEL,
        adc_threshold=threshold,
        trigger_norm=TRIGGER_NORM,
        trigger_offset=TRIGGER_OFFSET,
        seed=FLASHCAM_SEED,
        # Windows that would open before the run started cannot be read out; with the
        # 25 ns transit time they do not occur here anyway.
        early_handling=dz.EarlyHandling.IGNORE,
    )


def flashcam_records(vector: dz.FlashCamTriggerVector) -> list[FlashCamRecord]:
    tick = dz.FlashCamTrigger.SECONDS_PER_TICK
    return [
        FlashCamRecord(
            channel=int(rec.channel),
            start_s=rec.trigger_time_s + rec.trigger_time_ticks * tick,
            intsum=float(rec.intsum),
            samples=np.array(list(rec.waveform), dtype=np.uint16),
        )
        for rec in vector
    ]


@dataclass
class FlashCamResult:
    pix_x: FloatArray
    pix_y: FloatArray
    nsb: list[FloatArray]
    image: list[FloatArray]
    image_pes: IntArray
    total_pes: int
    records: list[FlashCamRecord]
    sim_seconds: float
    delay_s: float
    threshold: int


def run_flashcam(seed: int) -> FlashCamResult:
    rng = np.random.default_rng(seed)
    pix_x, pix_y = hexagonal_camera(N_PIXELS, PIXEL_PITCH_DEG)
    nsb = nsb_pes(rng, N_PIXELS, NSB_RATE_HZ, WINDOW_S)
    image = cherenkov_image(rng, pix_x, pix_y, IMAGE_TIME_S)
    pes = [np.concatenate((a, b)) for a, b in zip(nsb, image, strict=True)]

    threshold = int(round(ADC_OFFSET_LSB + nsb_level_lsb() + TRIGGER_PE_ABOVE_NSB * ADC_GAIN_LSB))
    try:
        camera = make_flashcam(threshold)
    except RuntimeError as exc:  # unreadable or malformed input file
        raise DemoError(f"cannot build the FlashCam camera: {exc}") from exc
    # A 50-PE burst triggers every time: the mean delay from PE time to window start.
    delay = camera.calibrate_delay(num_pes=50, num_sim=200)

    # One simulate_pe_list call per chunk of pixels, only to report progress: the camera's
    # engine runs on from chunk to chunk, so the records equal those of a single call.
    records: list[FlashCamRecord] = []
    progress = Progress("FlashCam pixels", N_PIXELS)
    sim_seconds = 0.0
    for block in chunks(N_PIXELS, 98):
        pe_list = dz.PEListVector([(ch, pes[ch].tolist()) for ch in block])
        started = time.perf_counter()
        vector = camera.simulate_pe_list(pe_list)
        sim_seconds += time.perf_counter() - started
        records.extend(flashcam_records(vector))
        progress.update(block.stop)
    progress.close()

    return FlashCamResult(
        pix_x=pix_x,
        pix_y=pix_y,
        nsb=nsb,
        image=image,
        image_pes=np.array([len(t) for t in image], dtype=np.int64),
        total_pes=sum(len(t) for t in pes),
        records=records,
        sim_seconds=sim_seconds,
        delay_s=delay,
        threshold=threshold,
    )


def is_image_record(rec: FlashCamRecord, delay_s: float) -> bool:
    """The window opened where the calibrated delay puts the image (dim pixels trigger a
    few ns later than the 50-PE calibration burst)."""
    return abs(rec.start_s - (IMAGE_TIME_S + delay_s)) <= 5 * ADC_STEP_S


# --- MultiPMT ----------------------------------------------------------------------------


def make_multipmt() -> dz.MultiPMT:
    return dz.MultiPMT(
        time_spectrum=TIME_SPECTRUM,
        amplitude_spectrum=AMPLITUDE_SPECTRUM,
        pmt_time_step=1.0 * NS,  # grid of multipmt_adc_pulse_shape.txt
        tot_step=1.0 * NS,  # TDC step, grid of multipmt_tot_pulse_shape.txt
        tot_pulse_shape=TOT_PULSE,
        tot_threshold=0.3,  # PE (pulse shape peaks at 1)
        tot_dead_time=5.0 * NS,
        tot_noise=0.02,  # PE
        tot_jitter=0.3 * NS,
        adc_step=4.0 * NS,
        adc_pulse_shape=MULTIPMT_ADC_PULSE,
        adc_jitter=-1,
        adc_gain=50.0,  # LSB per average PE at the peak of the ADC shaping
        adc_offset=200.0,
        adc_noise=2.0,
        adc_clip=4095.0,
        sample_delay=11.0 * NS,  # threshold crossing to the peak of the ADC shaping
        seed=MPMT_SEED,
    )


@dataclass
class MultiPMTResult:
    hits: list[MultiPMTHit]
    burst_times: FloatArray
    total_pes: int
    sim_seconds: float
    delay_s: float


def run_multipmt(seed: int) -> MultiPMTResult:
    rng = np.random.default_rng(seed + 1)
    pes = nsb_pes(rng, MPMT_CHANNELS, MPMT_DARK_RATE_HZ, MPMT_WINDOW_S)
    # Bursts: a muon or a nearby decay lights several PMTs with a few PEs each, within a
    # few ns (light travel across a 17-inch sphere takes about 2 ns).
    burst_times = np.sort(rng.uniform(0.05, 0.95, size=MPMT_BURSTS)) * MPMT_WINDOW_S
    for t_burst in burst_times:
        n_pmts = int(rng.integers(3, 16))
        for ch in rng.choice(MPMT_CHANNELS, size=n_pmts, replace=False):
            n = 1 + int(rng.poisson(2.0))
            times = t_burst + rng.uniform(0.0, 3.0) * NS + rng.normal(0.0, 1.0, size=n) * NS
            pes[int(ch)] = np.concatenate((pes[int(ch)], times))

    try:
        module = make_multipmt()
    except RuntimeError as exc:
        raise DemoError(f"cannot build the MultiPMT module: {exc}") from exc
    delay = module.calibrate_delay(num_pes=1, num_sim=500)
    pe_list = dz.PEListVector([(ch, pes[ch].tolist()) for ch in range(MPMT_CHANNELS)])
    started = time.perf_counter()
    vector = module.simulate_pe_list(pe_list)
    sim_seconds = time.perf_counter() - started
    hits = [
        MultiPMTHit(
            channel=int(rec.channel),
            time_s=float(rec.time),
            tot_s=float(rec.time_over_threshold),
            adc=int(rec.adc_sample),
        )
        for rec in vector
    ]
    return MultiPMTResult(
        hits=hits,
        burst_times=burst_times,
        total_pes=sum(len(t) for t in pes),
        sim_seconds=sim_seconds,
        delay_s=delay,
    )


def coincidences(hits: Sequence[MultiPMTHit], window: float) -> list[list[MultiPMTHit]]:
    """Groups of hits in at least two distinct PMTs, each hit within `window` of the first."""
    ordered = sorted(hits, key=lambda h: h.time_s)
    groups: list[list[MultiPMTHit]] = []
    i = 0
    while i < len(ordered):
        j = i + 1
        while j < len(ordered) and ordered[j].time_s - ordered[i].time_s <= window:
            j += 1
        group = ordered[i:j]
        if len({h.channel for h in group}) >= 2:
            groups.append(group)
        i = j
    return groups


# --- figures --------------------------------------------------------------------------------


def hexagons(x: FloatArray, y: FloatArray, pitch: float) -> list[FloatArray]:
    """Pointy-top hexagons that tile the grid of hexagonal_camera."""
    radius = pitch / math.sqrt(3.0)
    angles = np.radians(30.0 + 60.0 * np.arange(6))
    corner_x, corner_y = radius * np.cos(angles), radius * np.sin(angles)
    return [np.column_stack((xi + corner_x, yi + corner_y)) for xi, yi in zip(x, y, strict=True)]


def camera_panel(fig: Figure, ax: Axes, res: FlashCamResult, values: FloatArray,
                 title: str, label: str, cmap: Colormap, vmax: float) -> None:
    collection = PolyCollection(hexagons(res.pix_x, res.pix_y, PIXEL_PITCH_DEG), cmap=cmap,
                                edgecolors="0.3", linewidths=0.3)
    collection.set_array(np.ma.masked_invalid(values))
    collection.set_clim(0.0, vmax)
    ax.add_collection(collection)
    # Zoom on the image; the camera itself is about 8 degrees across.
    half = 2.0
    ax.set_xlim(IMAGE_CENTRE_DEG[0] - half, IMAGE_CENTRE_DEG[0] + half)
    ax.set_ylim(IMAGE_CENTRE_DEG[1] - half, IMAGE_CENTRE_DEG[1] + half)
    ax.set_aspect("equal")
    ax.set_xlabel("camera x (deg)")
    ax.set_ylabel("camera y (deg)")
    ax.set_title(title)
    fig.colorbar(collection, ax=ax, label=label, shrink=0.85)


def plot_camera(res: FlashCamResult, out: Path) -> Path:
    lsb_per_pe = ADC_GAIN_LSB * pulse_integral_samples()
    nsb_pe_per_window = NSB_RATE_HZ * WAVEFORM_SAMPLES * ADC_STEP_S
    charge = np.full(N_PIXELS, np.nan)
    for rec in res.records:
        if is_image_record(rec, res.delay_s):
            charge[rec.channel] = rec.intsum / lsb_per_pe - nsb_pe_per_window

    base = colormaps["viridis"]
    fig = new_figure(13.0, 5.6)
    ax_true, ax_reco = fig.subplots(1, 2)
    vmax = float(res.image_pes.max())
    camera_panel(fig, ax_true, res, res.image_pes.astype(np.float64),
                 f"Cherenkov image: {int(res.image_pes.sum())} true PEs",
                 "true Cherenkov PEs per pixel", base, vmax)
    camera_panel(fig, ax_reco, res, charge,
                 f"Charge from intsum: {int(np.isfinite(charge).sum())} self-triggered pixels",
                 f"intsum / {lsb_per_pe:.0f} LSB per PE - {nsb_pe_per_window:.0f} PE mean NSB (PE)",
                 base.with_extremes(bad="0.85"), vmax)
    fig.suptitle(f"FlashCam, {N_PIXELS} pixels, NSB {NSB_RATE_HZ / 1e9:.1f} GHz per pixel: "
                 "zoom on the image (grey: no readout window at the image time)")
    return save(fig, out / "flashcam_camera.png")


def plot_waveforms(res: FlashCamResult, out: Path) -> Path:
    """Three image pixels (brightest, second, dimmest triggered) and one accidental trigger."""
    image_channels = sorted({r.channel for r in res.records if is_image_record(r, res.delay_s)},
                            key=lambda ch: -int(res.image_pes[ch]))
    picks = image_channels[:2] + image_channels[-1:]
    accidental = [r for r in res.records if not is_image_record(r, res.delay_s)]
    if accidental:
        picks.append(accidental[0].channel)
    fig = new_figure(12.0, 7.8)
    axes = fig.subplots(2, 2).ravel()
    for ax, channel in zip(axes, picks, strict=False):
        on_image = channel in image_channels
        recs = [r for r in res.records if r.channel == channel]
        t_ref = IMAGE_TIME_S if on_image else recs[0].start_s - 40 * NS
        recs = [r for r in recs if -100 * NS <= r.start_s - t_ref <= 300 * NS]
        t_lo = (min(r.start_s for r in recs) - t_ref - 40 * NS) / NS
        t_hi = (max(r.start_s for r in recs) - t_ref + WAVEFORM_SAMPLES * ADC_STEP_S + 20 * NS) / NS
        for rec in recs:
            t = (rec.start_s - t_ref + ADC_STEP_S * np.arange(len(rec.samples) + 1)) / NS
            ax.axvspan(t[0], t[-1], color="tab:blue", alpha=0.08)
            ax.stairs(rec.samples.astype(np.float64), t, color="tab:blue", lw=1.4, baseline=None)
            trigger = (rec.start_s - TRIGGER_OFFSET * ADC_STEP_S - t_ref) / NS
            ax.axvline(trigger, color="tab:red", ls="--", lw=1.0)
        ax.axhline(ADC_OFFSET_LSB, color="0.4", ls=":", lw=1.0)
        ax.axhline(res.threshold, color="tab:red", ls=":", lw=1.0)
        # PE arrivals at the photocathode; the PMT transit time delays the pulses by ~25 ns.
        for times, colour in ((res.nsb[channel], "0.5"), (res.image[channel], "tab:orange")):
            shown = (times - t_ref) / NS
            shown = shown[(shown >= t_lo) & (shown <= t_hi)]
            ax.vlines(shown, 0.0, 0.06, transform=ax.get_xaxis_transform(), color=colour, lw=1.2)
        ax.set_xlim(t_lo, t_hi)
        top = ax.get_ylim()[1]
        ax.set_ylim(ADC_OFFSET_LSB - 0.12 * (top - ADC_OFFSET_LSB), top)  # room for the PE ticks
        kind = f"{int(res.image_pes[channel])} Cherenkov PEs" if on_image else "NSB only: accidental trigger"
        ax.set_title(f"pixel {channel}: {kind}")
        ax.set_xlabel(f"time - {t_ref / NS:.0f} ns (ns)")
        ax.set_ylabel("ADC sample (LSB)")
    for ax in axes[len(picks):]:
        ax.set_visible(False)
    legend = [
        Line2D([], [], color="tab:blue", lw=1.4, label="ADC samples of a readout window"),
        Patch(color="tab:blue", alpha=0.15, label="readout window"),
        Line2D([], [], color="tab:red", ls="--", label="trigger time"),
        Line2D([], [], color="tab:red", ls=":", label="threshold (mean of 4 samples)"),
        Line2D([], [], color="0.4", ls=":", label="ADC offset"),
        Line2D([], [], color="tab:orange", marker="|", ls="", ms=10, label="Cherenkov PE arrival"),
        Line2D([], [], color="0.5", marker="|", ls="", ms=10, label="NSB PE arrival"),
    ]
    fig.legend(handles=legend, loc="outside lower center", ncols=4, fontsize=9)
    fig.suptitle(f"FlashCam readout windows: {WAVEFORM_SAMPLES} samples of 4 ns, "
                 f"NSB {NSB_RATE_HZ / 1e9:.1f} GHz, PMT transit time about 25 ns")
    return save(fig, out / "flashcam_waveforms.png")


def plot_multipmt(res: MultiPMTResult, out: Path) -> Path:
    fig = new_figure(12.0, 8.0)
    ax_all, ax_zoom = fig.subplots(2, 1, height_ratios=(1.0, 1.0))
    t = np.array([h.time_s for h in res.hits]) / US
    ch = np.array([h.channel for h in res.hits])
    tot = np.array([h.tot_s for h in res.hits]) / NS
    for tb in res.burst_times:
        ax_all.axvline(tb / US, color="0.8", lw=3.0, zorder=0)
    points = ax_all.scatter(t, ch, c=tot, s=12, cmap="plasma", vmin=0.0,
                            vmax=float(np.percentile(tot, 99)))
    fig.colorbar(points, ax=ax_all, label="time over threshold (ns)")
    ax_all.set_xlabel("hit time (µs)")
    ax_all.set_ylabel("PMT channel")
    ax_all.set_xlim(0.0, MPMT_WINDOW_S / US)
    ax_all.set_ylim(-1, MPMT_CHANNELS)
    ax_all.set_title(f"MultiPMT: {len(res.hits)} hits in {MPMT_WINDOW_S * 1e3:.0f} ms "
                     f"({MPMT_DARK_RATE_HZ / 1e3:.0f} kHz dark rate per PMT; grey: bursts)")

    groups = coincidences(res.hits, MPMT_COINCIDENCE_S)
    largest = max(groups, key=lambda g: len({h.channel for h in g}))
    t0 = min(h.time_s for h in largest)
    adc = np.array([h.adc for h in largest], dtype=np.float64)
    cmap = colormaps["viridis"]
    norm = Normalize(vmin=float(adc.min()), vmax=float(adc.max()))
    for hit in largest:
        start = (hit.time_s - t0) / NS
        ax_zoom.barh(hit.channel, hit.tot_s / NS, left=start, height=0.7, color=cmap(norm(hit.adc)))
    mappable = ScalarMappable(norm=norm, cmap=cmap)
    fig.colorbar(mappable, ax=ax_zoom, label="ADC sample (LSB)")
    ax_zoom.set_xlabel(f"time - {t0 / US:.4f} µs (ns)")
    ax_zoom.set_ylabel("PMT channel")
    ax_zoom.set_ylim(-1, MPMT_CHANNELS)
    ax_zoom.set_title(f"Largest coincidence: {len({h.channel for h in largest})} PMTs; "
                      "bars from ToT start to end")
    return save(fig, out / "multipmt_hits.png")


# --- main ----------------------------------------------------------------------------------


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--out", type=Path, default=Path("build/demo-output"),
                        help="folder for the figures (default: build/demo-output)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED,
                        help=f"seed of the PE generation (default: {DEFAULT_SEED})")
    return parser.parse_args(argv)


def summary(fc: FlashCamResult, mp: MultiPMTResult, figures: Sequence[Path], elapsed: float) -> str:
    image_records = [r for r in fc.records if is_image_record(r, fc.delay_s)]
    accidental = len(fc.records) - len(image_records)
    groups = coincidences(mp.hits, MPMT_COINCIDENCE_S)
    lines = [
        "FlashCam",
        f"  pixels                 {N_PIXELS} (hexagonal, {PIXEL_PITCH_DEG} deg pitch)",
        f"  PEs simulated          {fc.total_pes} ({int(fc.image_pes.sum())} Cherenkov, "
        f"NSB {NSB_RATE_HZ / 1e9:.1f} GHz over {WINDOW_S / US:.0f} us)",
        f"  trigger threshold      {fc.threshold} LSB (4-sample mean; offset {ADC_OFFSET_LSB:.0f}, "
        f"{TRIGGER_PE_ABOVE_NSB:.0f} PE above the NSB level)",
        f"  triggers               {len(fc.records)} in {len({r.channel for r in fc.records})} pixels",
        f"  readout windows        {len(fc.records)} x {WAVEFORM_SAMPLES} samples "
        f"({len(image_records)} at the image, {accidental} accidental from NSB)",
        f"  calibrated delay       {fc.delay_s / NS:.2f} ns from PE time to window start "
        f"(trigger {(fc.delay_s - TRIGGER_OFFSET * ADC_STEP_S) / NS:.2f} ns)",
        f"  run time               {fc.sim_seconds:.2f} s in simulate_pe_list",
        f"  PEs per second         {fc.total_pes / fc.sim_seconds:.3g}",
        "MultiPMT",
        f"  channels               {MPMT_CHANNELS}",
        f"  PEs simulated          {mp.total_pes} ({MPMT_DARK_RATE_HZ / 1e3:.0f} kHz dark rate, "
        f"{MPMT_BURSTS} bursts, {MPMT_WINDOW_S * 1e3:.0f} ms)",
        f"  hits                   {len(mp.hits)}, {len(groups)} coincidences of >= 2 PMTs "
        f"within {MPMT_COINCIDENCE_S / NS:.0f} ns",
        f"  calibrated delay       {mp.delay_s / NS:.2f} ns (single PE to ToT start)",
        f"  run time               {mp.sim_seconds * 1e3:.1f} ms in simulate_pe_list",
        "Figures",
        *[f"  {path}" for path in figures],
        f"Total time {elapsed:.1f} s",
    ]
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> int:
    started = time.perf_counter()
    args = parse_args(argv)
    out: Path = args.out
    try:
        prepare_output(out)
        fc = run_flashcam(args.seed)
        mp = run_multipmt(args.seed)
        figures = [
            plot_waveforms(fc, out),
            plot_camera(fc, out),
            plot_multipmt(mp, out),
        ]
    except DemoError as exc:
        print(f"demo: {exc}", file=sys.stderr)
        return 2
    print(summary(fc, mp, figures, time.perf_counter() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
