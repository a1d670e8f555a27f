"""Dense NumPy/SciPy versions of the two readout chains: what a user would write without
the module, for comparison in the benchmark.

Each channel's PEs are histogrammed on the full PMT grid between the first and the last
delayed PE, convolved with the pulse shape by overlap-add, decimated to the ADC clock with
a random phase, given gain, offset, clipping and gaussian noise on every sample and rounded;
the FlashCam trigger runs its integer kernel over the whole ADC trace, the MultiPMT
discriminator compares the noisy shaped trace with its threshold. Transit times and
amplitudes are drawn exactly from the piecewise-linear spectra by inverting their CDF.

The physics is that of the module, but not the random numbers (NumPy's generator), and
grid and edge details are simplified where a user would simplify them. The trigger and hit
counts come out of the same order as the module's.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from scipy import signal

from deravirazev import spectra
from workloads import Workload

FloatArray = npt.NDArray[np.float64]


class PiecewiseLinear:
    """Sampler of the density that linear interpolation of (x, w) describes."""

    def __init__(self, x: FloatArray, w: FloatArray) -> None:
        areas = 0.5 * (w[1:] + w[:-1]) * np.diff(x)
        total = float(areas.sum())
        self.x = x
        self.w = w / total
        self.cumulative = np.concatenate(([0.0], np.cumsum(areas) / total))

    def sample(self, rng: np.random.Generator, n: int) -> FloatArray:
        u = rng.random(n)
        k = np.clip(np.searchsorted(self.cumulative, u, side="right") - 1, 0, len(self.x) - 2)
        left = self.x[k]
        width = self.x[k + 1] - left
        d0 = self.w[k]
        slope = (self.w[k + 1] - d0) / width
        rest = u - self.cumulative[k]
        # Solves d0 s + slope s^2 / 2 = rest in the form that stays exact for slope -> 0.
        root = np.sqrt(np.maximum(d0 * d0 + 2.0 * slope * rest, 0.0))
        return left + 2.0 * rest / (d0 + root)


@dataclass
class Chain:
    time: PiecewiseLinear
    amplitude: PiecewiseLinear
    pmt_step: float
    adc_step: float
    ratio: int
    kernel: FloatArray
    config: dict[str, Any]


def load_chain(config: dict[str, Any], pulse_key: str) -> Chain:
    time = PiecewiseLinear(*spectra.read(config["time_spectrum"]))
    amplitude = PiecewiseLinear(*spectra.read(config["amplitude_spectrum"]))
    _, kernel = spectra.read(config[pulse_key])
    pmt_step = float(config["pmt_time_step"])
    adc_step = float(config["adc_step"])
    return Chain(time, amplitude, pmt_step, adc_step, int(round(adc_step / pmt_step)), kernel, config)


def analogue(
    chain: Chain, rng: np.random.Generator, times: FloatArray, span: tuple[float, float] | None = None
) -> tuple[int, FloatArray]:
    """PE impulses histogrammed on the PMT grid: (index of bin 0, amplitudes per bin)."""
    delayed = times + chain.time.sample(rng, len(times))
    amplitudes = chain.amplitude.sample(rng, len(times))
    index = np.floor(delayed / chain.pmt_step + 0.001).astype(np.int64)
    lo = int(index.min()) if len(index) else 0
    hi = int(index.max()) if len(index) else 0
    if span is not None:
        lo = min(lo, int(math.floor(span[0] / chain.pmt_step)))
        hi = max(hi, int(math.ceil(span[1] / chain.pmt_step)))
    return lo, np.bincount(index - lo, weights=amplitudes, minlength=hi - lo + 1)


def shape(wave: FloatArray, kernel: FloatArray) -> FloatArray:
    return signal.oaconvolve(wave, kernel)


def digitise(
    chain: Chain,
    rng: np.random.Generator,
    lo: int,
    shaped: FloatArray,
    gain: float,
    offset: float,
    preamp_clip: float,
    noise: float,
    clip: float,
) -> tuple[int, FloatArray]:
    """ADC trace: (ADC index of sample 0, samples as float)."""
    phase = int(rng.integers(chain.ratio))
    first = (phase - lo) % chain.ratio
    sampled = shaped[first :: chain.ratio]
    x = np.clip(sampled * gain + offset, 0.0, preamp_clip)
    x += rng.normal(0.0, noise, len(x))
    np.clip(x, 0.0, clip, out=x)
    return (lo + first - phase) // chain.ratio, np.floor(x + 0.5)


# --- FlashCam -----------------------------------------------------------------------------


def flashcam_records(chain: Chain, q0: int, adc: FloatArray, starts: list[int]) -> list[tuple[int, float, FloatArray]]:
    c = chain.config
    n = int(c["waveform_samples"])
    offset = float(c["offset"])
    records = []
    for start in starts:
        window = np.full(n, math.trunc(offset), dtype=np.float64)
        a, b = max(start - q0, 0), min(start - q0 + n, len(adc))
        if b > a:
            window[a - (start - q0) : b - (start - q0)] = adc[a:b]
        records.append((start, float(np.sum(window - offset)), window.astype(np.uint16)))
    return records


def flashcam_trigger(chain: Chain, adc: FloatArray) -> list[int]:
    c = chain.config
    kernel = np.asarray(c["trigger_kernel"], dtype=np.float64)
    sig = np.convolve(adc, kernel)[: len(adc)]
    normalised = np.trunc(sig / int(c["trigger_norm"]))
    candidates = np.flatnonzero(normalised > int(c["adc_threshold"]))
    candidates = candidates[candidates >= len(kernel)]
    n, retrigger = int(c["waveform_samples"]), int(c["retrigger_offset"])
    triggers: list[int] = []
    last = -(1 << 62)
    for j in candidates.tolist():
        d = j - last
        if d < retrigger:
            continue
        last = j if d >= n else last + n
        triggers.append(last)
    return triggers


def flashcam_channel(chain: Chain, rng: np.random.Generator, times: FloatArray) -> int:
    c = chain.config
    if len(times) == 0:
        rng.integers(chain.ratio)
        return 0
    lo, wave = analogue(chain, rng, times)
    q0, adc = digitise(
        chain, rng, lo, shape(wave, chain.kernel), c["gain"], c["offset"], c["preamp_clip"], c["noise"], c["clip"]
    )
    starts = [q0 + t + int(c["trigger_offset"]) for t in flashcam_trigger(chain, adc)]
    return len(flashcam_records(chain, q0, adc, [s for s in starts if s >= 0]))


def flashcam_external(
    chain: Chain, rng: np.random.Generator, times: FloatArray, triggers: FloatArray, window: float
) -> int:
    c = chain.config
    span = (float(triggers.min()) - 50e-9, float(triggers.max()) + window) if len(triggers) else None
    lo, wave = analogue(chain, rng, times, span)
    q0, adc = digitise(
        chain, rng, lo, shape(wave, chain.kernel), c["gain"], c["offset"], c["preamp_clip"], c["noise"], c["clip"]
    )
    n = int(round(window / chain.adc_step))
    records = []
    for t in triggers:
        start = int(math.floor(t / chain.adc_step + 0.001)) - q0
        samples = adc[start : start + n]
        records.append((float(t), float(np.sum(samples - c["offset"])), samples.astype(np.uint16)))
    return len(records)


# --- MultiPMT -----------------------------------------------------------------------------


@dataclass
class MultiPMTChain:
    adc: Chain
    tot_kernel: FloatArray


def load_multipmt(config: dict[str, Any]) -> MultiPMTChain:
    _, tot_kernel = spectra.read(config["tot_pulse_shape"])
    return MultiPMTChain(load_chain(config, "adc_pulse_shape"), tot_kernel)


def tot_hits(m: MultiPMTChain, rng: np.random.Generator, lo: int, wave: FloatArray) -> list[tuple[float, float]]:
    c = m.adc.config
    step = m.adc.pmt_step
    noisy = shape(wave, m.tot_kernel)
    noisy += rng.normal(0.0, c["tot_noise"], len(noisy))
    above = noisy >= c["tot_threshold"]
    rising = np.flatnonzero(above[1:] & ~above[:-1]) + 1
    if len(above) and above[0]:
        rising = np.concatenate(([0], rising))
    below = np.flatnonzero(~above)
    dead = int(round(c["tot_dead_time"] / step))
    tot_step = c["tot_step"]
    hits = []
    last_end = -(1 << 62)
    for r in rising.tolist():
        if r <= last_end + dead:
            continue
        k = np.searchsorted(below, r + dead + 1)
        end = int(below[k]) if k < len(below) else len(above)
        start_t = (lo + r) * step + rng.normal(0.0, c["tot_jitter"])
        end_t = (lo + end) * step + rng.normal(0.0, c["tot_jitter"])
        hits.append((round(start_t / tot_step) * tot_step, round(end_t / tot_step) * tot_step))
        last_end = end
    return hits


def multipmt_channel(m: MultiPMTChain, rng: np.random.Generator, times: FloatArray) -> int:
    c = m.adc.config
    if len(times) == 0:
        rng.integers(m.adc.ratio)
        return 0
    lo, wave = analogue(m.adc, rng, times)
    hits = tot_hits(m, rng, lo, wave)
    q0, adc = digitise(
        m.adc,
        rng,
        lo,
        shape(wave, m.adc.kernel),
        c["adc_gain"],
        c["adc_offset"],
        c["adc_clip"],
        c["adc_noise"],
        c["adc_clip"],
    )
    records = []
    for start, end in hits:
        q = int(math.floor((start + c["sample_delay"]) / m.adc.adc_step + 0.001)) - q0
        sample = int(adc[q]) if 0 <= q < len(adc) else 0
        records.append((start, end - start, sample))
    return len(records)


# --- entry point --------------------------------------------------------------------------


def prepare(workload: Workload) -> Callable[[np.random.Generator], int]:
    """Loads the spectra and pulse shapes once; returns simulate(rng) -> number of records."""
    if workload.camera == "flashcam":
        chain = load_chain(workload.config, "pulse_shape")
        if workload.mode == "external":
            ((_, times),) = workload.channels
            triggers, window = workload.trigger_times, workload.readout_window
            return lambda rng: flashcam_external(chain, rng, times, triggers, window)
        return lambda rng: sum(flashcam_channel(chain, rng, times) for _, times in workload.channels)
    m = load_multipmt(workload.config)
    return lambda rng: sum(multipmt_channel(m, rng, times) for _, times in workload.channels)
