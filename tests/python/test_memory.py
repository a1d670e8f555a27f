"""Repeated calls must not leak: the resident memory of the process stays flat."""

import os

import pytest

import deravirazev as d

pytestmark = pytest.mark.skipif(
    os.environ.get("DERAVIRAZEV_SANITIZED") == "1", reason="the sanitizer's quarantine holds freed memory"
)


def resident_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def growth_kib(step, warmup=2_000, repeats=20_000):
    for _ in range(warmup):
        step()
    before = resident_kib()
    for _ in range(repeats):
        step()
    return resident_kib() - before


def test_simulate_does_not_leak(make_flashcam, make_multipmt):
    import numpy as np

    cam = make_flashcam()
    mp = make_multipmt()
    pes = [1e-6, 1e-6, 1e-6, 2e-6]
    array = np.array(pes)

    def step():
        records = cam.simulate(pes, channel=3)
        records[0].waveform  # noqa: B018 - a view that keeps its record alive for a moment
        cam.simulate(array)
        cam.simulate_external_trigger(pes, [1e-6], 1e-7)
        mp.simulate(array)

    # Each round allocates some kB; a leak of one record per call would be hundreds of MB.
    assert growth_kib(step) < 2_048


def test_simulate_pe_list_does_not_leak(make_flashcam, make_multipmt):
    cam = make_flashcam()
    mp = make_multipmt()
    pe_list = d.PEListVector([(c, [1e-6, 1e-6, 1e-6]) for c in range(4)])

    def step():
        records = cam.simulate_pe_list(pe_list)
        assert len(records) == 4
        mp.simulate_pe_list(pe_list)

    assert growth_kib(step) < 2_048
