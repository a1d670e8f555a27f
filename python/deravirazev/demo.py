"""End-to-end demonstration of deravirazev: a FlashCam camera and a multi-PMT module
(`deravirazev demo`, `make demo`).

FlashCam: 1764 pixels on a hexagonal grid see night-sky background (NSB) over a few
microseconds, from a map with a star in one part of the field, and one Cherenkov image of a
few hundred PEs; the PMTs add their afterpulses and have gains spread by 10 %. The PE table
of the whole camera, with its per-PE weights, runs through the sampling ADC and the camera
trigger (sums over patches of neighbouring pixels, above baselines that follow the map),
which reads out every pixel. A bias curve follows: trigger rates against threshold with NSB
alone (uniform, with the afterpulses and the gain spread), for the camera trigger and the
per-pixel trigger. MultiPMT: 31 PMTs with dark counts and their afterpulses over one
millisecond and a few coincident bursts run through the time-over-threshold readout. Prints a
summary and writes figures (PNG) to the output folder.

    deravirazev demo [--out folder] [--seed N] [--bias-budget PES]

The cameras are the reference ones of deravirazev.presets, with the example spectra and
pulse shapes that come with the package (examples/make_data.py describes what they
assume). Everything is drawn from fixed seeds, so two runs give the same numbers and
figures; the background PEs, afterpulses and gains come from deravirazev.sources, seeded from
the demo's seed. The figures need Matplotlib (`pip install 'deravirazev[demo]'`), imported when
they are drawn.
"""

from __future__ import annotations

import hashlib
import math
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from . import _core as dz
from . import presets, sources, spectra

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap
    from matplotlib.figure import Figure

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
ChannelArray = npt.NDArray[np.int32]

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
# A star in the field, away from the image: a gaussian bump of NSB around the pixel nearest
# to STAR_CENTRE_DEG, as wide as the point-spread function of a 12 m telescope (about 0.1
# degrees, so that the neighbours get a fifth of the peak). 0.6 GHz more at the peak, three
# times the dark sky, makes a bright star.
STAR_CENTRE_DEG = (1.8, -1.7)
STAR_RATE_HZ = 0.6e9
STAR_SIGMA_DEG = 0.1

# The PMTs: the reference afterpulses (prepulses, late pulses and afterpulses of up to 11 us),
# and gains spread by GAIN_SPREAD between pixels. A background reaches its steady afterpulse
# level after the longest delay, so the PEs are drawn from that long before the run on.
AFTERPULSES = sources.reference_afterpulses()
AFTERPULSE_HISTORY_S = max(float(component.delay_times[-1]) for component in AFTERPULSES)
# The mean charge that one PE brings with its pulses, in PEs: what the baselines scale by.
CHARGE_PER_PE = 1.0 + sum(component.probability * component.weight for component in AFTERPULSES)
GAIN_SPREAD = 0.10
GAIN_PERCENT = f"{100 * GAIN_SPREAD:g} %"

# The reference camera of deravirazev.presets (see there for the choice of values): 250 MS/s,
# 16 LSB per average PE at the pulse peak (the pulse shape peaks at 1), a 100 ns readout
# window that opens 24 ns before the trigger, which fires on a running mean of 4 samples.
FLASHCAM = presets.flashcam_settings()
FLASHCAM_PULSE = FLASHCAM["pulse_shape"]
ADC_STEP_S = FLASHCAM["adc_step"]
ADC_GAIN_LSB = FLASHCAM["gain"]
ADC_OFFSET_LSB = FLASHCAM["offset"]
WAVEFORM_SAMPLES = FLASHCAM["waveform_samples"]
TRIGGER_OFFSET = FLASHCAM["trigger_offset"]
TRIGGER_KERNEL = FLASHCAM["trigger_kernel"]
TRIGGER_NORM = FLASHCAM["trigger_norm"]
TRIGGER_PE_ABOVE_NSB = 6.0  # pixel trigger: threshold above the mean NSB level, in PE at the peak
FLASHCAM_SEED = 1

# Camera trigger: each pixel with its direct neighbours forms a patch (1764 overlapping
# patches of up to 7 pixels). A pixel enters its patches' sums above its tracked baseline
# (the offset plus its mean NSB level, as a baseline follower would measure it), at most
# PIXEL_CLIP_PE per sample, so that one bright pixel (a star, an afterpulse) cannot
# trigger the camera alone; the sum is filtered like the pixel trigger (running mean of 4
# samples). The threshold counts PEs at the peak of the filtered pulse of one PE.
PIXEL_CLIP_PE = 12.0  # PE at the pulse peak: ADC_GAIN_LSB each
PATCH_THRESHOLD_PE = 30.0

# Bias curve: trigger rates of the camera with NSB only, against the threshold, at two NSB
# rates, the same in every pixel (a star would only raise its own patches' rates), with the
# afterpulses and the gain spread of the camera run. Each point simulates the whole camera
# for BIAS_CHUNK_S at a time until it has BIAS_MIN_TRIGGERS triggers or has used
# BIAS_PE_BUDGET PEs; past the first threshold without any trigger the scan stops. Rates
# below a few 100 kHz need longer runs than a demo should take: --bias-budget raises the
# limit (1e8 PEs per point reach about 10 kHz).
BIAS_NSB_RATES_HZ = (0.1e9, 0.3e9)
BIAS_PATCH_THRESHOLDS_PE = (10.0, 14.0, *(float(x) for x in range(16, 42, 2)))
BIAS_PIXEL_THRESHOLDS_PE = (1.0, 2.0, 4.0, *(float(x) for x in range(6, 17)))
BIAS_CHUNK_S = 1.0 * US
BIAS_WARMUP_S = 60.0 * NS  # the NSB starts at time 0: its level needs a pulse length to build up
BIAS_MIN_TRIGGERS = 8
BIAS_PE_BUDGET = 1.2e6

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
# optical background rates of a few kHz per PMT, plus one ADC sample per hit. The PMTs have
# the reference afterpulses too; a run of 1 ms leaves their build-up (11 us) out of account.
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
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def save(fig: Figure, path: Path) -> Path:
    try:
        fig.savefig(path, dpi=110)
    except OSError as exc:
        raise DemoError(f"cannot write {path}: {exc.strerror or exc}") from exc
    return path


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


def sub_seed(seed: int, *labels: object) -> int:
    """The seed of one random process of the demo (a 32-bit integer for deravirazev.sources),
    from the demo's seed and labels that name the process."""
    digest = hashlib.blake2b(repr((seed, *labels)).encode(), digest_size=4).digest()
    return int.from_bytes(digest, "little")


def nsb_map(pix_x: FloatArray, pix_y: FloatArray) -> FloatArray:
    """NSB rate of every pixel, Hz: NSB_RATE_HZ, and the star's gaussian around its pixel."""
    star = int(np.argmin(np.hypot(pix_x - STAR_CENTRE_DEG[0], pix_y - STAR_CENTRE_DEG[1])))
    distance2 = (pix_x - pix_x[star]) ** 2 + (pix_y - pix_y[star]) ** 2
    rates: FloatArray = NSB_RATE_HZ + STAR_RATE_HZ * np.exp(-distance2 / (2.0 * STAR_SIGMA_DEG**2))
    return rates


def camera_gains(seed: int) -> FloatArray:
    """The relative gains of the camera's pixels, the same in the camera run and the bias curve."""
    return sources.channel_spread(N_PIXELS, seed=sub_seed(seed, "gains"), gain_sigma=GAIN_SPREAD)[0]


@dataclass(frozen=True)
class PETable:
    """The input of a camera run: channel, time (s) and weight of every PE and pulse."""

    channels: ChannelArray
    times: FloatArray
    weights: FloatArray

    def __len__(self) -> int:
        return len(self.times)

    def select(self, keep: npt.NDArray[np.bool_]) -> PETable:
        return PETable(self.channels[keep], self.times[keep], self.weights[keep])


class Background:
    """Background PEs at their steady state, block after block: Poisson PEs at `rates` (Hz per
    channel) with the reference afterpulses, weighted by the channels' gains. The stream
    starts AFTERPULSE_HISTORY_S before the first block, so that the afterpulses are at their
    full level from the start; pulses that fall after a block go to a later one. Each block
    comes with times from its own start (a prepulse may fall a few ns before it)."""

    def __init__(self, rates: FloatArray, gains: FloatArray, seed: int, block_s: float) -> None:
        self.rates, self.gains, self.seed, self.block_s = rates, gains, seed, block_s
        self.index = -math.ceil(AFTERPULSE_HISTORY_S / block_s)
        none = np.zeros(0)
        self.pending = PETable(np.zeros(0, dtype=np.int32), none, none)
        while self.index < 0:
            self.next()

    def next(self, extra: tuple[IntArray, FloatArray] | None = None) -> tuple[PETable, tuple[ChannelArray, FloatArray]]:
        """The next block: its PEs and pulses, and its Poisson PEs alone (channels and times).
        `extra` PEs (channel, time from the block's start) join the Poisson PEs before the
        afterpulses are drawn."""
        start = self.index * self.block_s
        channels, times = sources.poisson(
            self.rates, self.block_s, seed=sub_seed(self.seed, "poisson", self.index), start=start
        )
        poisson = (channels, times - start)
        if extra is not None:
            channels = np.concatenate((channels, extra[0].astype(np.int32)))
            times = np.concatenate((times, extra[1] + start))
        channels, times, weights = sources.afterpulses(
            channels, times, seed=sub_seed(self.seed, "afterpulses", self.index), components=AFTERPULSES
        )
        drawn = PETable(
            np.concatenate((self.pending.channels, channels)),
            np.concatenate((self.pending.times, times)),
            np.concatenate((self.pending.weights, weights)),
        )
        inside = drawn.times < start + self.block_s
        self.pending = drawn.select(~inside)
        self.index += 1
        block = drawn.select(inside)
        return PETable(block.channels, block.times - start, block.weights * self.gains[block.channels]), poisson


def cherenkov_image(rng: np.random.Generator, pix_x: FloatArray, pix_y: FloatArray, t0: float) -> list[FloatArray]:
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


# --- FlashCam --------------------------------------------------------------------------------


def pulse_integral_samples() -> float:
    """Sum over ADC samples of the peak-1 pulse shape: LSB of intsum per LSB of peak."""
    t, shape = spectra.read(FLASHCAM_PULSE)
    return float(shape.sum() * (t[1] - t[0]) / ADC_STEP_S)


def nsb_level_lsb(rate_hz: float = NSB_RATE_HZ) -> float:
    """Mean ADC level that the NSB adds to the baseline (mean PE amplitude is 1)."""
    t, shape = spectra.read(FLASHCAM_PULSE)
    return rate_hz * ADC_GAIN_LSB * float(shape.sum() * (t[1] - t[0]))


def tracked_baselines(rates: FloatArray, gains: FloatArray) -> FloatArray:
    """The baseline of every pixel, as a baseline follower would measure it: the offset plus
    the mean level of its NSB with the afterpulses, at its gain."""
    return ADC_OFFSET_LSB + nsb_level_lsb(1.0) * rates * CHARGE_PER_PE * gains


def filtered_pe_lsb() -> float:
    """Peak of the trigger filter's output (running mean of 4 ADC samples) for one PE of mean
    amplitude, at the best sampling phase: the LSB that one PE adds to a filtered sum."""
    t, shape = spectra.read(FLASHCAM_PULSE)
    ratio = int(round(ADC_STEP_S / (t[1] - t[0])))
    response = np.zeros(len(shape) + (len(TRIGGER_KERNEL) - 1) * ratio)
    for j, weight in enumerate(TRIGGER_KERNEL):
        response[j * ratio : j * ratio + len(shape)] += weight * shape
    return ADC_GAIN_LSB * float(response.max()) / TRIGGER_NORM


def make_flashcam(threshold: int) -> dz.FlashCam:
    return presets.flashcam(
        adc_threshold=threshold,
        seed=FLASHCAM_SEED,
        # Windows that would open before the run started cannot be read out; with the
        # 25 ns transit time they do not occur here anyway.
        early_handling=dz.EarlyHandling.IGNORE,
    )


def pixel_threshold(rate_hz: float, threshold_pe: float) -> int:
    """adc_threshold of the pixel trigger: threshold_pe filtered PEs above the tracked baseline
    of a pixel of mean gain (one threshold for the whole camera)."""
    level = nsb_level_lsb(rate_hz * CHARGE_PER_PE)
    return int(round(ADC_OFFSET_LSB + level + threshold_pe * filtered_pe_lsb()))


def camera_trigger(patches: list[list[int]], baselines: FloatArray, threshold_pe: float) -> dz.PatchTrigger:
    """The patch trigger above the given baselines, one per pixel."""
    return dz.PatchTrigger(patches, PIXEL_CLIP_PE * ADC_GAIN_LSB, threshold_pe * filtered_pe_lsb(), baselines)


def pe_table(per_pixel: Sequence[FloatArray]) -> tuple[IntArray, FloatArray]:
    """The flat PE table of a camera: one channel and one time per PE."""
    counts = [len(times) for times in per_pixel]
    return np.repeat(np.arange(len(per_pixel), dtype=np.int64), counts), np.concatenate(list(per_pixel))


def flashcam_records(vector: dz.FlashCamTriggerVector) -> list[FlashCamRecord]:
    table = vector.to_numpy()
    start = table["trigger_time_s"] + table["trigger_time_ticks"] * dz.FlashCamTrigger.SECONDS_PER_TICK
    return [
        FlashCamRecord(channel=int(channel), start_s=float(t), intsum=float(intsum), samples=samples)
        for channel, t, intsum, samples in zip(table["channel"], start, table["intsum"], table["waveform"], strict=True)
    ]


@dataclass
class FlashCamInput:
    pix_x: FloatArray
    pix_y: FloatArray
    nsb_rates: FloatArray  # the map, Hz per pixel
    gains: FloatArray
    nsb: list[FloatArray]  # NSB PE times per pixel, without their pulses
    image: list[FloatArray]  # Cherenkov PE times per pixel, without their pulses
    image_pes: IntArray  # Cherenkov PEs per pixel
    pes: PETable  # all of them, with the afterpulses, weighted: what the camera simulates

    @property
    def baselines(self) -> FloatArray:
        return tracked_baselines(self.nsb_rates, self.gains)

    def pulses(self, channel: int) -> FloatArray:
        """Times of the channel's afterpulses, late pulses and prepulses."""
        times = self.pes.times[self.pes.channels == channel]
        pulses: FloatArray = times[~np.isin(times, np.concatenate((self.nsb[channel], self.image[channel])))]
        return pulses


def flashcam_input(seed: int) -> FlashCamInput:
    """The PE table of the camera run: the NSB of the map and the Cherenkov image, with their
    afterpulses, weighted by the pixels' gains."""
    pix_x, pix_y = hexagonal_camera(N_PIXELS, PIXEL_PITCH_DEG)
    rates, gains = nsb_map(pix_x, pix_y), camera_gains(seed)
    image = cherenkov_image(np.random.default_rng(seed), pix_x, pix_y, IMAGE_TIME_S)
    background = Background(rates, gains, sub_seed(seed, "flashcam nsb"), WINDOW_S)
    pes, (nsb_channels, nsb_times) = background.next(pe_table(image))
    nsb = np.split(nsb_times, np.searchsorted(nsb_channels, np.arange(1, N_PIXELS)))
    image_pes = np.array([len(t) for t in image], dtype=np.int64)
    return FlashCamInput(pix_x, pix_y, rates, gains, nsb, image, image_pes, pes)


@dataclass
class FlashCamResult(FlashCamInput):
    patches: list[list[int]]
    records: list[FlashCamRecord]  # every pixel, for each camera trigger in turn
    trigger_times: FloatArray
    trigger_patches: IntArray
    trigger_first_records: IntArray  # -1 where the early handling dropped the window
    sim_seconds: float

    def event(self, k: int) -> list[FlashCamRecord]:
        """The N_PIXELS records of camera trigger k, in pixel order; none where its window
        was dropped."""
        first = int(self.trigger_first_records[k])
        return self.records[first : first + N_PIXELS] if first >= 0 else []

    @property
    def image_event(self) -> int | None:
        """The camera trigger on the image: within 100 ns after the Cherenkov light."""
        near = np.nonzero((self.trigger_times >= IMAGE_TIME_S) & (self.trigger_times <= IMAGE_TIME_S + 100 * NS))[0]
        return int(near[0]) if len(near) else None


def run_flashcam(seed: int) -> FlashCamResult:
    try:
        camera = make_flashcam(pixel_threshold(NSB_RATE_HZ, TRIGGER_PE_ABOVE_NSB))
    except RuntimeError as exc:  # unreadable or malformed input file
        raise DemoError(f"cannot build the FlashCam camera: {exc}") from exc
    fc = flashcam_input(seed)
    patches = [list(patch) for patch in dz.neighbour_patches(fc.pix_x, fc.pix_y)]
    trigger = camera_trigger(patches, fc.baselines, PATCH_THRESHOLD_PE)
    started = time.perf_counter()
    vector, triggers = camera.simulate_events(fc.pes.channels, fc.pes.times, trigger, N_PIXELS, weights=fc.pes.weights)
    sim_seconds = time.perf_counter() - started

    return FlashCamResult(
        **vars(fc),
        patches=patches,
        records=flashcam_records(vector),
        trigger_times=np.asarray(triggers["time"], dtype=np.float64),
        trigger_patches=np.asarray(triggers["patch"], dtype=np.int64),
        trigger_first_records=np.asarray(triggers["first_record"], dtype=np.int64),
        sim_seconds=sim_seconds,
    )


# --- bias curve ------------------------------------------------------------------------------


@dataclass(frozen=True)
class BiasPoint:
    kind: str  # "camera" or "pixel"
    nsb_rate_hz: float
    threshold_pe: float
    triggers: int
    live_s: float  # background time in which the triggers were counted

    @property
    def rate_hz(self) -> float:
        return self.triggers / self.live_s


@dataclass
class BiasResult:
    points: list[BiasPoint]
    sim_seconds: float
    total_pes: int


def bias_curve(seed: int, patches: list[list[int]], gains: FloatArray, pe_budget: float) -> BiasResult:
    """Camera-trigger and pixel-trigger rates against threshold with NSB only, thresholds in
    filtered PEs above the tracked baselines. All points of one NSB rate see the same
    background, one chunk after another of one steady stream (each chunk a separate run from
    time 0)."""
    points: list[BiasPoint] = []
    sim_seconds, total_pes = 0.0, 0
    progress = Progress(
        "bias curve", len(BIAS_NSB_RATES_HZ) * (len(BIAS_PATCH_THRESHOLDS_PE) + len(BIAS_PIXEL_THRESHOLDS_PE))
    )
    done = 0
    for rate in BIAS_NSB_RATES_HZ:
        rates = np.full(N_PIXELS, rate)
        background = Background(rates, gains, sub_seed(seed, "bias", rate), BIAS_CHUNK_S)
        baselines = tracked_baselines(rates, gains)
        tables: list[PETable] = []
        max_chunks = max(1, int(pe_budget / (N_PIXELS * rate * BIAS_CHUNK_S)))
        for kind, thresholds in (("camera", BIAS_PATCH_THRESHOLDS_PE), ("pixel", BIAS_PIXEL_THRESHOLDS_PE)):
            silent = False
            for threshold in thresholds:
                done += 1
                progress.update(done)
                if silent:  # a lower threshold saw nothing in the whole budget
                    continue
                camera = make_flashcam(pixel_threshold(rate, threshold))
                trigger = camera_trigger(patches, baselines, threshold)
                count, chunks_used = 0, 0
                while count < BIAS_MIN_TRIGGERS and chunks_used < max_chunks:
                    if chunks_used == len(tables):
                        tables.append(background.next()[0])
                    pes = tables[chunks_used]
                    started = time.perf_counter()
                    if kind == "camera":
                        triggers = camera.simulate_events(
                            pes.channels, pes.times, trigger, N_PIXELS, weights=pes.weights
                        )[1]
                        found = triggers["time"]
                    else:
                        table = camera.simulate_pe_arrays(pes.channels, pes.times, weights=pes.weights).to_numpy()
                        found = (
                            table["trigger_time_s"]
                            + table["trigger_time_ticks"] * dz.FlashCamTrigger.SECONDS_PER_TICK
                            - TRIGGER_OFFSET * ADC_STEP_S
                        )
                    sim_seconds += time.perf_counter() - started
                    total_pes += len(pes)
                    count += int(np.count_nonzero(np.asarray(found) >= BIAS_WARMUP_S))
                    chunks_used += 1
                live = chunks_used * (BIAS_CHUNK_S - BIAS_WARMUP_S)
                points.append(BiasPoint(kind, rate, threshold, count, live))
                silent = count == 0
    progress.close()
    return BiasResult(points=points, sim_seconds=sim_seconds, total_pes=total_pes)


# --- MultiPMT ----------------------------------------------------------------------------


def make_multipmt() -> dz.MultiPMT:
    # The reference module of deravirazev.presets: a 1 ns TDC with a threshold of 0.3 PE,
    # and an ADC sample 11 ns after the threshold crossing, at the peak of its shaping.
    return presets.multipmt(seed=MPMT_SEED)


@dataclass
class MultiPMTResult:
    hits: list[MultiPMTHit]
    burst_times: FloatArray
    dark_pes: int
    burst_pes: int
    total_pes: int  # with the afterpulses
    sim_seconds: float
    delay_s: float


def run_multipmt(seed: int) -> MultiPMTResult:
    dark_channels, dark_times = sources.poisson(
        np.full(MPMT_CHANNELS, MPMT_DARK_RATE_HZ), MPMT_WINDOW_S, seed=sub_seed(seed, "multipmt dark")
    )
    # Bursts: a muon or a nearby decay lights several PMTs with a few PEs each, within a
    # few ns (light travel across a 17-inch sphere takes about 2 ns).
    rng = np.random.default_rng(seed + 1)
    burst_times = np.sort(rng.uniform(0.05, 0.95, size=MPMT_BURSTS)) * MPMT_WINDOW_S
    bursts: list[FloatArray] = [np.zeros(0)] * MPMT_CHANNELS
    for t_burst in burst_times:
        n_pmts = int(rng.integers(3, 16))
        for ch in rng.choice(MPMT_CHANNELS, size=n_pmts, replace=False):
            n = 1 + int(rng.poisson(2.0))
            times = t_burst + rng.uniform(0.0, 3.0) * NS + rng.normal(0.0, 1.0, size=n) * NS
            bursts[int(ch)] = np.concatenate((bursts[int(ch)], times))
    burst_channels, burst_times_flat = pe_table(bursts)
    channels, times, weights = sources.afterpulses(
        np.concatenate((dark_channels, burst_channels)),
        np.concatenate((dark_times, burst_times_flat)),
        seed=sub_seed(seed, "multipmt afterpulses"),
        components=AFTERPULSES,
    )

    try:
        module = make_multipmt()
    except RuntimeError as exc:
        raise DemoError(f"cannot build the MultiPMT module: {exc}") from exc
    delay = module.calibrate_delay(num_pes=1, num_sim=500)
    started = time.perf_counter()
    vector = module.simulate_pe_arrays(channels, times, weights=weights)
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
        dark_pes=len(dark_times),
        burst_pes=len(burst_times_flat),
        total_pes=len(times),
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


def camera_panel(
    fig: Figure,
    ax: Axes,
    res: FlashCamResult,
    values: FloatArray,
    title: str,
    label: str,
    cmap: Colormap,
    clim: tuple[float, float],
) -> None:
    from matplotlib.collections import PolyCollection

    collection = PolyCollection(
        hexagons(res.pix_x, res.pix_y, PIXEL_PITCH_DEG), cmap=cmap, edgecolors="0.3", linewidths=0.3
    )
    collection.set_array(np.ma.masked_invalid(values))
    collection.set_clim(*clim)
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
    from matplotlib import colormaps
    from matplotlib.collections import PolyCollection

    lsb_per_pe = ADC_GAIN_LSB * pulse_integral_samples()
    # The mean background of each pixel's window, in PEs: the map with the afterpulses.
    background_pe = res.nsb_rates * CHARGE_PER_PE * WAVEFORM_SAMPLES * ADC_STEP_S
    charge = np.full(N_PIXELS, np.nan)
    event = res.image_event
    if event is not None:
        for rec in res.event(event):
            # Flat-fielded: the charge in PEs of the pixel's own gain.
            charge[rec.channel] = rec.intsum / (lsb_per_pe * res.gains[rec.channel]) - background_pe[rec.channel]

    base = colormaps["viridis"]
    fig = new_figure(19.0, 6.0)
    ax_true, ax_background, ax_reco = fig.subplots(1, 3)
    image_clim = (0.0, float(res.image_pes.max()))
    camera_panel(
        fig,
        ax_true,
        res,
        res.image_pes.astype(np.float64),
        f"Cherenkov image: {int(res.image_pes.sum())} true PEs",
        "true Cherenkov PEs per pixel",
        base,
        image_clim,
    )
    level = background_pe * res.gains
    camera_panel(
        fig,
        ax_background,
        res,
        level,
        f"Background: NSB map with a star, afterpulses, {GAIN_PERCENT} gain spread",
        "mean background per window x gain (PE)",
        colormaps["magma"],
        (0.0, float(level.max())),
    )
    if event is None:
        title = "No camera trigger at the image time"
    else:
        title = f"Camera readout of all {N_PIXELS} pixels: charge from intsum"
        patch = res.patches[int(res.trigger_patches[event])]
        outline = PolyCollection(
            [hexagons(res.pix_x, res.pix_y, PIXEL_PITCH_DEG)[p] for p in patch],
            facecolors="none",
            edgecolors="tab:red",
            linewidths=1.6,
            zorder=3,
        )
        ax_reco.add_collection(outline)
    camera_panel(
        fig,
        ax_reco,
        res,
        charge,
        title,
        f"intsum / (gain x {lsb_per_pe:.0f} LSB per PE) - mean background (PE)",
        base.with_extremes(bad="0.85"),
        image_clim,
    )
    when = (
        ""
        if event is None
        else f", camera trigger {res.trigger_times[event] / NS - IMAGE_TIME_S / NS:.0f} ns after the image"
    )
    fig.suptitle(
        f"FlashCam, {N_PIXELS} pixels, NSB {NSB_RATE_HZ / 1e9:.1f} GHz per pixel and a star of "
        f"{STAR_RATE_HZ / 1e9:.1f} GHz more, reference afterpulses, {GAIN_PERCENT} gain spread{when}: "
        "zoom on the image\n"
        f"(red outline: first patch above {PATCH_THRESHOLD_PE:g} PE over the tracked baselines; "
        "charges below 0 drawn as 0)"
    )
    return save(fig, out / "flashcam_camera.png")


def plot_waveforms(res: FlashCamResult, out: Path) -> Path:
    """Four pixels of the image event: the brightest, the second, the dimmest with Cherenkov
    light, and the NSB-only pixel with the largest charge (near the star, as a rule)."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    event = res.image_event
    if event is None:
        raise DemoError("the camera did not trigger on the image: no readout to draw")
    records = {rec.channel: rec for rec in res.event(event)}
    lit = sorted((ch for ch in records if res.image_pes[ch] > 0), key=lambda ch: -int(res.image_pes[ch]))
    dark = max((ch for ch in records if res.image_pes[ch] == 0), key=lambda ch: records[ch].intsum)
    picks = [*lit[:2], lit[-1], dark]
    t_ref = IMAGE_TIME_S
    trigger = (res.trigger_times[event] - t_ref) / NS
    baselines = res.baselines
    fig = new_figure(12.0, 8.2)
    axes = fig.subplots(2, 2).ravel()
    for ax, channel in zip(axes, picks, strict=True):
        rec = records[channel]
        baseline = float(baselines[channel])
        t = (rec.start_s - t_ref + ADC_STEP_S * np.arange(len(rec.samples) + 1)) / NS
        t_lo, t_hi = t[0] - 40.0, t[-1] + 20.0
        ax.axvspan(t[0], t[-1], color="tab:blue", alpha=0.08)
        ax.stairs(rec.samples.astype(np.float64), t, color="tab:blue", lw=1.4, baseline=None)
        ax.axvline(trigger, color="tab:red", ls="--", lw=1.0)
        ax.axhline(ADC_OFFSET_LSB, color="0.4", ls=":", lw=1.0)
        ax.axhline(baseline, color="tab:green", ls=":", lw=1.0)
        ax.axhline(baseline + PIXEL_CLIP_PE * ADC_GAIN_LSB, color="tab:purple", ls="-.", lw=1.0)
        # PE arrivals at the photocathode; the PMT transit time delays the pulses by ~25 ns.
        for times, colour, height in (
            (res.nsb[channel], "0.5", 0.06),
            (res.pulses(channel), "tab:brown", 0.1),
            (res.image[channel], "tab:orange", 0.06),
        ):
            shown = (times - t_ref) / NS
            shown = shown[(shown >= t_lo) & (shown <= t_hi)]
            ax.vlines(shown, 0.0, height, transform=ax.get_xaxis_transform(), color=colour, lw=1.2)
        ax.set_xlim(t_lo, t_hi)
        top = max(ax.get_ylim()[1], baseline + 1.1 * PIXEL_CLIP_PE * ADC_GAIN_LSB)
        ax.set_ylim(ADC_OFFSET_LSB - 0.18 * (top - ADC_OFFSET_LSB), top)  # room for the PE ticks
        pes = int(res.image_pes[channel])
        kind = f"{pes} Cherenkov PE{'s' if pes > 1 else ''}" if pes else "NSB only"
        ax.set_title(
            f"pixel {channel}: {kind}, intsum {rec.intsum:.0f} LSB\n"
            f"NSB {res.nsb_rates[channel] / 1e9:.2f} GHz, gain {res.gains[channel]:.2f}",
            fontsize=11,
        )
        ax.set_xlabel(f"time - {t_ref / NS:.0f} ns (ns)")
        ax.set_ylabel("ADC sample (LSB)")
    legend = [
        Line2D([], [], color="tab:blue", lw=1.4, label="ADC samples of the readout window"),
        Patch(color="tab:blue", alpha=0.15, label="readout window (every pixel)"),
        Line2D([], [], color="tab:red", ls="--", label="camera trigger time"),
        Line2D([], [], color="tab:green", ls=":", label="tracked baseline (offset + pixel's mean background)"),
        Line2D([], [], color="tab:purple", ls="-.", label="pixel clip: largest share in a patch sum"),
        Line2D([], [], color="0.4", ls=":", label="ADC offset"),
        Line2D([], [], color="tab:orange", marker="|", ls="", ms=10, label="Cherenkov PE arrival"),
        Line2D([], [], color="0.5", marker="|", ls="", ms=10, label="NSB PE arrival"),
        Line2D([], [], color="tab:brown", marker="|", ls="", ms=10, label="afterpulse, late pulse or prepulse"),
    ]
    fig.legend(handles=legend, loc="outside lower center", ncols=4, fontsize=9)
    fig.suptitle(
        f"FlashCam readout of the camera trigger: {WAVEFORM_SAMPLES} samples of 4 ns in every pixel, "
        "PMT transit time about 25 ns\n"
        f"NSB map: {NSB_RATE_HZ / 1e9:.1f} GHz and a star of {STAR_RATE_HZ / 1e9:.1f} GHz more; "
        f"reference afterpulses; {GAIN_PERCENT} gain spread"
    )
    return save(fig, out / "flashcam_waveforms.png")


def poisson_interval(n: int) -> tuple[float, float]:
    """Distances from n down and up to the ends of its 68 % Poisson interval (Gehrels' approximations)."""
    lower = n * (1.0 - 1.0 / (9.0 * n) - 1.0 / (3.0 * math.sqrt(n))) ** 3
    upper = n + math.sqrt(n + 0.75) + 1.0
    return n - lower, upper - n


def plot_bias_curve(bias: BiasResult, out: Path) -> Path:
    fig = new_figure(9.5, 6.4)
    ax = fig.subplots()
    colours = ("tab:blue", "tab:red", "tab:green", "tab:purple")
    for colour, rate in zip(colours, BIAS_NSB_RATES_HZ, strict=False):
        for kind, style in (("camera", "o-"), ("pixel", "s--")):
            points = [p for p in bias.points if p.kind == kind and p.nsb_rate_hz == rate]
            seen = [p for p in points if p.triggers > 0]
            name = "camera trigger (patch sums)" if kind == "camera" else f"pixel trigger, sum over {N_PIXELS} pixels"
            ax.errorbar(
                [p.threshold_pe for p in seen],
                [p.rate_hz for p in seen],
                np.array([poisson_interval(p.triggers) for p in seen]).T / np.array([p.live_s for p in seen]),
                fmt=style,
                color=colour,
                ms=5,
                mfc=colour if kind == "camera" else "none",
                label=f"{name}, NSB {rate / 1e9:g} GHz",
            )
            silent = [p for p in points if p.triggers == 0]
            # No trigger in the time simulated: the 68 % upper limit of a Poisson rate, 1.14 / time.
            ax.plot(
                [p.threshold_pe for p in silent],
                [1.14 / p.live_s for p in silent],
                "v",
                color=colour,
                ms=7,
                mfc=colour if kind == "camera" else "none",
            )
    ax.axhline(1.0 / (WAVEFORM_SAMPLES * ADC_STEP_S), color="0.5", ls=":", lw=1.0)
    ax.text(
        0.5, 1.15 / (WAVEFORM_SAMPLES * ADC_STEP_S), "one readout per window length (100 ns)", fontsize=8, color="0.4"
    )
    ax.axvline(PATCH_THRESHOLD_PE, color="0.3", ls="-.", lw=1.0)
    ax.text(
        PATCH_THRESHOLD_PE,
        5e4,
        f" camera threshold of the\n demo (NSB {NSB_RATE_HZ / 1e9:g} GHz)",
        fontsize=8,
        color="0.3",
        va="bottom",
    )
    ax.plot([], [], "v", color="0.3", mfc="none", label="no trigger: 68 % upper limit (1.14 / simulated time)")
    ax.set_yscale("log")
    ax.set_ylim(3e4, 3e10)
    ax.set_xlim(0.0, max(BIAS_PATCH_THRESHOLDS_PE) + 3.0)
    ax.set_xlabel(
        f"threshold above the tracked baseline (PE at the peak of the 4-sample mean, "
        f"{filtered_pe_lsb():.1f} LSB per PE)"
    )
    ax.set_ylabel("trigger rate of the camera (Hz)")
    ax.set_title(
        f"Bias curve: {N_PIXELS}-pixel FlashCam camera, night-sky background only, the same rate in every pixel,\n"
        f"with the reference afterpulses and a {GAIN_PERCENT} gain spread (pixel trigger: one threshold at the mean "
        "gain);\n"
        f"patches of a pixel and its neighbours, pixel clip {PIXEL_CLIP_PE:g} PE at the peak; "
        "error bars: 68 % Poisson intervals"
    )
    ax.legend(fontsize=8, loc="upper right")
    ax.grid(True, which="major", color="0.9")
    return save(fig, out / "flashcam_bias_curve.png")


def plot_multipmt(res: MultiPMTResult, out: Path) -> Path:
    from matplotlib import colormaps
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    fig = new_figure(12.0, 8.0)
    ax_all, ax_zoom = fig.subplots(2, 1, height_ratios=(1.0, 1.0))
    t = np.array([h.time_s for h in res.hits]) / US
    ch = np.array([h.channel for h in res.hits])
    tot = np.array([h.tot_s for h in res.hits]) / NS
    for tb in res.burst_times:
        ax_all.axvline(tb / US, color="0.8", lw=3.0, zorder=0)
    points = ax_all.scatter(t, ch, c=tot, s=12, cmap="plasma", vmin=0.0, vmax=float(np.percentile(tot, 99)))
    fig.colorbar(points, ax=ax_all, label="time over threshold (ns)")
    ax_all.set_xlabel("hit time (µs)")
    ax_all.set_ylabel("PMT channel")
    ax_all.set_xlim(0.0, MPMT_WINDOW_S / US)
    ax_all.set_ylim(-1, MPMT_CHANNELS)
    ax_all.set_title(
        f"MultiPMT: {len(res.hits)} hits in {MPMT_WINDOW_S * 1e3:.0f} ms "
        f"({MPMT_DARK_RATE_HZ / 1e3:.0f} kHz dark rate per PMT, with the reference afterpulses; grey: bursts)"
    )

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
    ax_zoom.set_title(f"Largest coincidence: {len({h.channel for h in largest})} PMTs; bars from ToT start to end")
    return save(fig, out / "multipmt_hits.png")


# --- main ----------------------------------------------------------------------------------


def bias_lines(bias: BiasResult) -> list[str]:
    lines = []
    for rate in BIAS_NSB_RATES_HZ:
        for kind in ("camera", "pixel"):
            points = [p for p in bias.points if p.kind == kind and p.nsb_rate_hz == rate]
            shown = ", ".join(
                f"{p.threshold_pe:g}: {p.rate_hz:.2g}" if p.triggers else f"{p.threshold_pe:g}: <{1.14 / p.live_s:.1g}"
                for p in points
            )
            lines.append(f"  NSB {rate / 1e9:g} GHz, {kind:6s} PE: Hz  {shown}")
    return lines


def summary(fc: FlashCamResult, bias: BiasResult, mp: MultiPMTResult, figures: Sequence[Path], elapsed: float) -> str:
    event = fc.image_event
    accidental = len(fc.trigger_times) - (event is not None)
    groups = coincidences(mp.hits, MPMT_COINCIDENCE_S)
    image_line = (
        "none at the image"
        if event is None
        else f"{(fc.trigger_times[event] - IMAGE_TIME_S) / NS:.1f} ns after image, patch {fc.trigger_patches[event]}"
    )
    nsb_pes = sum(len(times) for times in fc.nsb)
    image_pes = int(fc.image_pes.sum())
    baselines = fc.baselines
    lines = [
        "FlashCam",
        f"  pixels                 {N_PIXELS} (hexagonal, {PIXEL_PITCH_DEG} deg pitch)",
        f"  PEs simulated          {len(fc.pes)} ({image_pes} Cherenkov, {nsb_pes} NSB over {WINDOW_S / US:.0f} us, "
        f"{len(fc.pes) - nsb_pes - image_pes} afterpulses, late pulses and prepulses)",
        f"  NSB map                {NSB_RATE_HZ / 1e9:.1f} GHz per pixel, a star of {STAR_RATE_HZ / 1e9:.1f} GHz more "
        f"at ({STAR_CENTRE_DEG[0]:g}, {STAR_CENTRE_DEG[1]:g}) deg, {STAR_SIGMA_DEG:g} deg wide",
        f"  PMTs                   reference afterpulses ({CHARGE_PER_PE:.3f} PE of charge per PE), gains spread by "
        f"{GAIN_PERCENT} ({fc.gains.min():.2f} to {fc.gains.max():.2f}), all as per-PE weights",
        f"  camera trigger         {len(fc.patches)} patches (pixel and direct neighbours), threshold "
        f"{PATCH_THRESHOLD_PE:g} PE = {PATCH_THRESHOLD_PE * filtered_pe_lsb():.0f} LSB on the 4-sample mean, "
        f"pixel clip {PIXEL_CLIP_PE * ADC_GAIN_LSB:.0f} LSB, baselines {baselines.min():.1f} to "
        f"{baselines.max():.1f} LSB (tracked: offset + each pixel's mean background)",
        f"  camera triggers        {len(fc.trigger_times)}: {image_line}; {accidental} accidental from NSB",
        f"  readout                {len(fc.records)} records of {WAVEFORM_SAMPLES} samples "
        f"({N_PIXELS} per camera trigger)",
        f"  run time               {fc.sim_seconds:.2f} s in simulate_events",
        f"  PEs per second         {len(fc.pes) / fc.sim_seconds:.3g}",
        "Bias curve (NSB only, the same in every pixel, with the afterpulses and the gain spread; thresholds in PE",
        "  at the peak of the 4-sample mean; pixel rates summed)",
        *bias_lines(bias),
        f"  run time               {bias.sim_seconds:.2f} s for {bias.total_pes} PEs",
        "MultiPMT",
        f"  channels               {MPMT_CHANNELS}",
        f"  PEs simulated          {mp.total_pes} ({mp.dark_pes} of {MPMT_DARK_RATE_HZ / 1e3:.0f} kHz dark rate, "
        f"{mp.burst_pes} in {MPMT_BURSTS} bursts, {mp.total_pes - mp.dark_pes - mp.burst_pes} afterpulses, "
        f"{MPMT_WINDOW_S * 1e3:.0f} ms)",
        f"  hits                   {len(mp.hits)}, {len(groups)} coincidences of >= 2 PMTs "
        f"within {MPMT_COINCIDENCE_S / NS:.0f} ns",
        f"  calibrated delay       {mp.delay_s / NS:.2f} ns (single PE to ToT start)",
        f"  run time               {mp.sim_seconds * 1e3:.1f} ms in simulate_pe_arrays",
        "Figures",
        *[f"  {path}" for path in figures],
        f"Total time {elapsed:.1f} s",
    ]
    return "\n".join(lines)


def run(out: Path, seed: int = DEFAULT_SEED, bias_budget: float = BIAS_PE_BUDGET) -> int:
    """The demo: figures into `out`, the summary on standard output; the exit status."""
    started = time.perf_counter()
    try:
        import matplotlib  # noqa: F401  # needed for the figures: say so before any work
    except ImportError as exc:
        print(f"demo: the figures need Matplotlib ({exc}): pip install 'deravirazev[demo]'", file=sys.stderr)
        return 1
    try:
        prepare_output(out)
        fc = run_flashcam(seed)
        bias = bias_curve(seed, fc.patches, fc.gains, bias_budget)
        mp = run_multipmt(seed)
        figures = [
            plot_waveforms(fc, out),
            plot_camera(fc, out),
            plot_bias_curve(bias, out),
            plot_multipmt(mp, out),
        ]
    except DemoError as exc:
        print(f"demo: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("demo: interrupted", file=sys.stderr)
        return 130
    print(summary(fc, bias, mp, figures, time.perf_counter() - started))
    return 0
