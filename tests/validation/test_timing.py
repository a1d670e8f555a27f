"""FlashCam timing and self-triggered windows.

Bursts of 50 PEs (about 14 times the trigger threshold above the offset) trigger exactly
one window each. The stamps must place the pulse where the time spectrum and the pulse
shape put it, the same at every time of the run, and a window that opens before the
pulse of an isolated burst must read the baseline there.
"""

from __future__ import annotations

import math

import numpy as np
import pytest
from validation_model import FLASHCAM, burst_centroid
from validation_records import mean_and_error, starts, waveforms

ADC_STEP = FLASHCAM["adc_step"]
OFFSET = FLASHCAM["offset"]
GAIN = FLASHCAM["gain"]
BURST_PES = 50
BURST_TIMES = (0.0, 1e-6, 0.5, 3.0)  # s: run start, the first microsecond, a carry-free and a late second


def centroids(records) -> np.ndarray:
    """Charge centroid of each window, s after its start."""
    signal = waveforms(records) - OFFSET
    times = ADC_STEP * np.arange(signal.shape[1])
    return (signal @ times) / signal.sum(axis=1)


@pytest.fixture(scope="module")
def bursts(flashcam, size):
    """For each burst time: (start - burst time, centroid - burst time) of the windows of
    one burst per call, from identically seeded cameras, so that only the burst time
    differs between them."""
    calls = size(200, 20_000)
    result = {}
    for t0 in BURST_TIMES:
        camera = flashcam(seed=7)
        records = []
        for _ in range(calls):
            found = camera.simulate(np.full(BURST_PES, t0))
            assert len(found) == 1, f"a burst at {t0} s gave {len(found)} windows"
            records.append(found[0])
        delay = starts(records, since=t0)
        result[t0] = (delay, delay + centroids(records))
    return result


@pytest.mark.parametrize("t0", BURST_TIMES)
def test_pulse_position(bursts, inputs, check, t0):
    """Stamp plus charge centroid in the window, after the burst time: the time spectrum's
    mean plus the pulse shape's centroid (less half a grid step and the mean sampling phase)."""
    mean, error = mean_and_error(bursts[t0][1])
    check.within(
        f"burst at {t0:g} s: pulse centroid after the burst",
        mean / 1e-9,
        burst_centroid(inputs.pulse, inputs.delays) / 1e-9,
        error / 1e-9,
        "ns",
    )
    check.verify()


@pytest.mark.parametrize("t0", BURST_TIMES[1:])
def test_same_delay_at_any_time(bursts, check, t0):
    """The window start after the burst does not depend on when in the run the burst comes
    (the tolerance treats the two runs as independent, which they are not: identically
    seeded, they differ only through the stamps)."""
    here, error = mean_and_error(bursts[t0][0])
    first, first_error = mean_and_error(bursts[0.0][0])
    check.within(
        f"burst at {t0:g} s: window delay minus the delay at 0 s",
        (here - first) / 1e-9,
        0.0,
        math.hypot(error, first_error) / 1e-9,
        "ns",
    )
    check.verify()


def test_isolated_burst(flashcam, inputs, size, rng, check):
    """Bursts 2 us apart, nothing in between: the samples of a window that lie before the
    earliest possible PE arrival read the offset, and intsum holds the whole burst."""
    n = size(300, 50_000)
    separation = 2e-6
    t = separation * (1 + np.arange(n)) + rng.uniform(0.0, ADC_STEP, n)
    records = flashcam(seed=11).simulate(np.repeat(t, BURST_PES))
    assert len(records) == n
    start = starts(records)
    burst = t[np.rint((start - separation) / separation).astype(int)]
    samples = waveforms(records)
    # A sample read at q * adc_step sees the PMT grid up to 15 steps later; of the 50 PEs
    # of all bursts, none is expected to come earlier than the 1e-9 quantile of the delays.
    earliest = burst + inputs.delays.quantile(1e-9)
    sample_end = start[:, None] + ADC_STEP * (1 + np.arange(samples.shape[1]))[None, :]
    quiet = sample_end + FLASHCAM["pmt_time_step"] <= earliest[:, None]
    assert quiet[:, 0].mean() > 0.5, "most windows should open before the pulse"
    before = samples[quiet]
    spread = math.sqrt(FLASHCAM["noise"] ** 2 + 1.0 / 12.0)
    check.within(
        f"isolated burst: window samples before the pulse ({before.size})",
        float(before.mean()),
        OFFSET,
        spread / math.sqrt(before.size),
        "LSB",
    )
    charge = np.array([r.intsum for r in records])
    expected = GAIN * BURST_PES * inputs.amplitudes.mean * inputs.pulse.area_samples
    mean, error = mean_and_error(charge)
    check.within("isolated burst: mean intsum / (50 x 1-PE charge)", mean / expected, 1.0, error / expected)
    check.verify()
