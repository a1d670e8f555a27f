"""Sparse numba versions of the two readout chains: what a user of the Python peer
simulations would write with numba, for comparison in the benchmark.

Event-driven loops in @njit functions, one compiled call per workload over all its
channels. Per PE a transit-time delay and an amplitude are drawn from the piecewise-linear
spectra by inverting their CDF (searched from a guide table) and put on the PMT grid;
equal grid points are summed after one sort by grid index (insertion for PEs in time
order, which the delays disorder only locally, merge sort otherwise). The pulse shape is
applied only where PEs reach, stretch by stretch of grid points that their pulse shapes
join up: the ADC adds each PE's taps at the grid points of its random sampling phase only,
then applies gain, offset, pre-amplifier clip, gaussian noise, clip and rounding per
sample; the FlashCam trigger runs its integer kernel over each stretch of ADC samples,
with threshold, retrigger rule and readout windows, and externally triggered windows
extend the stretches over the window as the module's forced samples do; the MultiPMT
discriminator sees the shaped ToT signal with noise on every sample of the stretches, has
a dead time and jitter on both edges, and reads one ADC sample at the sample delay. Cost
grows with the PEs and the grid points near them, not with the time span.

Random numbers come from numba's generator (np.random inside the compiled code, seeded per
call), so the records are not the module's; their counts come out within the spread of
the random draws. Simplified where a user would simplify: window positions are computed in
ADC indices rather than from timestamps, externally triggered windows all have the rounded
window length, record times stay float seconds, and inputs are not validated.

The first call of a process compiles the functions; prepare() makes it on a few PEs of the
workload, so that the timed calls run compiled code only.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt
from numba import njit

from deravirazev import spectra
from workloads import Workload

FloatArray = npt.NDArray[np.float64]

# IEEE division instead of Python's ZeroDivisionError checks, as numerical numba code runs.
jit = njit(error_model="numpy")


# --- PMT ----------------------------------------------------------------------------------


def load_spectrum(path: Any) -> tuple[FloatArray, FloatArray, FloatArray, npt.NDArray[np.int64]]:
    """(x, normalised density, CDF at x, guide table) of a piecewise-linear spectrum file.
    Entry g of the guide table is the last interval whose CDF starts at or below g / G:
    a draw u starts its search there, a step or two below its interval on average."""
    x, w = spectra.read(path)
    areas = 0.5 * (w[1:] + w[:-1]) * np.diff(x)
    total = float(areas.sum())
    cumulative = np.concatenate(([0.0], np.cumsum(areas) / total))
    guide = np.searchsorted(cumulative, np.arange(len(x) + 1) / len(x), side="right") - 1
    return x, w / total, cumulative, np.clip(guide, 0, len(x) - 2).astype(np.int64)


@jit
def draw_piecewise(x: Any, density: Any, cumulative: Any, guide: Any) -> float:
    u = np.random.random()
    k = guide[int(u * (len(guide) - 1))]
    while k < len(x) - 2 and cumulative[k + 1] <= u:
        k += 1
    rest = u - cumulative[k]
    if rest <= 0.0:
        return x[k]
    d0 = density[k]
    slope = (density[k + 1] - d0) / (x[k + 1] - x[k])
    # The root of d0 s + slope s^2 / 2 = rest in the form that stays exact for slope -> 0.
    return x[k] + 2.0 * rest / (d0 + math.sqrt(max(d0 * d0 + 2.0 * slope * rest, 0.0)))


@jit
def grid_index(t: float, step: float) -> int:
    # The module's grid rule: nudged away from 0 by a thousandth of a step, truncated.
    if t >= 0.0:
        return int((t + 0.001 * step) / step)
    return int((t - 0.001 * step) / step)


@jit
def pmt_impulses(times: Any, step: float, time_spectrum: Any, amplitude_spectrum: Any) -> Any:
    """(grid index, summed amplitude) of the PEs, ascending and distinct."""
    tx, tw, tc, tg = time_spectrum
    ax, aw, ac, ag = amplitude_spectrum
    n = len(times)
    index = np.empty(n, np.int64)
    amplitude = np.empty(n, np.float64)
    for p in range(n):
        delay = draw_piecewise(tx, tw, tc, tg)
        amplitude[p] = draw_piecewise(ax, aw, ac, ag)
        index[p] = grid_index(times[p] + delay, step)
    if not sort_nearly_sorted(index, amplitude):
        order = np.argsort(index, kind="mergesort")
        index = index[order]
        amplitude = amplitude[order]
    kept = 0
    for p in range(n):
        if kept > 0 and index[kept - 1] == index[p]:
            amplitude[kept - 1] += amplitude[p]
        else:
            index[kept] = index[p]
            amplitude[kept] = amplitude[p]
            kept += 1
    return index[:kept], amplitude[:kept]


@jit
def sort_nearly_sorted(index: Any, amplitude: Any) -> bool:
    """Insertion sort by index, for PEs in time order that the delays disorder a little;
    gives up (False, arrays partly sorted) once the moves show that they are not."""
    moves = 0
    for p in range(1, len(index)):
        i, a = index[p], amplitude[p]
        m = p
        while m > 0 and index[m - 1] > i:
            index[m] = index[m - 1]
            amplitude[m] = amplitude[m - 1]
            m -= 1
        index[m] = i
        amplitude[m] = a
        moves += p - m
        if moves > 2 * p + 64:
            return False
    return True


@jit
def stretch_end(index: Any, begin: int, reach: int) -> int:
    """End of the stretch from begin: inputs at most `reach` grid points apart."""
    end = begin + 1
    while end < len(index) and index[end] <= index[end - 1] + reach:
        end += 1
    return end


# --- ADC ----------------------------------------------------------------------------------


@jit
def adc_samples(
    index: Any,
    amplitude: Any,
    kernel: Any,
    ratio: int,
    jitter: int,
    gain: float,
    offset: float,
    preamp_clip: float,
    noise: float,
    clip: float,
) -> Any:
    """Sparse ADC samples: (ADC index, LSB), over the grid points the pulse shapes reach."""
    phase = np.random.randint(0, ratio) if jitter < 0 else jitter
    n, taps = len(index), len(kernel)
    if phase >= ratio or n == 0:
        return np.empty(0, np.int64), np.empty(0, np.uint16)
    # Sizes first, so that the output and the accumulators are allocated once.
    total = longest = 0
    begin = 0
    while begin < n:
        end = stretch_end(index, begin, taps)
        first = index[begin] + (phase - index[begin]) % ratio
        reach = index[end - 1] + taps - 1
        if first <= reach:
            count = (reach - first) // ratio + 1
            total += count
            longest = max(longest, count)
        begin = end
    q = np.empty(total, np.int64)
    value = np.empty(total, np.uint16)
    acc = np.zeros(longest)
    w = 0
    begin = 0
    while begin < n:
        end = stretch_end(index, begin, taps)
        first = index[begin] + (phase - index[begin]) % ratio
        reach = index[end - 1] + taps - 1
        if first <= reach:
            for p in range(begin, end):
                x = amplitude[p]
                if x == 0.0:
                    continue  # a forced sample: extends the stretch only
                m = (index[p] - first + ratio - 1) // ratio  # first sampled point at or after it
                for k in range(first + m * ratio - index[p], taps, ratio):
                    acc[m] += x * kernel[k]
                    m += 1
            q0 = (first - phase) // ratio
            for m in range((reach - first) // ratio + 1):
                y = min(max(acc[m] * gain + offset, 0.0), preamp_clip)
                y = min(max(y + noise * np.random.standard_normal(), 0.0), clip)
                q[w] = q0 + m
                value[w] = min(int(y + 0.5), 65535)
                acc[m] = 0.0
                w += 1
        begin = end
    return q, value


# --- FlashCam -----------------------------------------------------------------------------


@jit
def flashcam_triggers(q: Any, value: Any, kernel: Any, threshold: int, norm: int, samples: int, retrigger: int) -> Any:
    """ADC indices of the triggers: integer FIR over each stretch of ADC samples,
    truncated division by norm, threshold, retrigger rule."""
    triggers = [np.int64(0) for _ in range(0)]
    n, taps = len(q), len(kernel)
    if n == 0 or taps == 0:
        return triggers
    # trunc(s / norm) > threshold without a division per sample.
    m = threshold + 1
    bound = m * abs(norm) if m > 0 else (m - 1) * abs(norm) + 1
    sign = -1 if norm < 0 else 1
    last = q[0] - (taps + 1) // 2 - samples  # a virtual trigger one readout before the first sample
    dense = np.zeros(0, np.int64)
    begin = 0
    while begin < n:
        end = stretch_end(q, begin, taps)
        first = q[begin]
        length = q[end - 1] + taps - first
        if length > taps:  # the first `taps` points of a stretch are never tested
            if len(dense) < length:
                dense = np.zeros(2 * length, np.int64)
            else:
                dense[:length] = 0
            for p in range(begin, end):
                dense[q[p] - first] = value[p]
            for r in range(taps, length):
                s = 0
                for k in range(taps):
                    s += dense[r - k] * kernel[k]
                if sign * s < bound:
                    continue
                d = first + r - last
                if d < retrigger:
                    continue
                last = first + r if d >= samples else last + samples
                triggers.append(last)
        begin = end
    return triggers


@jit
def grow(array: Any, size: int) -> Any:
    if size <= len(array):
        return array
    bigger = np.empty((2 * size,) + array.shape[1:], array.dtype)
    bigger[: len(array)] = array
    return bigger


@jit
def flashcam_run(
    seed: int,
    times: Any,
    bounds: Any,
    channels: Any,
    time_spectrum: Any,
    amplitude_spectrum: Any,
    pmt_step: float,
    kernel: Any,
    ratio: int,
    jitter: int,
    gain: float,
    offset: float,
    preamp_clip: float,
    noise: float,
    clip: float,
    adc_step: float,
    trigger_kernel: Any,
    threshold: int,
    norm: int,
    samples: int,
    retrigger: int,
    trigger_offset: int,
) -> Any:
    """Self-triggered records of the channels times[bounds[c]:bounds[c + 1]]: (channel,
    start time, intsum, waveforms)."""
    np.random.seed(seed)
    fill = min(max(int(offset), 0), 65535)
    channel_out = np.empty(16, np.int64)
    time_out = np.empty(16, np.float64)
    intsum_out = np.empty(16, np.float32)
    wave_out = np.empty((16, samples), np.uint16)
    records = 0
    for c in range(len(channels)):
        index, amplitude = pmt_impulses(times[bounds[c] : bounds[c + 1]], pmt_step, time_spectrum, amplitude_spectrum)
        q, value = adc_samples(index, amplitude, kernel, ratio, jitter, gain, offset, preamp_clip, noise, clip)
        triggers = flashcam_triggers(q, value, trigger_kernel, threshold, norm, samples, retrigger)
        need = records + len(triggers)
        channel_out, time_out = grow(channel_out, need), grow(time_out, need)
        intsum_out, wave_out = grow(intsum_out, need), grow(wave_out, need)
        for t in triggers:
            start = t + trigger_offset
            if start < 0:
                continue  # window before time 0: dropped
            p = np.searchsorted(q, start)
            wave = wave_out[records]
            s = 0.0
            for r in range(samples):
                j = start + r
                x = fill
                if p < len(q) and q[p] == j:
                    x = value[p]
                    p += 1
                wave[r] = x
            # Stored zeros at the end of the window read the baseline as well.
            r = samples - 1
            while offset > 0.0 and r >= 0 and wave[r] == 0:
                wave[r] = fill
                r -= 1
            for r in range(samples):
                s += wave[r] - offset
            channel_out[records] = channels[c]
            time_out[records] = start * adc_step
            intsum_out[records] = s
            records += 1
    return channel_out[:records], time_out[:records], intsum_out[:records], wave_out[:records]


@jit
def flashcam_external_run(
    seed: int,
    times: Any,
    triggers: Any,
    window: float,
    channel: int,
    time_spectrum: Any,
    amplitude_spectrum: Any,
    pmt_step: float,
    kernel: Any,
    half_pulse: float,
    ratio: int,
    jitter: int,
    gain: float,
    offset: float,
    preamp_clip: float,
    noise: float,
    clip: float,
    adc_step: float,
) -> Any:
    """Externally triggered records: (channel, start time, intsum, waveforms)."""
    np.random.seed(seed)
    index, amplitude = pmt_impulses(times, pmt_step, time_spectrum, amplitude_spectrum)
    # Zero impulses every half pulse length from half a pulse before each window to half a
    # pulse after it keep its samples in the stretches, as the module's forced samples do.
    # Windows in time order, each from where the last one's zeros stopped: the zeros come
    # out ascending and merge with the PEs in one pass.
    per_window = int((window + 2.0 * half_pulse) / half_pulse) + 2
    merged_index = np.empty(len(index) + len(triggers) * per_window, np.int64)
    merged_amplitude = np.empty(len(merged_index))
    a = w = 0
    covered = -np.inf
    for k in np.argsort(triggers):
        t = max(triggers[k] - half_pulse, covered)
        while t < triggers[k] + window + half_pulse:
            zero = grid_index(t, pmt_step)
            while a < len(index) and index[a] <= zero:
                merged_index[w] = index[a]
                merged_amplitude[w] = amplitude[a]
                a += 1
                w += 1
            merged_index[w] = zero
            merged_amplitude[w] = 0.0
            w += 1
            t += half_pulse
        covered = t
    while a < len(index):
        merged_index[w] = index[a]
        merged_amplitude[w] = amplitude[a]
        a += 1
        w += 1
    q, value = adc_samples(
        merged_index[:w], merged_amplitude[:w], kernel, ratio, jitter, gain, offset, preamp_clip, noise, clip
    )
    samples = int(round(window / adc_step))
    n = len(triggers)
    waves = np.zeros((n, samples), np.uint16)
    intsum = np.empty(n, np.float32)
    for k in range(n):
        start = grid_index(triggers[k], adc_step)
        p = np.searchsorted(q, start)
        s = 0.0
        for r in range(samples):
            if p < len(q) and q[p] == start + r:
                waves[k, r] = value[p]
                p += 1
            s += waves[k, r] - offset
        intsum[k] = s
    return np.full(n, channel, np.int64), triggers.copy(), intsum, waves


# --- MultiPMT -----------------------------------------------------------------------------


@jit
def to_tdc(t: float, tot_step: float) -> float:
    return math.floor(t / tot_step + 0.5) * tot_step


@jit
def tot_hits(
    index: Any,
    amplitude: Any,
    kernel: Any,
    step: float,
    tot_step: float,
    threshold: float,
    dead_time: float,
    noise: float,
    jitter: float,
) -> Any:
    """ToT hits (start, end): shaping over each stretch, noise on every shaped sample,
    discriminator with dead time, jitter on both edges, TDC rounding."""
    starts = [0.0 for _ in range(0)]
    ends = [0.0 for _ in range(0)]
    n, taps = len(index), len(kernel)
    if n == 0 or taps == 0:
        return starts, ends
    in_hit = had_hit = False
    start = last_end = 0.0
    shaped = np.zeros(0)
    begin = 0
    while begin < n:
        end = stretch_end(index, begin, taps)
        first = index[begin]
        length = index[end - 1] + taps - first
        if len(shaped) < length:
            shaped = np.zeros(2 * length)
        else:
            shaped[:length] = 0.0
        for p in range(begin, end):
            x = amplitude[p]
            o = index[p] - first
            for k in range(taps):
                shaped[o + k] += x * kernel[k]
        for r in range(length):
            t = (first + r) * step
            s = shaped[r] + noise * np.random.standard_normal()
            if s >= threshold:
                if not in_hit and (not had_hit or t > last_end + dead_time):
                    start = t
                    in_hit = True
            elif in_hit and t > start + dead_time:
                starts.append(to_tdc(start + jitter * np.random.standard_normal(), tot_step))
                ends.append(to_tdc(t + jitter * np.random.standard_normal(), tot_step))
                in_hit = False
                had_hit = True
                last_end = t
        begin = end
    if in_hit:  # still above threshold after the last sample: closed one TDC step later
        t = (index[n - 1] + taps - 1) * step
        ends.append(to_tdc(t + (jitter * np.random.standard_normal() + tot_step), tot_step))
        starts.append(to_tdc(start + jitter * np.random.standard_normal(), tot_step))
    return starts, ends


@jit
def multipmt_run(
    seed: int,
    times: Any,
    bounds: Any,
    channels: Any,
    time_spectrum: Any,
    amplitude_spectrum: Any,
    pmt_step: float,
    tot_step: float,
    tot_kernel: Any,
    tot_threshold: float,
    tot_dead_time: float,
    tot_noise: float,
    tot_jitter: float,
    adc_kernel: Any,
    ratio: int,
    jitter: int,
    gain: float,
    offset: float,
    noise: float,
    clip: float,
    adc_step: float,
    sample_delay: float,
) -> Any:
    """Hits of the channels times[bounds[c]:bounds[c + 1]]: (channel, time, ToT, ADC sample)."""
    np.random.seed(seed)
    channel_out = [np.int64(0) for _ in range(0)]
    time_out = [0.0 for _ in range(0)]
    tot_out = [0.0 for _ in range(0)]
    sample_out = [np.uint16(0) for _ in range(0)]
    for c in range(len(channels)):
        index, amplitude = pmt_impulses(times[bounds[c] : bounds[c + 1]], pmt_step, time_spectrum, amplitude_spectrum)
        starts, ends = tot_hits(
            index, amplitude, tot_kernel, pmt_step, tot_step, tot_threshold, tot_dead_time, tot_noise, tot_jitter
        )
        q, value = adc_samples(index, amplitude, adc_kernel, ratio, jitter, gain, offset, clip, noise, clip)
        for h in range(len(starts)):
            j = grid_index(starts[h] + sample_delay, adc_step)
            p = np.searchsorted(q, j)
            channel_out.append(channels[c])
            time_out.append(starts[h])
            tot_out.append(ends[h] - starts[h])
            sample_out.append(value[p] if p < len(q) and q[p] == j else np.uint16(0))
    return (
        np.array(channel_out, dtype=np.int64),
        np.array(time_out),
        np.array(tot_out),
        np.array(sample_out, dtype=np.uint16),
    )


# --- entry point --------------------------------------------------------------------------


def sampling_ratio(adc_step: float, pmt_step: float) -> int:
    return int((adc_step + 0.001 * pmt_step) / pmt_step)


def prepare(workload: Workload) -> Callable[[int], int]:
    """Loads the spectra and pulse shapes, flattens the PE lists and compiles on a few PEs;
    returns simulate(seed) -> number of records."""
    c = workload.config
    distributions = (load_spectrum(c["time_spectrum"]), load_spectrum(c["amplitude_spectrum"]))
    pmt_step, adc_step = float(c["pmt_time_step"]), float(c["adc_step"])
    ratio = sampling_ratio(adc_step, pmt_step)
    channels = np.array([ch for ch, _ in workload.channels], dtype=np.int64)
    times = np.concatenate([t for _, t in workload.channels]) if len(channels) else np.empty(0)
    bounds = np.concatenate(([0], np.cumsum([len(t) for _, t in workload.channels]))).astype(np.int64)

    run: Callable[..., Any]
    args: tuple[Any, ...]
    if workload.camera == "flashcam" and workload.mode == "external":
        pulse_t, kernel = spectra.read(c["pulse_shape"])
        ((channel, pe_times),) = workload.channels
        args = (
            *distributions,
            pmt_step,
            kernel,
            0.5 * float(pulse_t[-1] - pulse_t[0]),
            ratio,
            int(c["jitter"]),
            float(c["gain"]),
            float(c["offset"]),
            float(c["preamp_clip"]),
            float(c["noise"]),
            float(c["clip"]),
            adc_step,
        )
        triggers, window = np.ascontiguousarray(workload.trigger_times, dtype=np.float64), workload.readout_window

        def run(seed: int, t: FloatArray, tr: FloatArray) -> Any:
            return flashcam_external_run(seed, t, tr, window, channel, *args)

        run(0, pe_times[:64], triggers[:4])
        return lambda seed: len(run(seed, pe_times, triggers)[0])

    if workload.camera == "flashcam":
        _, kernel = spectra.read(c["pulse_shape"])
        args = (
            *distributions,
            pmt_step,
            kernel,
            ratio,
            int(c["jitter"]),
            float(c["gain"]),
            float(c["offset"]),
            float(c["preamp_clip"]),
            float(c["noise"]),
            float(c["clip"]),
            adc_step,
            np.asarray(c["trigger_kernel"], dtype=np.int64),
            int(c["adc_threshold"]),
            int(c["trigger_norm"]),
            int(c["waveform_samples"]),
            int(c["retrigger_offset"]),
            int(c["trigger_offset"]),
        )
        run = flashcam_run
    else:
        _, tot_kernel = spectra.read(c["tot_pulse_shape"])
        _, adc_kernel = spectra.read(c["adc_pulse_shape"])
        args = (
            *distributions,
            pmt_step,
            float(c["tot_step"]),
            tot_kernel,
            float(c["tot_threshold"]),
            float(c["tot_dead_time"]),
            float(c["tot_noise"]),
            float(c["tot_jitter"]),
            adc_kernel,
            ratio,
            int(c["adc_jitter"]),
            float(c["adc_gain"]),
            float(c["adc_offset"]),
            float(c["adc_noise"]),
            float(c["adc_clip"]),
            adc_step,
            float(c["sample_delay"]),
        )
        run = multipmt_run
    run(0, times[:64], np.array([0, min(64, len(times))], dtype=np.int64), channels[:1], *args)
    return lambda seed: len(run(seed, times, bounds, channels, *args)[0])
