"""Camera events for the checks of per-PE weights: flashes 1 us apart read out by the camera
trigger, and a flat-field run with injected pixel gains and delays.

The windows (40 samples from 10 samples before the camera trigger) hold the whole pulse of
every PE of an event (delays of 20 to 49 ns, pulse 40 ns long), and the retrigger offset of
100 samples gives one camera trigger per event.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from validation_model import FLASHCAM

import deravirazev as dz

FloatArray = npt.NDArray[np.float64]

ADC_STEP = FLASHCAM["adc_step"]
OFFSET = FLASHCAM["offset"]
EVENT_SPACING = 1e-6
WINDOW_SAMPLES = 40
EVENT_CAMERA = dict(waveform_samples=WINDOW_SAMPLES, retrigger_offset=100, trigger_offset=-10)
PATCH_THRESHOLD = 200.0  # LSB of the 4-sample mean above the offset: tens of PEs


def event_times(events: int, rng: np.random.Generator, first: int = 0) -> FloatArray:
    """One time per event, 1 us apart, each at a random time within an ADC step (so that the
    PEs meet a uniformly random sampling phase)."""
    return EVENT_SPACING * (1 + first + np.arange(events)) + rng.uniform(0.0, ADC_STEP, events)


def read_events(
    camera: dz.FlashCam,
    channels: npt.NDArray[np.int32],
    times: FloatArray,
    weights: FloatArray | None,
    patches: list[list[int]],
    pixels: int,
    starts: FloatArray,
) -> tuple[FloatArray, FloatArray]:
    """The waveforms (event, pixel, sample) and the intsums (event, pixel) of the first camera
    trigger within half a microsecond after each event time; every event must have one."""
    trigger = dz.PatchTrigger(patches, pixel_clip=4095.0, threshold=PATCH_THRESHOLD)
    records, triggers = camera.simulate_events(channels, times, trigger, pixels, weights=weights)
    table = records.to_numpy()
    event = np.searchsorted(starts, triggers["time"], side="right") - 1
    inside = (event >= 0) & (triggers["time"] - starts[np.clip(event, 0, None)] < 0.5 * EVENT_SPACING)
    kept = inside & (triggers["first_record"] >= 0)
    event, first = event[kept], triggers["first_record"][kept]
    unique, position = np.unique(event, return_index=True)
    assert len(unique) == len(starts), f"{len(starts) - len(unique)} of {len(starts)} events without a camera trigger"
    rows = first[position][:, None] + np.arange(pixels)[None, :]
    return table["waveform"][rows].astype(np.float64), table["intsum"][rows].astype(np.float64)


@dataclass(frozen=True)
class FlatField:
    """Per pixel: the injected gain and delay, and what the records give back, with errors."""

    gains: FloatArray
    delays: FloatArray  # s
    recovered_gains: FloatArray
    gain_errors: FloatArray
    recovered_delays: FloatArray  # s, relative to the mean over the pixels
    delay_errors: FloatArray

    def gain_pulls(self) -> FloatArray:
        return (self.recovered_gains - self.gains) / self.gain_errors

    def delay_pulls(self) -> FloatArray:
        return (self.recovered_delays - (self.delays - self.delays.mean())) / self.delay_errors


def flat_field(
    camera: dz.FlashCam,
    gains: FloatArray,
    delays: FloatArray,
    mean_pes: float,
    pe_charge: float,
    events: int,
    rng: np.random.Generator,
    chunk: int = 500,
) -> FlatField:
    """The same light in every pixel: per event a Poisson number of mean `mean_pes` PEs in each
    pixel at the event time plus the pixel's delay, each PE weighted with its pixel's gain.

    A pixel's mean intsum is gain x mean_pes x pe_charge. Its charge centroid within the window
    less the mean centroid of all pixels of the event is on average its delay less the mean
    delay: the window is common to all pixels of an event, and with the event time uniform
    within an ADC step a delay moves the expected centroid by itself, whatever the phase.
    """
    pixels = len(gains)
    charges, centroids = [], []
    for first in range(0, events, chunk):
        count = min(chunk, events - first)
        starts = event_times(count, rng, first)
        pes = rng.poisson(mean_pes, (count, pixels)).ravel()
        channels = np.repeat(np.tile(np.arange(pixels, dtype=np.int32), count), pes)
        times = np.repeat(np.repeat(starts, pixels), pes) + delays[channels]
        waveforms, intsums = read_events(
            camera, channels, times, gains[channels], [[p] for p in range(pixels)], pixels, starts
        )
        signal = waveforms - OFFSET
        centroid = (signal * np.arange(WINDOW_SAMPLES)).sum(axis=2) / signal.sum(axis=2) * ADC_STEP
        charges.append(intsums)
        centroids.append(centroid - centroid.mean(axis=1, keepdims=True))
    charge = np.concatenate(charges)
    relative = np.concatenate(centroids)
    scale = mean_pes * pe_charge
    root = math.sqrt(events)
    return FlatField(
        gains=gains,
        delays=delays,
        recovered_gains=charge.mean(axis=0) / scale,
        gain_errors=charge.std(axis=0, ddof=1) / root / scale,
        recovered_delays=relative.mean(axis=0),
        delay_errors=relative.std(axis=0, ddof=1) / root,
    )
