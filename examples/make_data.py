"""Writes the example PMT spectra and pulse shapes to python/deravirazev/data/, the data
folder of the package (deravirazev.presets.DATA once installed or built).

Run it inside the project environment:

    tools/pyenv run python3.14 examples/make_data.py

Every file is a plain two-column text file (x, y per line, whitespace separated, no header:
the reader stops at the first token that is not a number, so a comment line would end the
data). The shapes are analytic stand-ins with the typical sizes quoted for current
photomultipliers and readout electronics, not measurements of a particular device:

time_spectrum.txt
    PMT transit time: a gaussian peak of 0.45 ns standard deviation (about 1.06 ns FWHM)
    plus a late tail holding 4 % of the PEs, an exponential of 5 ns folded with the same
    gaussian. Transit-time spreads of about 1 ns FWHM are quoted in the data sheets of fast
    1.5- to 3-inch tubes (Hamamatsu PMT handbook; the PMT characterisation studies for the
    Cherenkov Telescope Array); the late tail stands for photo-electrons scattered
    elastically at the first dynode, which arrive a few to some tens of ns late with a
    probability of a few per cent. The peak sits at 25 ns, a typical absolute transit time
    of such tubes; the delay calibration of a camera measures it back. x in seconds.
amplitude_spectrum.txt
    Single-PE amplitude: a gaussian peak of relative width 0.35 (single-PE charge
    resolutions of 30-40 % are typical for these tubes, same sources) plus a low-charge
    component of 15 %, an exponential of 0.25 times the peak position, for PEs that miss
    part of the first-dynode gain. x is rescaled so that the mean amplitude is exactly 1:
    the cameras' gain then means LSB per average PE at the pulse peak.
flashcam_pulse_shape.txt
    Sampling-camera pulse on the 0.25 ns PMT grid: a unipolar semi-gaussian
    (t/tau)^3 exp(-t/tau) with tau = 2.45 ns, about 10 ns FWHM, 40 ns long, peak 1. The
    FlashCam camera digitises at 250 MS/s (4 ns per sample) and shapes single-PE pulses to
    a width of several ns (FlashCam design papers, Puehlhofer et al.).
multipmt_tot_pulse_shape.txt
    Discriminator pulse of a multi-PMT module on a 1 ns grid, equal to the TDC step:
    (t/tau) exp(-t/tau) with tau = 8 ns, peak 1 at 8 ns, 80 ns long. At a threshold of
    0.3 PE it gives a single-PE time over threshold of about 25 ns, the size reported for
    the 3-inch PMTs of the KM3NeT optical modules (31 PMTs, ToT readout with 1 ns
    resolution).
multipmt_adc_pulse_shape.txt
    Slower charge-sensitive shaping for the one ADC sample per hit, on the 1 ns PMT grid:
    (t/tau)^2 exp(-t/tau) with tau = 6 ns, peak 1 at 12 ns, about 19 ns FWHM, 80 ns long.
    Sampling it 11 ns after the ToT start reads it near its maximum.

All pulse shapes start at t = 0 (they are causal kernels) and have peak 1, so a PE of
amplitude a contributes a times the shape; the ADC gain converts that to LSB.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]

DATA_DIR = Path(__file__).resolve().parents[1] / "python" / "deravirazev" / "data"

NS = 1e-9

# Transit-time spectrum.
TT_PEAK = 25.0 * NS
TT_SIGMA = 0.45 * NS
TT_LATE_FRACTION = 0.04
TT_LATE_DECAY = 5.0 * NS
TT_GRID = (20.0 * NS, 45.0 * NS, 0.1 * NS)

# Single-PE amplitude spectrum (units of the gaussian peak position before rescaling).
SPE_RESOLUTION = 0.35
SPE_LOW_FRACTION = 0.15
SPE_LOW_DECAY = 0.25
SPE_GRID = (0.0, 3.5, 0.025)

# Pulse shapes: (time step, length, power n, time constant).
FLASHCAM_STEP = 0.25 * NS
FLASHCAM_LENGTH = 40.0 * NS
FLASHCAM_POWER = 3
FLASHCAM_TAU = 2.45 * NS

MULTIPMT_STEP = 1.0 * NS
MULTIPMT_LENGTH = 80.0 * NS
TOT_POWER = 1
TOT_TAU = 8.0 * NS
ADC_POWER = 2
ADC_TAU = 6.0 * NS


def grid(start: float, stop: float, step: float) -> FloatArray:
    """Equally spaced points from start to stop inclusive, computed as start + i * step."""
    n = int(round((stop - start) / step))
    return start + step * np.arange(n + 1, dtype=np.float64)


def gaussian(x: FloatArray, mean: float, sigma: float) -> FloatArray:
    return np.exp(-0.5 * ((x - mean) / sigma) ** 2) / (sigma * math.sqrt(2.0 * math.pi))


def exp_modified_gaussian(x: FloatArray, mean: float, sigma: float, decay: float) -> FloatArray:
    """Density of gaussian(mean, sigma) plus an exponential delay of the given mean."""
    lam = 1.0 / decay
    arg = (mean + lam * sigma**2 - x) / (math.sqrt(2.0) * sigma)
    erfc = np.array([math.erfc(a) for a in arg], dtype=np.float64)
    # Far below the peak exp() grows while erfc() vanishes; the grids used here stay within
    # a few ns of the peak, where the product is computed without overflow.
    return 0.5 * lam * np.exp(0.5 * lam * (2.0 * mean + lam * sigma**2 - 2.0 * x)) * erfc


def time_spectrum() -> tuple[FloatArray, FloatArray]:
    t = grid(*TT_GRID)
    density = (1.0 - TT_LATE_FRACTION) * gaussian(t, TT_PEAK, TT_SIGMA)
    density += TT_LATE_FRACTION * exp_modified_gaussian(t, TT_PEAK, TT_SIGMA, TT_LATE_DECAY)
    return t, density / density.max()


def piecewise_linear_mean(x: FloatArray, y: FloatArray) -> float:
    """Mean of the density that linear interpolation of (x, y) describes, as sampled."""
    a, b = x[:-1], x[1:]
    fa, fb = y[:-1], y[1:]
    mass = float(np.sum((b - a) * (fa + fb) / 2.0))
    first_moment = float(np.sum((b - a) / 6.0 * (fa * (2.0 * a + b) + fb * (a + 2.0 * b))))
    return first_moment / mass


def amplitude_spectrum() -> tuple[FloatArray, FloatArray]:
    x = grid(*SPE_GRID)
    density = (1.0 - SPE_LOW_FRACTION) * gaussian(x, 1.0, SPE_RESOLUTION)
    density += SPE_LOW_FRACTION * np.exp(-x / SPE_LOW_DECAY) / SPE_LOW_DECAY
    density /= density.max()
    # Rescale the abscissa so that the distribution the camera samples has mean 1.
    return x / piecewise_linear_mean(x, density), density


def pulse_shape(step: float, length: float, power: int, tau: float) -> tuple[FloatArray, FloatArray]:
    """Unipolar (t/tau)^power exp(-t/tau) on [0, length], peak normalised to 1."""
    t = grid(0.0, length, step)
    shape = (t / tau) ** power * np.exp(-t / tau)
    return t, shape / shape.max()


def write_two_columns(path: Path, x: FloatArray, y: FloatArray) -> None:
    if len(x) != len(y) or len(x) < 2:
        raise ValueError(f"{path.name}: need at least two (x, y) pairs of equal length")
    if not np.all(np.diff(x) > 0.0):
        raise ValueError(f"{path.name}: x must increase strictly")
    if np.any(y < 0.0) or not np.all(np.isfinite(y)):
        raise ValueError(f"{path.name}: y must be finite and non-negative")
    lines = [f"{xi:.9e} {yi:.9e}\n" for xi, yi in zip(x, y, strict=True)]
    path.write_text("".join(lines), encoding="ascii")


def example_files() -> dict[str, tuple[FloatArray, FloatArray]]:
    return {
        "time_spectrum.txt": time_spectrum(),
        "amplitude_spectrum.txt": amplitude_spectrum(),
        "flashcam_pulse_shape.txt": pulse_shape(FLASHCAM_STEP, FLASHCAM_LENGTH, FLASHCAM_POWER, FLASHCAM_TAU),
        "multipmt_tot_pulse_shape.txt": pulse_shape(MULTIPMT_STEP, MULTIPMT_LENGTH, TOT_POWER, TOT_TAU),
        "multipmt_adc_pulse_shape.txt": pulse_shape(MULTIPMT_STEP, MULTIPMT_LENGTH, ADC_POWER, ADC_TAU),
    }


def write_all(folder: Path) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for name, (x, y) in example_files().items():
        path = folder / name
        write_two_columns(path, x, y)
        written.append(path)
    return written


def main() -> int:
    for path in write_all(DATA_DIR):
        print(f"wrote {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
