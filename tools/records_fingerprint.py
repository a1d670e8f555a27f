"""Prints a SHA-256 over the records of a fixed set of runs of both cameras.

Usage: PYTHONPATH=BUILD_DIR python3.14 tools/records_fingerprint.py [--verbose] [--check]

A refactoring that must not change any record leaves the printed digest unchanged: run it
before and after. With --verbose, one digest per run shows which one moved. With --check,
the digest must be PINNED (exit status 1 otherwise): the records of the current code, which
every build must give, whichever random number types it was built with. A change that moves
records on purpose updates PINNED.
"""

from __future__ import annotations

import hashlib
import struct
import sys
from collections.abc import Callable, Iterable
from pathlib import Path

import numpy as np

import deravirazev as dz

# The example files that come with the package. The camera settings below are a frozen copy
# (not deravirazev.presets): the digest must not move when the presets do.
DATA = Path(__file__).resolve().parent.parent / "python" / "deravirazev" / "data"

PINNED = "01af29d8d94bff9279d67f6b2b1d393b949566b6e90c89c5436f2dfbb9556b02"


def flashcam(seed: int, jitter: int = -1, offset: float = 400.0, threshold: int = 500) -> dz.FlashCam:
    return dz.FlashCam(
        time_spectrum=DATA / "time_spectrum.txt", amplitude_spectrum=DATA / "amplitude_spectrum.txt",
        pmt_time_step=0.25e-9, adc_step=4e-9, pulse_shape=DATA / "flashcam_pulse_shape.txt",
        jitter=jitter, gain=16.0, offset=offset, preamp_clip=4000.0, noise=3.0, clip=4095.0,
        waveform_samples=25, retrigger_offset=25, trigger_kernel=[1, 1, 1, 1],
        adc_threshold=threshold, trigger_norm=4, trigger_offset=-6, seed=seed, early_handling=dz.ZERO,
    )  # fmt: skip


def multipmt(seed: int) -> dz.MultiPMT:
    return dz.MultiPMT(
        time_spectrum=DATA / "time_spectrum.txt", amplitude_spectrum=DATA / "amplitude_spectrum.txt",
        pmt_time_step=1e-9, tot_step=1e-9, tot_pulse_shape=DATA / "multipmt_tot_pulse_shape.txt",
        tot_threshold=0.3, tot_dead_time=5e-9, tot_noise=0.02, tot_jitter=0.3e-9, adc_step=4e-9,
        adc_pulse_shape=DATA / "multipmt_adc_pulse_shape.txt", adc_jitter=-1, adc_gain=20.0,
        adc_offset=100.0, adc_noise=2.0, adc_clip=4095.0, sample_delay=8e-9, seed=seed,
    )  # fmt: skip


def flashcam_bytes(records: Iterable[dz.FlashCamTrigger]) -> bytes:
    out = bytearray()
    for r in records:
        out += struct.pack("<iIIff", r.channel, r.trigger_time_s, r.trigger_time_ticks, r.baseline, r.intsum)
        out += struct.pack(f"<I{len(r.waveform)}H", len(r.waveform), *r.waveform)
    return bytes(out)


def multipmt_bytes(records: Iterable[dz.MultiPMTTrigger]) -> bytes:
    return b"".join(struct.pack("<didH", r.time, r.channel, r.time_over_threshold, r.adc_sample) for r in records)


def runs() -> list[tuple[str, Callable[[], bytes]]]:
    rng = np.random.default_rng(20261213)
    background = rng.uniform(0.0, 20e-6, 2000)  # 100 MHz over 20 us
    flash = rng.normal(7e-6, 1e-9, 60)
    times = np.concatenate([background, flash])
    late = times + 1.25  # whole ticks and seconds in the stamps
    pe_list = dz.PEListVector([(c, rng.uniform(0.0, 5e-6, 100 + 37 * c).tolist()) for c in range(12)])
    triggers = [0.0, 1e-6, 3.6e-8, 2e-6 + 1e-9, 0.5, 5e-6]

    def fc(make: Callable[[], dz.FlashCam], call: Callable[[dz.FlashCam], object]) -> Callable[[], bytes]:
        return lambda: flashcam_bytes(call(make()))  # type: ignore[arg-type]

    def mp(call: Callable[[dz.MultiPMT], object]) -> Callable[[], bytes]:
        return lambda: multipmt_bytes(call(multipmt(5)))  # type: ignore[arg-type]

    return [
        ("flashcam simulate", fc(lambda: flashcam(1), lambda c: c.simulate(times, 3))),
        ("flashcam simulate late", fc(lambda: flashcam(2, threshold=412), lambda c: c.simulate(late, 3))),
        (
            "flashcam simulate fixed jitter",
            fc(lambda: flashcam(3, jitter=5, threshold=412), lambda c: c.simulate(times, 0)),
        ),
        ("flashcam simulate offset 200.7", fc(lambda: flashcam(4, offset=200.7), lambda c: c.simulate(flash, 1))),
        ("flashcam pe list", fc(lambda: flashcam(5, threshold=408), lambda c: c.simulate_pe_list(pe_list))),
        ("flashcam external", fc(lambda: flashcam(6), lambda c: c.simulate_external_trigger(times, triggers, 2e-7, 9))),
        ("flashcam calibrate", lambda: struct.pack("<d", flashcam(7).calibrate_delay(50, 20))),
        ("multipmt simulate", mp(lambda c: c.simulate(times, 4))),
        ("multipmt pe list", mp(lambda c: c.simulate_pe_list(pe_list))),
        ("multipmt calibrate", lambda: struct.pack("<d", multipmt(8).calibrate_delay(50, 20))),
    ]  # fmt: skip


def main() -> None:
    total = hashlib.sha256()
    for name, run in runs():
        data = run()
        total.update(data)
        if "--verbose" in sys.argv:
            print(f"{hashlib.sha256(data).hexdigest()[:16]}  {name} ({len(data)} bytes)")
    digest = total.hexdigest()
    print(digest)
    if "--check" in sys.argv and digest != PINNED:
        sys.exit(f"records_fingerprint: the records moved (pinned {PINNED})")


if __name__ == "__main__":
    main()
