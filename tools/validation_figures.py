"""Figures of the physics validation: the records of the module against what the input files
imply, drawn, with the numbers behind them.

`make validate` runs this after the checks. Every figure compares simulated records with an
expectation computed by the validation suite's model (tests/validation/validation_model.py)
from the example files and the camera parameters (nothing fitted), and shows the residuals
in standard errors. Written to the output folder:
one PNG per figure, the points and expectations in figures.h5, a summary in figures.md.

    python3.14 tools/validation_figures.py --out build/<dir>/validation [--docs docs] [--only charge,nsb]

--docs also writes 128-colour copies of the figures that README.md shows into that folder.
Seeds are fixed, so two runs give the same figures.
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import h5py
import numpy as np
import numpy.typing as npt
from matplotlib.axes import Axes
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from PIL import Image
from scipy.special import ndtr
from tqdm import tqdm

# The expectations and the record readers are the validation suite's own.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "validation"))

from validation_events import EVENT_CAMERA, flat_field  # noqa: E402
from validation_model import (  # noqa: E402
    AMPLITUDE_SPECTRUM,
    FLASHCAM,
    MULTIPMT,
    NS,
    SIGMAS,
    TIME_SPECTRUM,
    BurstCharge,
    SampledPulse,
    Spectrum,
    burst_charge,
    clipped_burst_mean,
    patch_trigger_efficiency,
    single_pe_intsum,
)
from validation_modules import (  # noqa: E402
    EFFICIENCY_RANGE,
    INJECTED,
    OFFSET_SPREAD,
    PMTS,
    READOUT,
    SINGLES,
    TOP,
    background_chunks,
    calibration_run,
    chunks,
    count_multiplicities,
    expected_coincidences,
    hit_efficiency,
    range_density,
)
from validation_records import mean_and_error, relative_spread_and_error  # noqa: E402

import deravirazev as dz  # noqa: E402

FloatArray = npt.NDArray[np.float64]

ADC_STEP = FLASHCAM["adc_step"]
PMT_STEP = FLASHCAM["pmt_time_step"]
GAIN, OFFSET, NOISE = FLASHCAM["gain"], FLASHCAM["offset"], FLASHCAM["noise"]
HEADROOM = min(FLASHCAM["preamp_clip"], FLASHCAM["clip"]) - OFFSET  # LSB of signal before the bound
WINDOW_SAMPLES = 25
WINDOW = WINDOW_SAMPLES * ADC_STEP
SEPARATION = 1e-6  # bursts 1 us apart: the pulse (delay < 45 ns, 40 ns long) fits the 100 ns window
CHUNK = 2000  # windows per call: progress and Ctrl-C between calls
README_FIGURES = (
    "charge_linearity.png",
    "single_pe_charge.png",
    "nsb_baseline.png",
    "patch_trigger_efficiency.png",
    "flat_field.png",
    "afterpulse_delays.png",
    "afterpulse_autocorrelation.png",
    "multipmt_coincidences.png",
    "multipmt_calibration.png",
)


def camera(**changes: object) -> dz.FlashCam:
    """The README camera (validation_model.FLASHCAM) with some parameters changed."""
    return dz.FlashCam(**{**FLASHCAM, **changes})


@dataclass
class Inputs:
    amplitudes: Spectrum
    delays: Spectrum
    pulse: SampledPulse

    @property
    def pe_charge(self) -> float:
        """Mean intsum of one PE, LSB: gain x E[a] x pulse area in ADC samples."""
        return dz.single_pe_charge(camera())

    @property
    def enf(self) -> float:
        return dz.excess_noise_factor(camera())


@dataclass
class Outcome:
    """One figure: its file, the numbers for the summary and the arrays for figures.h5."""

    name: str
    path: Path
    lines: list[str] = field(default_factory=list)
    arrays: dict[str, FloatArray] = field(default_factory=dict)
    figure: Figure | None = None

    def finish(self, figure: Figure) -> Outcome:
        self.figure = figure
        return self


def new_figure(width: float, height: float) -> Figure:
    fig = Figure(figsize=(width, height), layout="constrained")
    FigureCanvasAgg(fig)
    return fig


def pull_axes(ax: Axes) -> None:
    """Residual panel: a band of +-2 standard errors and the checks' tolerance."""
    ax.axhspan(-2.0, 2.0, color="0.9", zorder=0)
    ax.axhline(0.0, color="0.4", lw=0.8)
    for side in (-SIGMAS, SIGMAS):
        ax.axhline(side, color="0.5", ls=":", lw=0.8)
    ax.set_ylim(-SIGMAS - 1.5, SIGMAS + 1.5)
    ax.set_ylabel("(measured - expected)\n/ standard error")


def identity_line(ax: Axes, x: FloatArray, y: FloatArray) -> None:
    """recovered = injected, over the range of both."""
    low, high = float(min(x.min(), y.min())), float(max(x.max(), y.max()))
    ends = [low - 0.05 * (high - low), high + 0.05 * (high - low)]
    ax.plot(ends, ends, "-", color="tab:blue", lw=1.2, label="recovered = injected")


def chi2_line(label: str, pulls: FloatArray) -> str:
    pulls = pulls[np.isfinite(pulls)]
    return (
        f"{label}: chi2/ndf = {float(np.sum(pulls**2)):.1f}/{len(pulls)}, "
        f"largest |pull| {float(np.max(np.abs(pulls))):.2f}"
    )


def burst_intsums(cam: dz.FlashCam, rng: np.random.Generator, counts: npt.NDArray[np.int64], bar: tqdm) -> FloatArray:
    """intsum of one 100 ns external window per burst of counts[k] PEs; each burst at a random
    time within an ADC step, so that every burst meets a uniformly random sampling phase."""
    parts = []
    for chunk in np.array_split(counts, max(1, math.ceil(len(counts) / CHUNK))):
        t = SEPARATION * (1 + np.arange(len(chunk)))
        pe_times = np.repeat(t + rng.uniform(0.0, ADC_STEP, len(chunk)), chunk)
        records = cam.simulate_external_trigger(pe_times, t, WINDOW).to_numpy()
        parts.append(records["intsum"].astype(np.float64))
        bar.update(len(chunk))
    return np.concatenate(parts)


# --- charge linearity and resolution ---------------------------------------------------------

LINEARITY_PES = (1, 2, 5, 10, 20, 50, 100, 200, 300, 500, 1000)


def poisson_average(function: Callable[[float], float], mean: float, points: int = 21) -> float:
    """E[function(n)] for n Poisson of the given mean: function on a grid over +-7 sd, interpolated."""
    sd = math.sqrt(mean)
    n = np.arange(max(0, math.floor(mean - 7.0 * sd)), math.ceil(mean + 7.0 * sd) + 1)
    log_pmf = n * math.log(mean) - mean - np.array([math.lgamma(k + 1.0) for k in n])
    weights = np.exp(log_pmf)
    grid = np.unique(np.round(np.linspace(n[0], n[-1], points)))
    values = np.interp(n, grid, [function(float(k)) for k in grid])
    return float(np.sum(weights * values) / np.sum(weights))


def charge_model(inputs: Inputs, n: float) -> BurstCharge:
    """Mean and variance of intsum for a Poisson number of PEs of mean n, without the bound."""
    return burst_charge(
        inputs.pulse, inputs.amplitudes, inputs.delays, GAIN, n, poisson=True, samples=WINDOW_SAMPLES, noise=NOISE
    )


def linearity(inputs: Inputs, windows: int) -> Outcome:
    """Poisson bursts of mean N PEs at the README camera (gain 16, noise 3 LSB): mean charge and
    relative spread against N times the single-PE charge and sqrt(ENF / N) plus noise."""
    q1 = inputs.pe_charge
    onset = HEADROOM / (GAIN * inputs.amplitudes.mean * float(inputs.pulse.kernel.max()))
    pes = np.array(LINEARITY_PES, dtype=np.float64)
    measured = np.zeros((len(pes), 4))  # mean/(N q1), its error, sd/mean, its error
    expected_mean = np.zeros(len(pes))
    expected_spread = np.full(len(pes), np.nan)  # only where no burst reaches the bound

    with tqdm(total=windows * len(pes), desc="linearity", unit="window", file=sys.stderr) as bar:
        for k, n in enumerate(LINEARITY_PES):
            rng = np.random.default_rng([1, n])
            charge = burst_intsums(camera(seed=300 + n), rng, rng.poisson(n, windows), bar)
            mean, mean_error = mean_and_error(charge)
            spread, spread_error = relative_spread_and_error(charge)
            measured[k] = (mean / (n * q1), mean_error / (n * q1), spread, spread_error)
            model = charge_model(inputs, n)
            # The bound cuts samples once N E[a] nears the onset: expectation from the cut samples.
            if n + 8.0 * math.sqrt(n * inputs.enf) < onset:
                expected_mean[k] = model.mean / (n * q1)
                expected_spread[k] = math.sqrt(model.variance) / model.mean
            else:
                clipped = poisson_average(
                    lambda m: clipped_burst_mean(inputs.pulse, inputs.amplitudes, inputs.delays, GAIN, m, HEADROOM),
                    n,
                )
                expected_mean[k] = clipped / (n * q1)

    # The resolution model on a dense grid below the onset: sqrt(ENF/N + noise/(N q1)^2 + phase).
    dense = np.geomspace(1.0, onset, 60)
    dense_spread = np.array(
        [math.sqrt(model.variance) / model.mean for model in (charge_model(inputs, n) for n in dense)]
    )

    mean_pull = (measured[:, 0] - expected_mean) / measured[:, 1]
    spread_pull = (measured[:, 2] - expected_spread) / measured[:, 3]

    fig = new_figure(8.0, 10.0)
    ax_mean, ax_spread, ax_pull = fig.subplots(3, 1, sharex=True, height_ratios=(1.0, 1.4, 0.8))
    for ax in (ax_mean, ax_spread, ax_pull):
        ax.axvspan(onset, 1500.0, color="tab:red", alpha=0.08, lw=0)
        ax.axvline(onset, color="tab:red", ls="--", lw=1.0)
    ax_mean.errorbar(pes, measured[:, 0], measured[:, 1], fmt="o", color="k", ms=4, label="simulated")
    ax_mean.plot(
        pes, expected_mean, "-", color="tab:blue", lw=1.2, label="expected: N x 1-PE charge, samples cut at the bound"
    )
    ax_mean.axhline(1.0, color="0.5", ls=":", lw=0.8)
    ax_mean.set_ylabel("mean intsum / (N x 1-PE charge)")
    fig.suptitle(
        f"Charge linearity and resolution: Poisson bursts of mean N PEs, gain {GAIN:g} LSB, noise {NOISE:g} LSB,\n"
        f"1-PE charge {q1:.2f} LSB, {windows} windows of {WINDOW_SAMPLES} samples per point"
    )
    ax_mean.text(
        onset * 1.08,
        0.55,
        f"pre-amplifier bound\n({HEADROOM:.0f} LSB above offset)\nreached at the\npulse peak: N = {onset:.0f}",
        color="tab:red",
        fontsize=8,
    )
    ax_mean.legend(loc="lower left", fontsize=8)

    ax_spread.errorbar(pes, measured[:, 2], measured[:, 3], fmt="o", color="k", ms=4, label="simulated sd / mean")
    ax_spread.plot(
        dense,
        np.sqrt(inputs.enf / dense),
        "--",
        color="tab:green",
        lw=1.2,
        label=f"Poisson limit sqrt(ENF / N), ENF = {inputs.enf:.3f} (amplitude spectrum)",
    )
    ax_spread.plot(
        dense,
        dense_spread,
        "-",
        color="tab:blue",
        lw=1.2,
        label=f"expected: + noise sqrt({WINDOW_SAMPLES} (noise² + 1/12)) / (N x 1-PE charge) + shared sampling phase",
    )
    ax_spread.text(
        onset * 1.08,
        float(np.nanmax(measured[pes > onset, 2])) * 1.25,
        "cut samples compress\nthe spread (no model)",
        color="tab:red",
        fontsize=8,
    )
    ax_spread.set_yscale("log")
    ax_spread.set_ylabel("relative charge resolution sd / mean")
    ax_spread.legend(loc="lower left", fontsize=8)

    pull_axes(ax_pull)
    ax_pull.plot(pes, mean_pull, "o", color="k", ms=4, label="mean")
    ax_pull.plot(pes, spread_pull, "s", mfc="none", color="tab:blue", ms=5, label="sd / mean (below the bound)")
    ax_pull.legend(loc="lower left", fontsize=8, ncols=2)
    ax_pull.set_xscale("log")
    ax_pull.set_xlim(0.7, 1500.0)
    ax_pull.set_xlabel("mean number of PEs per burst N")

    out = Outcome("charge_linearity", Path("charge_linearity.png"))
    out.lines = [
        chi2_line("mean intsum against N x 1-PE charge (bound included)", mean_pull),
        chi2_line("sd / mean against the model below the bound", spread_pull),
        f"ENF {inputs.enf:.4f}; 1-PE charge {q1:.3f} LSB; bound reached at the pulse peak by N = {onset:.0f}; "
        f"mean intsum / linear at N = 1000: {measured[-1, 0]:.3f}",
    ]
    out.arrays = {
        "pes": pes,
        "measured_mean_ratio": measured[:, 0],
        "measured_mean_ratio_error": measured[:, 1],
        "measured_spread": measured[:, 2],
        "measured_spread_error": measured[:, 3],
        "expected_mean_ratio": expected_mean,
        "expected_spread": expected_spread,
    }
    return out.finish(fig)


# --- single-PE charge -------------------------------------------------------------------------------


BIN_LSB = 3


def single_pe(inputs: Inputs, windows: int) -> Outcome:
    """Histogram of the intsum of single PEs against the amplitude spectrum scaled by the
    pulse-sum factor: noise 0 (the ADC's rounding and the phase-dependent taps as only
    additions) and the README camera's noise of 3 LSB per sample."""
    q1 = inputs.pe_charge
    values, weights = single_pe_intsum(inputs.pulse, inputs.amplitudes, GAIN, OFFSET, cells=10_000)
    cells, probabilities = inputs.amplitudes.cells(10_000)
    taps = inputs.pulse.taps
    unrounded = (GAIN * cells[:, None] * taps[None, :]).ravel()
    unrounded_weights = np.repeat(probabilities, len(taps)) / len(taps)
    window_noise = math.sqrt(WINDOW_SAMPLES * (NOISE**2 + 1.0 / 12.0))

    fig = new_figure(12.0, 6.6)
    axes = fig.subplots(2, 2, sharex="col", height_ratios=(2.2, 1.0))
    out = Outcome("single_pe_charge", Path("single_pe_charge.png"))
    x_density = np.linspace(0.0, float(inputs.amplitudes.x[-1]), 600)
    with tqdm(total=2 * windows, desc="single PE", unit="window", file=sys.stderr) as bar:
        for column, noise in enumerate((0.0, NOISE)):
            rng = np.random.default_rng([2, column])
            charge = burst_intsums(camera(noise=noise, seed=400 + column), rng, np.ones(windows, np.int64), bar)
            lowest = 0.0 if noise == 0.0 else -1.5
            # Equal bins of whole LSB: intsum is an integer.
            edges = np.arange(math.floor(lowest * q1), 3.0 * q1, BIN_LSB) - 0.5
            observed = np.histogram(charge, edges)[0].astype(np.float64)
            if noise == 0.0:
                expected = np.histogram(values, edges, weights=weights)[0] * windows
            else:
                cdf = np.array([np.sum(unrounded_weights * ndtr((e - unrounded) / window_noise)) for e in edges])
                expected = np.diff(cdf) * windows
            inside = expected >= 5.0
            pulls = np.where(inside, (observed - expected) / np.sqrt(np.maximum(expected, 1e-300)), np.nan)
            width = np.diff(edges) / q1
            centres = (edges[:-1] + edges[1:]) / 2.0 / q1

            ax, ax_pull = axes[0, column], axes[1, column]
            smearing = "ADC rounding" if noise == 0.0 else f"noise {window_noise:.1f} LSB per window"
            ax.stairs(
                expected / (windows * width),
                edges / q1,
                color="tab:blue",
                lw=1.4,
                label=f"expected: amplitude spectrum x taps at each phase, {smearing}",
            )
            a1 = inputs.amplitudes.mean
            ax.plot(
                x_density,
                np.interp(x_density * a1, inputs.amplitudes.x, inputs.amplitudes.f) * a1,
                "--",
                color="tab:green",
                lw=1.0,
                label="amplitude spectrum, density of a / E[a]",
            )
            ax.errorbar(
                centres,
                observed / (windows * width),
                np.sqrt(observed) / (windows * width),
                fmt="o",
                color="k",
                ms=2.5,
                lw=0.8,
                label=f"simulated, {windows} single PEs",
            )
            ax.set_ylabel("probability density (1 / PE)")
            ax.set_title(f"noise {noise:g} LSB per sample ({'rounding alone' if noise == 0.0 else 'README camera'})")
            spectrum_top = float(inputs.amplitudes.f.max()) * a1
            ax.set_ylim(0.0, 1.3 * max(float(np.max(expected / (windows * width))), spectrum_top))
            ax.legend(fontsize=8, loc="upper right")
            pull_axes(ax_pull)
            ax_pull.plot(centres, pulls, "o", color="k", ms=2.5)
            ax_pull.set_xlabel(f"intsum / {q1:.2f} LSB (charge in mean PEs: gain x E[a] x pulse sum)")
            ax_pull.set_xlim(lowest, 3.0)
            out.lines.append(chi2_line(f"noise {noise:g} LSB: histogram against the expectation", pulls))
            out.arrays |= {
                f"noise{noise:g}_edges_lsb": edges,
                f"noise{noise:g}_observed": observed,
                f"noise{noise:g}_expected": expected,
            }
    fig.suptitle(
        f"Single-PE charge: intsum of one PE in a {WINDOW_SAMPLES}-sample window against the amplitude spectrum\n"
        f"(x scaled by gain {GAIN:g} LSB x pulse sum {inputs.pulse.area_samples:.4f} ADC samples; "
        "residuals per bin with at least 5 expected entries)"
    )
    return out.finish(fig)


# --- night-sky baseline shift ---------------------------------------------------------------------

NSB_RATES = (0.0, 0.05e9, 0.1e9, 0.2e9, 0.3e9, 0.5e9, 0.7e9, 1.0e9)
NSB_FIRST = 1e-6  # the background has reached its steady state
NSB_SPACING = 200e-9  # windows 200 ns apart: no pulse reaches two windows


def nsb_samples(cam: dz.FlashCam, rng: np.random.Generator, rate: float, windows: int, bar: tqdm) -> FloatArray:
    parts = []
    for chunk in np.array_split(np.arange(windows), max(1, math.ceil(windows / CHUNK))):
        span = NSB_FIRST + NSB_SPACING * len(chunk) + 1e-6
        pe_times = np.sort(rng.uniform(0.0, span, rng.poisson(rate * span)))
        triggers = NSB_FIRST + NSB_SPACING * np.arange(len(chunk))
        records = cam.simulate_external_trigger(pe_times, triggers, WINDOW).to_numpy()
        parts.append(records["waveform"].astype(np.float64))
        bar.update(len(chunk))
    return np.concatenate(parts)


def nsb_baseline(inputs: Inputs, windows: int) -> Outcome:
    """Mean and variance of the samples under Poisson background (Campbell's theorem): shift
    gain x rate x E[a] x pulse area, variance gain^2 x rate x E[a^2] x integral of pulse^2
    plus noise^2 + 1/12. Errors from the spread of the per-window averages."""
    kernel = inputs.pulse.kernel
    area = PMT_STEP * float(kernel.sum())  # s
    square_area = PMT_STEP * float((kernel**2).sum())
    a1, a2 = inputs.amplitudes.moment(1), inputs.amplitudes.moment(2)
    rates = np.array(NSB_RATES)
    shift = np.zeros((len(rates), 2))
    variance = np.zeros((len(rates), 2))
    with tqdm(total=windows * len(rates), desc="night-sky background", unit="window", file=sys.stderr) as bar:
        for k, rate in enumerate(NSB_RATES):
            rng = np.random.default_rng([3, k])
            samples = nsb_samples(camera(seed=500 + k), rng, rate, windows, bar)
            mean = float(samples.mean())
            squares = ((samples - mean) ** 2).mean(axis=1)
            shift[k] = (mean - OFFSET, float(samples.mean(axis=1).std(ddof=1)) / math.sqrt(windows))
            variance[k] = (float(squares.mean()), float(squares.std(ddof=1)) / math.sqrt(windows))
    reference = camera()
    expected_shift = np.array([dz.baseline(reference, rate) - OFFSET for rate in NSB_RATES])
    expected_variance = np.array([dz.baseline_variance(reference, rate) for rate in NSB_RATES])
    shift_pull = (shift[:, 0] - expected_shift) / shift[:, 1]
    variance_pull = (variance[:, 0] - expected_variance) / variance[:, 1]

    fig = new_figure(12.0, 6.4)
    axes = fig.subplots(2, 2, sharex="col", height_ratios=(2.2, 1.0))
    panels = (
        (
            shift,
            expected_shift,
            shift_pull,
            "baseline shift: mean sample - offset (LSB)",
            "gain x rate x E[a] x pulse area (LSB)",
            "mean",
        ),
        (
            variance,
            expected_variance,
            variance_pull,
            "sample variance (LSB²)",
            "gain² x rate x E[a²] x ∫pulse² dt + noise² + 1/12 (LSB²)",
            "variance",
        ),
    )
    for column, (values, expected, pulls, ylabel, xlabel, _) in enumerate(panels):
        ax, ax_pull = axes[0, column], axes[1, column]
        top = float(expected.max()) * 1.05
        ax.plot([0.0, top], [0.0, top], "-", color="tab:blue", lw=1.2, label="expected (measured = expected)")
        ax.errorbar(
            expected,
            values[:, 0],
            values[:, 1],
            fmt="o",
            color="k",
            ms=4,
            label=f"simulated, {windows} windows of {WINDOW_SAMPLES} samples per rate",
        )
        for rate, x, y in zip(rates, expected, values[:, 0], strict=True):
            ax.annotate(
                f"{rate / 1e9:g} GHz", (x, y), textcoords="offset points", xytext=(-8, 7), fontsize=7, ha="right"
            )
        ax.set_ylabel(ylabel)
        ax.legend(loc="upper left", fontsize=8)
        pull_axes(ax_pull)
        ax_pull.plot(expected, pulls, "o", color="k", ms=4)
        ax_pull.set_xlabel(xlabel)
    axes[0, 0].set_title(f"Baseline shift (E[a] = {a1:.3f}, pulse area {area / 1e-9:.3f} ns, gain {GAIN:g} LSB)")
    axes[0, 1].set_title(f"Sample variance (E[a²] = {a2:.3f}, ∫pulse² dt = {square_area / 1e-9:.3f} ns)")
    fig.suptitle(
        "Night-sky background: ADC samples of external windows against Campbell's theorem, "
        "NSB rate 0 to 1 GHz per pixel"
    )

    out = Outcome("nsb_baseline", Path("nsb_baseline.png"))
    out.lines = [
        chi2_line("baseline shift against gain x rate x E[a] x pulse area", shift_pull),
        chi2_line("sample variance against Campbell", variance_pull),
        f"shift per GHz {GAIN * 1e9 * a1 * area:.2f} LSB; "
        f"at 1 GHz measured {shift[-1, 0]:.2f} ± {shift[-1, 1]:.2f} LSB",
    ]
    out.arrays = {
        "rate_hz": rates,
        "measured_shift": shift[:, 0],
        "measured_shift_error": shift[:, 1],
        "expected_shift": expected_shift,
        "measured_variance": variance[:, 0],
        "measured_variance_error": variance[:, 1],
        "expected_variance": expected_variance,
    }
    return out.finish(fig)


# --- camera trigger: efficiency of one patch -------------------------------------------------------

PATCH_PES = np.arange(24, 50)
PATCH_THRESHOLD = 360.0  # LSB of the filtered patch sum above the baselines: about 35 PE
PATCH_CLIP = 4095.0  # above any pixel's signal here: the patch sums linearly
EVENT_SPACING = 1e-6


def seven_pixels() -> tuple[FloatArray, FloatArray]:
    """A pixel and its six neighbours on a hexagonal grid of pitch 1."""
    angles = np.radians(60.0 * np.arange(6))
    return np.concatenate(([0.0], np.cos(angles))), np.concatenate(([0.0], np.sin(angles)))


def patch_triggers(
    cam: dz.FlashCam, trigger: dz.PatchTrigger, rng: np.random.Generator, pes: int, trials: int, bar: tqdm
) -> int:
    """Events of `pes` PEs spread uniformly over the seven pixels, at one time each (random within
    an ADC step), 1 us apart: how many of them the patch triggers on."""
    fired = 0
    for chunk in np.array_split(np.arange(trials), max(1, math.ceil(trials / CHUNK))):
        burst = EVENT_SPACING * (1 + np.arange(len(chunk))) + rng.uniform(0.0, ADC_STEP, len(chunk))
        times = np.repeat(burst, pes)
        channels = rng.integers(0, 7, len(times))
        _, triggers = cam.simulate_events(channels, times, trigger, 7)
        # The pulse comes 20 to 50 ns after the PE; a trigger belongs to the event before it.
        event = np.searchsorted(burst, triggers["time"], side="right") - 1
        after = triggers["time"] - burst[np.clip(event, 0, None)]
        fired += len(np.unique(event[(event >= 0) & (after < 0.5 * EVENT_SPACING)]))
        bar.update(len(chunk))
    return fired


def wilson(k: FloatArray, n: int, z: float = 1.0) -> tuple[FloatArray, FloatArray]:
    """Lower and upper ends of the binomial (Wilson score) interval of z standard errors."""
    p = k / n
    centre = (p + z * z / (2 * n)) / (1 + z * z / n)
    half = z * np.sqrt(p * (1 - p) / n + z * z / (4 * n * n)) / (1 + z * z / n)
    return centre - half, centre + half


def trigger_efficiency(inputs: Inputs, trials: int) -> Outcome:
    """Efficiency of one patch (a pixel and its six neighbours, from neighbour_patches) against
    the number of PEs of a compact image on it, without night-sky background; the expectation
    is the exact distribution of the filtered sum of all PEs' pulses at its peak sample."""
    x, y = seven_pixels()
    patches = [list(patch) for patch in dz.neighbour_patches(x, y)]
    patch = patches[0]
    assert sorted(patch) == list(range(7)), f"the centre's patch is {patch}"
    trigger = dz.PatchTrigger([patch], PATCH_CLIP, PATCH_THRESHOLD)
    weights = list(FLASHCAM["trigger_kernel"])
    norm = float(FLASHCAM["trigger_norm"])

    fired = np.zeros(len(PATCH_PES))
    with tqdm(total=trials * len(PATCH_PES), desc="patch trigger", unit="event", file=sys.stderr) as bar:
        for k, pes in enumerate(PATCH_PES):
            rng = np.random.default_rng([4, int(pes)])
            fired[k] = patch_triggers(camera(seed=600 + int(pes)), trigger, rng, int(pes), trials, bar)

    # Noise and rounding reach the sum only from the pixels with signal: on average
    # 7 (1 - (6/7)^N) of them.
    def noise_sd(n: FloatArray) -> FloatArray:
        lit = 7.0 * (1.0 - (6.0 / 7.0) ** n)
        return np.sqrt(lit * float(np.sum(np.square(weights))) * (NOISE**2 + 1.0 / 12.0)) / norm

    dense = np.arange(PATCH_PES[0] - 4, PATCH_PES[-1] + 5, dtype=np.float64)
    model = patch_trigger_efficiency(
        inputs.pulse, inputs.amplitudes, inputs.delays, GAIN, weights, norm, PATCH_THRESHOLD, dense, noise_sd(dense)
    )
    expected = np.interp(PATCH_PES, dense, model)
    per_pe = dz.trigger_peak(camera())
    spread = trials * expected * (1.0 - expected)
    pulls = np.where(spread >= 2.0, (fired - trials * expected) / np.sqrt(np.maximum(spread, 1e-300)), np.nan)
    efficiency = fired / trials
    low, high = wilson(fired, trials)

    fig = new_figure(8.0, 7.0)
    ax, ax_pull = fig.subplots(2, 1, sharex=True, height_ratios=(2.2, 1.0))
    ax.axvline(
        PATCH_THRESHOLD / per_pe,
        color="tab:red",
        ls="--",
        lw=1.0,
        label=f"threshold: {PATCH_THRESHOLD:g} LSB / {per_pe:.2f} LSB (one PE at the filter's peak, best phase)",
    )
    ax.plot(
        dense,
        model,
        "-",
        color="tab:blue",
        lw=1.2,
        label="expected: amplitude spectrum, delays, pulse shape and noise of the lit pixels",
    )
    bars = (np.maximum(efficiency - low, 0.0), np.maximum(high - efficiency, 0.0))
    ax.errorbar(
        PATCH_PES,
        efficiency,
        bars,
        fmt="o",
        color="k",
        ms=4,
        label=f"simulated, {trials} events per point (binomial 68 % intervals)",
    )
    ax.set_ylabel("trigger efficiency")
    ax.set_ylim(-0.03, 1.12)
    ax.legend(loc="lower right", fontsize=8)
    fig.suptitle(
        "Camera trigger efficiency of one patch of 7 pixels (a pixel and its neighbours):\n"
        f"threshold {PATCH_THRESHOLD:g} LSB on the patch sum of 4-sample means above the offset;\n"
        "N PEs at one time spread over the patch, no night-sky background"
    )
    pull_axes(ax_pull)
    ax_pull.plot(PATCH_PES, pulls, "o", color="k", ms=4)
    ax_pull.set_xlabel("PEs in the patch N")

    out = Outcome("patch_trigger_efficiency", Path("patch_trigger_efficiency.png"))
    half = float(np.interp(0.5, model, dense))
    out.lines = [
        chi2_line("efficiency against the expectation (points with n p (1 - p) >= 2)", pulls),
        f"threshold {PATCH_THRESHOLD:g} LSB = {PATCH_THRESHOLD / per_pe:.1f} PE at the filter's peak; "
        f"expected 50 % at N = {half:.1f}",
    ]
    out.arrays = {
        "pes": PATCH_PES.astype(np.float64),
        "fired": fired,
        "trials": np.full(len(fired), float(trials)),
        "expected": expected,
    }
    return out.finish(fig)


# --- flat field: injected pixel gains and delays against what the records give back --------------------

FLAT_FIELD_PIXELS = 64
FLAT_FIELD_PES = 50.0
FLAT_FIELD_GAIN_SIGMA = 0.1
FLAT_FIELD_DELAY_SIGMA = 1e-9


def flat_field_figure(inputs: Inputs, events: int) -> Outcome:
    """The same light (Poisson, mean 50 PEs) in every pixel of a 64-pixel camera, each PE weighted
    with its pixel's injected gain and shifted by its pixel's injected delay: mean intsum over
    50 x the 1-PE charge against the gain, and the mean charge centroid relative to the event's
    pixels against the delay less the mean delay."""
    gains, delays = dz.sources.channel_spread(
        FLAT_FIELD_PIXELS, 2024, gain_sigma=FLAT_FIELD_GAIN_SIGMA, delay_sigma=FLAT_FIELD_DELAY_SIGMA
    )
    with tqdm(total=1, desc="flat field", unit="run", file=sys.stderr) as bar:
        result = flat_field(
            camera(**EVENT_CAMERA),
            gains,
            delays,
            FLAT_FIELD_PES,
            inputs.pe_charge,
            events,
            np.random.default_rng([5, events]),
        )
        bar.update(1)
    injected_delays = (delays - delays.mean()) / 1e-9
    panels = (
        (
            gains,
            result.recovered_gains,
            result.gain_errors,
            result.gain_pulls(),
            "injected gain",
            "recovered gain: mean intsum / (50 x 1-PE charge)",
        ),
        (
            injected_delays,
            result.recovered_delays / 1e-9,
            result.delay_errors / 1e-9,
            result.delay_pulls(),
            "injected delay less the mean (ns)",
            "recovered delay: mean charge centroid\nless the event's mean over the pixels (ns)",
        ),
    )
    fig = new_figure(12.0, 6.4)
    axes = fig.subplots(2, 2, sharex="col", height_ratios=(2.2, 1.0))
    for column, (x, y, error, pulls, xlabel, ylabel) in enumerate(panels):
        ax, ax_pull = axes[0, column], axes[1, column]
        identity_line(ax, x, y)
        ax.errorbar(x, y, error, fmt="o", color="k", ms=3, label=f"{FLAT_FIELD_PIXELS} pixels, {events} events")
        ax.set_ylabel(ylabel)
        ax.legend(loc="upper left", fontsize=8)
        pull_axes(ax_pull)
        ax_pull.plot(x, pulls, "o", color="k", ms=3)
        ax_pull.set_xlabel(xlabel)
    axes[0, 0].set_title(f"Gains: log-normal, mean 1, relative spread {FLAT_FIELD_GAIN_SIGMA:g} (per-PE weights)")
    axes[0, 1].set_title(f"Delays: gaussian, spread {FLAT_FIELD_DELAY_SIGMA / 1e-9:g} ns (PE times shifted)")
    fig.suptitle(
        f"Flat field: Poisson light of mean {FLAT_FIELD_PES:g} PEs in every pixel, camera trigger on any pixel, "
        f"{EVENT_CAMERA['waveform_samples']}-sample windows"
    )
    out = Outcome("flat_field", Path("flat_field.png"))
    out.lines = [
        chi2_line("recovered gains against injected", result.gain_pulls()),
        chi2_line("recovered delays against injected (less the mean)", result.delay_pulls()),
        f"median gain error {float(np.median(result.gain_errors)):.4f}, "
        f"median delay error {float(np.median(result.delay_errors)) / 1e-12:.1f} ps",
    ]
    out.arrays = {
        "injected_gains": gains,
        "recovered_gains": result.recovered_gains,
        "gain_errors": result.gain_errors,
        "injected_delays_s": delays,
        "recovered_delays_s": result.recovered_delays,
        "delay_errors_s": result.delay_errors,
    }
    return out.finish(fig)


# --- driver ---------------------------------------------------------------------------------------------

# --- the PE sources -------------------------------------------------------------------------


def afterpulse_delays(inputs: Inputs, pes: int) -> Outcome:
    """The delays of the reference afterpulse components, one PE per channel at time 0, against
    each component's table: pulses per bin against pes x probability x the table's mass in the bin."""
    outcome = Outcome("afterpulse_delays", Path("afterpulse_delays.png"))
    components = dz.sources.reference_afterpulses()
    _, times, _ = dz.sources.afterpulses(np.arange(pes), np.zeros(pes), seed=401, components=components)
    delays = times[times != 0.0]
    fig = new_figure(12.0, 5.5)
    axes = fig.subplots(2, 3, sharex="col", height_ratios=(3, 1))
    names = ("prepulses", "late pulses", "afterpulses")
    for column, (c, name) in enumerate(zip(components, names, strict=True)):
        table = Spectrum(c.delay_times, c.delay_density)
        edges = np.linspace(c.delay_times[0], c.delay_times[-1], 41)
        counts = np.histogram(delays, edges)[0].astype(np.float64)
        expected = pes * c.probability * np.diff(table.cdf(edges))
        pulls = (counts - expected) / np.sqrt(np.maximum(expected, 1.0))
        unit = 1e-6 if name == "afterpulses" else 1e-9
        centres = (edges[:-1] + edges[1:]) / 2.0 / unit
        top, bottom = axes[0, column], axes[1, column]
        top.stairs(expected, edges / unit, color="C1", label="probability x table")
        top.errorbar(centres, counts, np.sqrt(counts), fmt="o", ms=3, color="C0", label="pulses")
        top.set_title(f"{name}: p = {c.probability:g}, weight {c.weight:g}")
        top.set_ylabel("pulses per bin")
        top.legend(fontsize=8)
        bottom.plot(centres, pulls, "o", ms=3)
        pull_axes(bottom)
        bottom.set_xlabel("delay (us)" if name == "afterpulses" else "delay (ns)")
        outcome.lines.append(chi2_line(f"{name}, {int(counts.sum()):,} pulses", pulls))
        outcome.arrays[f"{name.replace(' ', '_')}_counts"] = counts
        outcome.arrays[f"{name.replace(' ', '_')}_expected"] = expected
    fig.suptitle(f"Afterpulse delays of {pes:,} PEs against the tables of reference_afterpulses()")
    return outcome.finish(fig)


def autocorrelation(inputs: Inputs, duration_ms: int) -> Outcome:
    """Hit-time differences of a MultiPMT channel fed Poisson PEs at R with a late-pulse
    component (p, f uniform over 300-500 ns): flat at r^2 T per unit difference, from a
    sideband, plus T R p q^2 f(dt), q = r / (R (1 + p))."""
    from test_sources import AUTO_COMPONENT, AUTO_RATE, SIDEBAND, hit_time_differences

    outcome = Outcome("autocorrelation", Path("afterpulse_autocorrelation.png"))
    duration = duration_ms * 1e-3
    _, times = dz.sources.poisson([AUTO_RATE], duration, seed=402)
    _, times, _ = dz.sources.afterpulses(
        np.zeros(len(times), dtype=np.int32), times, seed=403, components=[AUTO_COMPONENT]
    )
    camera = dz.presets.multipmt(seed=404, tot_noise=0.0, tot_jitter=0.0)
    hits = np.sort(camera.simulate(times).to_numpy()["time"])
    diffs = hit_time_differences(hits, SIDEBAND[1])
    width = 10e-9
    edges = np.arange(150.5e-9, SIDEBAND[1] + width / 2, width)  # between grid points, as SIDEBAND
    counts = np.histogram(diffs, edges)[0].astype(np.float64)
    in_side = np.count_nonzero((diffs >= SIDEBAND[0]) & (diffs < SIDEBAND[1]))
    flat = in_side / (SIDEBAND[1] - SIDEBAND[0]) * width
    p = AUTO_COMPONENT.probability
    n = len(hits)
    table = Spectrum(AUTO_COMPONENT.delay_times, AUTO_COMPONENT.delay_density)
    expected = flat + n**2 * p / (duration * AUTO_RATE * (1.0 + p) ** 2) * np.diff(table.cdf(edges))
    pulls = (counts - expected) / np.sqrt(np.maximum(expected, 1.0))
    centres = (edges[:-1] + edges[1:]) / 2.0 / 1e-9
    fig = new_figure(8.0, 5.5)
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=(3, 1))
    top.stairs(expected, edges / 1e-9, color="C1", label="flat + R p q$^2$ f($\\Delta t$) T")
    top.errorbar(centres, counts, np.sqrt(counts), fmt="o", ms=3, color="C0", label="hit pairs")
    top.axhline(flat, color="0.5", ls="--", lw=0.8, label="flat level (sideband)")
    top.set_ylabel(f"hit pairs per {width / 1e-9:g} ns")
    top.legend(fontsize=8)
    top.set_title(
        f"MultiPMT, {AUTO_RATE:g} Hz PEs with late pulses p = {p:g} over 300-500 ns, {duration:g} s, {n:,} hits"
    )
    bottom.plot(centres, pulls, "o", ms=3)
    pull_axes(bottom)
    bottom.set_xlabel("hit-time difference (ns)")
    outcome.lines.append(chi2_line("hit pairs per bin (the table's edges are blurred by the transit spread)", pulls))
    outcome.arrays.update(edges=edges, counts=counts, expected=expected)
    return outcome.finish(fig)


# --- multi-PMT modules through the MultiPMT readout -------------------------------------------------------

MODULE_WINDOW = 25 * NS  # find's window: a decay's hits span more with a chance of 3e-5 to 2e-4
COINCIDENCE_MODULES = 4
CALIBRATION_MODULES = 2


def counted[T](items: Iterable[T], bar: tqdm) -> Iterator[T]:
    for item in items:
        yield item
        bar.update(1)


def multipmt_readout() -> tuple[dz.MultiPMT, float, FloatArray]:
    """The readout without discriminator noise, its hit efficiency and the density of a hit's time."""
    amplitudes, delays = Spectrum.read(AMPLITUDE_SPECTRUM), Spectrum.read(TIME_SPECTRUM)
    kernel = dz.spectra.read(MULTIPMT["tot_pulse_shape"])[1]
    camera = dz.presets.multipmt(**READOUT, seed=501)
    return camera, hit_efficiency(amplitudes, kernel), range_density(amplitudes, delays, kernel)


def multipmt_coincidences(inputs: Inputs, seconds: int) -> Outcome:
    """Coincidences of the hits of 4 modules by multiplicity, from decays alone (10 x longer),
    singles alone and both, against the injected rates through the hit efficiency."""
    camera, eps, density = multipmt_readout()
    expected = expected_coincidences(eps, density, MODULE_WINDOW)
    style = {"singles and decays": ("k", "o"), "decays": ("tab:blue", "s"), "singles": ("tab:red", "^")}
    longer = {"decays": 10}  # cheap: no singles to read out
    multiplicities = np.arange(2, TOP)  # TOP holds pile-up beyond the decays' 5
    fig = new_figure(9.0, 7.0)
    ax, ax_pull = fig.subplots(2, 1, sharex=True, height_ratios=(2.2, 1.0))
    pull_axes(ax_pull)
    out = Outcome("multipmt_coincidences", Path("multipmt_coincidences.png"))
    total = sum(chunks(seconds * longer.get(name, 1)) for name, *_ in expected.runs())
    with tqdm(total=total, desc="multi-PMT coincidences", unit="chunk", file=sys.stderr) as bar:
        for k, (name, singles, decays, all_rates) in enumerate(expected.runs()):
            colour, marker = style[name]
            rates = all_rates[2:TOP]
            duration = float(seconds * longer.get(name, 1))
            pieces = background_chunks(COINCIDENCE_MODULES, duration, 510 + 10 * k, singles, decays)
            counts, hits = count_multiplicities(camera, counted(pieces, bar), MODULE_WINDOW)
            exposure = COINCIDENCE_MODULES * duration
            measured = counts[2:TOP] / exposure
            shown = rates * exposure >= 1.0
            errors = np.sqrt(np.maximum(rates, 1.0 / exposure) / exposure)
            pulls = np.where(rates * exposure >= 5.0, (measured - rates) / errors, np.nan)
            ax.plot(multiplicities[shown], rates[shown], "-", color=colour, lw=1.0, alpha=0.7)
            ax.errorbar(
                multiplicities[shown],
                measured[shown],
                errors[shown],
                fmt=marker,
                color=colour,
                mfc="none" if k < 2 else colour,
                ms=5,
                label=f"{name}: {exposure:g} module-seconds, {hits / exposure:,.0f} hits per module-second",
            )
            ax_pull.plot(multiplicities, pulls, marker, color=colour, mfc="none" if k < 2 else colour, ms=5)
            out.lines.append(
                chi2_line(f"{name}, multiplicity 2 to {TOP - 1}", pulls)
                + "; per module "
                + ", ".join(
                    f"{n}: {m:.4g} (exp. {e:.4g}) Hz" for n, m, e in zip(multiplicities, measured, rates, strict=True)
                )
            )
            out.arrays[f"{name.replace(' ', '_')}_measured_hz"] = measured
            out.arrays[f"{name.replace(' ', '_')}_expected_hz"] = rates
    ax.set_yscale("log")
    ax.set_ylabel("coincidences per second and module")
    ax.legend(loc="upper right", fontsize=8)
    ax.text(
        0.02,
        0.04,
        "lines: expected from the injected rates, eps = "
        f"{eps:.4f} (amplitude spectrum) and the run rule\nof the {MODULE_WINDOW / NS:g} ns window; "
        "with both, a decay gains a single at (2 window - its hits' span) x rate",
        transform=ax.transAxes,
        fontsize=8,
    )
    ax_pull.set_xlabel(f"multiplicity (hits of distinct PMTs within {MODULE_WINDOW / NS:g} ns)")
    ax_pull.set_xticks(multiplicities)
    fig.suptitle(
        "Coincidences of 31-PMT modules read out by the MultiPMT camera: decays of multiplicity\n"
        f"2 to 5 at {', '.join(f'{r:g}' for r in INJECTED)} Hz and {SINGLES / 1e3:g} kHz singles per PMT, "
        "each PE a hit with probability eps"
    )
    return out.finish(fig)


def multipmt_calibration(inputs: Inputs, seconds: int) -> Outcome:
    """Injected per-PMT time offsets and efficiencies of 2 modules against those the pair time
    differences of their hits give back."""
    camera, _, density = multipmt_readout()
    rng = np.random.default_rng([6, seconds])
    with tqdm(total=chunks(seconds), desc="multi-PMT calibration", unit="chunk", file=sys.stderr) as bar:
        result = calibration_run(
            camera, CALIBRATION_MODULES, float(seconds), 520, rng, density, progress=lambda: bar.update(1)
        )
    offsets, offset_errors = result.recovered_offsets()
    efficiencies, efficiency_errors = result.recovered_efficiencies()
    injected_offsets, injected_efficiencies = result.injected_offsets(), result.injected_efficiencies()
    offset_pulls = (offsets - injected_offsets) / offset_errors
    efficiency_pulls = (efficiencies - injected_efficiencies) / efficiency_errors
    ndf = CALIBRATION_MODULES * (PMTS - 1)
    offset_chi2 = sum(s.against(o) for s, o in zip(result.times, result.offsets, strict=True))
    efficiency_chi2 = sum(s.against(np.log(e)) for s, e in zip(result.logs, result.efficiencies, strict=True))
    panels = (
        (
            injected_offsets / NS,
            offsets / NS,
            offset_errors / NS,
            offset_pulls,
            "injected offset less the module's mean (ns)",
            "recovered offset (ns)",
            f"Time offsets: gaussian, {OFFSET_SPREAD / NS:g} ns; chi2 {offset_chi2:.1f}/{ndf}",
        ),
        (
            injected_efficiencies,
            efficiencies,
            efficiency_errors,
            efficiency_pulls,
            "injected efficiency over the module's geometric mean",
            "recovered efficiency",
            f"Efficiencies: uniform {EFFICIENCY_RANGE[0]:g} to {EFFICIENCY_RANGE[1]:g}; "
            f"chi2 {efficiency_chi2:.1f}/{ndf}",
        ),
    )
    fig = new_figure(12.0, 6.4)
    axes = fig.subplots(2, 2, sharex="col", height_ratios=(2.2, 1.0))
    for column, (x, y, error, pulls, xlabel, ylabel, title) in enumerate(panels):
        ax, ax_pull = axes[0, column], axes[1, column]
        identity_line(ax, x, y)
        for module, marker in zip(range(CALIBRATION_MODULES), "os^", strict=False):
            ax.errorbar(
                x[module],
                y[module],
                error[module],
                fmt=marker,
                mfc="none" if module else "k",
                color="k",
                ms=4,
                label=f"module {module}: {PMTS} PMTs",
            )
            ax_pull.plot(x[module], pulls[module], marker, mfc="none" if module else "k", color="k", ms=4)
        ax.set_ylabel(ylabel)
        ax.set_title(title, fontsize=10)
        ax.legend(loc="upper left", fontsize=8)
        pull_axes(ax_pull)
        ax_pull.set_xlabel(xlabel)
    fig.suptitle(
        f"Calibration of {CALIBRATION_MODULES} 31-PMT modules read out by the MultiPMT camera, {seconds} s of singles "
        "and decays each: a gaussian on a flat floor\n"
        f"fitted to the time differences of each of {result.pairs} PMT pairs, "
        "then least squares for the offsets (t_j - t_i = o_j - o_i) and log efficiencies\n"
        "(area_ij = A_ij eff_i eff_j x a constant, A_ij from the decays' selection scheme), each of mean 0 per module"
    )
    out = Outcome("multipmt_calibration", Path("multipmt_calibration.png"))
    out.lines = [
        f"injected time offsets against the recovered, chi2/ndf = {offset_chi2:.1f}/{ndf} (full covariance)",
        f"injected efficiencies against the recovered, chi2/ndf = {efficiency_chi2:.1f}/{ndf} (full covariance)",
        chi2_line("offset pulls", offset_pulls.ravel()),
        chi2_line("efficiency pulls", efficiency_pulls.ravel()),
        f"pairs against the solutions: time differences {sum(s.chi2 for s in result.times):.1f}/"
        f"{sum(s.ndf for s in result.times)}, log areas {sum(s.chi2 for s in result.logs):.1f}/"
        f"{sum(s.ndf for s in result.logs)}; median errors {float(np.median(offset_errors)) / 1e-12:.0f} ps, "
        f"{float(np.median(efficiency_errors)):.4f}",
    ]
    out.arrays = {
        "injected_offsets_s": result.offsets,
        "recovered_offsets_s": offsets,
        "offset_errors_s": offset_errors,
        "injected_efficiencies": result.efficiencies,
        "recovered_efficiencies": efficiencies,
        "efficiency_errors": efficiency_errors,
    }
    return out.finish(fig)


FIGURES: dict[str, tuple[Callable[[Inputs, int], Outcome], int, int]] = {
    # name: (function, windows quick, windows full)
    "charge": (linearity, 2000, 20_000),
    "single_pe": (single_pe, 20_000, 400_000),
    "nsb": (nsb_baseline, 2000, 20_000),
    "trigger": (trigger_efficiency, 1000, 10_000),
    "flat_field": (flat_field_figure, 2000, 20_000),
    # PEs; ms of MultiPMT hits
    "afterpulse_delays": (afterpulse_delays, 200_000, 2_000_000),
    "autocorrelation": (autocorrelation, 200, 2000),
    # s per module (the decays alone 10 x longer)
    "multipmt_coincidences": (multipmt_coincidences, 2, 10),
    "multipmt_calibration": (multipmt_calibration, 10, 100),
}


def reduced_copy(source: Path, target: Path) -> None:
    """128 colours: a small file for the repository."""
    with Image.open(source) as image:
        image.convert("RGB").quantize(colors=128, method=Image.Quantize.MEDIANCUT).save(target, optimize=True)


def write_numbers(folder: Path, outcomes: Sequence[Outcome], mode: str, seconds: float) -> Path:
    with h5py.File(folder / "figures.h5", "w") as h5:
        for outcome in outcomes:
            group = h5.create_group(outcome.name)
            for key, value in outcome.arrays.items():
                group.create_dataset(key, data=value)
    lines = [f"## Validation figures ({mode})", ""]
    for outcome in outcomes:
        lines.append(f"- `{outcome.path.name}`")
        lines += [f"  - {line}" for line in outcome.lines]
    lines += [
        "",
        f"{seconds:.1f} s; residuals in standard errors of the simulated points; "
        "expectations from validation_model.py, nothing fitted.",
    ]
    target = folder / "figures.md"
    target.write_text("\n".join(lines) + "\n")
    return target


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("--out", type=Path, required=True, help="folder for the figures and numbers")
    parser.add_argument(
        "--docs", type=Path, default=None, help="also write 128-colour copies of the README figures here"
    )
    parser.add_argument("--only", default=",".join(FIGURES), help=f"comma-separated subset of {', '.join(FIGURES)}")
    parser.add_argument("--quick", action="store_true", help="a tenth of the statistics (a look at the layout)")
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    names = [name.strip() for name in args.only.split(",") if name.strip()]
    unknown = sorted(set(names) - set(FIGURES))
    if unknown:
        print(f"figures: unknown figure(s) {', '.join(unknown)}; choose from {', '.join(FIGURES)}", file=sys.stderr)
        return 2
    args.out.mkdir(parents=True, exist_ok=True)
    inputs = Inputs(
        amplitudes=Spectrum.read(AMPLITUDE_SPECTRUM),
        delays=Spectrum.read(TIME_SPECTRUM),
        pulse=SampledPulse.read(FLASHCAM["pulse_shape"], PMT_STEP, ADC_STEP),
    )
    started = time.perf_counter()
    outcomes = []
    try:
        for name in names:
            function, quick, full = FIGURES[name]
            outcome = function(inputs, quick if args.quick else full)
            outcome.path = args.out / outcome.path
            assert outcome.figure is not None
            outcome.figure.savefig(outcome.path, dpi=110)
            outcomes.append(outcome)
            print(f"{outcome.path}", *[f"  {line}" for line in outcome.lines], sep="\n")
    except KeyboardInterrupt:
        print("figures: interrupted; figures written so far are complete", file=sys.stderr)
        return 130
    summary = write_numbers(args.out, outcomes, "quick" if args.quick else "full", time.perf_counter() - started)
    print(summary)
    if args.docs is not None:
        for outcome in outcomes:
            if outcome.path.name in README_FIGURES:
                reduced_copy(outcome.path, args.docs / outcome.path.name)
                print(args.docs / outcome.path.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
