"""What each bad input gets: a Python exception that says what was wrong, a live process
and, for bad calls, a camera that goes on giving valid records."""

import os
import re

import pytest

import deravirazev as d
from deravirazev import spectra

# Sanitized builds abort on allocations beyond the address space instead of throwing.
SANITIZED = os.environ.get("DERAVIRAZEV_SANITIZED") == "1"

GOOD_PES = [1e-6, 1e-6, 1e-6, 2e-6, 2e-6, 2e-6]


def write(path, text):
    path.write_text(text)
    return str(path)


def assert_usable(cam):
    records = cam.simulate(GOOD_PES)
    assert len(records) >= 1
    assert all(r.channel == 0 and len(r.waveform) == 16 for r in records)


# (row name, file to replace, file contents or None for a special path, exception, message)
FILE_ROWS = [
    ("missing file", "time_spectrum", None, RuntimeError, "Failed to open spectrum file: {path}"),
    ("directory", "time_spectrum", "DIR", RuntimeError, "Failed to open spectrum file: {path}"),
    ("empty file", "amplitude_spectrum", "", RuntimeError, "Spectrum file must contain at least two data points."),
    (
        "binary garbage",
        "time_spectrum",
        "\x00\xff\x13garbage\x07",
        RuntimeError,
        "Spectrum file must contain at least two data points.",
    ),
    (
        "header line",
        "time_spectrum",
        "time density\n0 1\n1e-9 1\n",
        RuntimeError,
        "Spectrum file must contain at least two data points.",
    ),
    ("one point", "amplitude_spectrum", "1 1\n", RuntimeError, "Spectrum file must contain at least two data points."),
    (
        "decreasing x",
        "time_spectrum",
        "1e-9 1\n0 1\n",
        RuntimeError,
        "Spectrum file {path}: x values must be strictly increasing.",
    ),
    (
        "negative density",
        "amplitude_spectrum",
        "0 1\n1 -1\n2 1\n",
        RuntimeError,
        "Spectrum file {path}: densities must be finite and non-negative.",
    ),
    (
        "all-zero densities",
        "amplitude_spectrum",
        "0 0\n1 0\n",
        RuntimeError,
        "Spectrum file {path}: densities must have a positive, finite integral.",
    ),
    (
        "pulse shape with wrong step",
        "pulse_shape",
        "0 0\n1e-9 1\n2e-9 0\n",
        RuntimeError,
        "Pulse shape time step does not match PMT step.",
    ),
    (
        "pulse-shape times all equal",
        "pulse_shape",
        "0 0\n0 1\n0 0\n",
        RuntimeError,
        "Pulse shape time step does not match PMT step.",
    ),
]


@pytest.mark.parametrize("name,keyword,text,error,message", FILE_ROWS, ids=[r[0] for r in FILE_ROWS])
def test_bad_files(make_flashcam, tmp_path, name, keyword, text, error, message):
    path = tmp_path / "bad.txt"
    if text == "DIR":
        path.mkdir()
    elif text is not None:
        path.write_bytes(text.encode("latin-1"))
    with pytest.raises(error) as info:
        make_flashcam(**{keyword: str(path)})
    assert str(info.value) == message.format(path=path)
    assert_usable(make_flashcam())


def test_zero_pmt_step_with_flat_pulse_times(make_flashcam, tmp_path):
    # Equal pulse-shape times pass the step check only with a zero step, which would make
    # the forced readout spacing zero.
    with pytest.raises(ValueError, match="Pulse shape must span a positive time"):
        make_flashcam(pulse_shape=write(tmp_path / "flat.txt", "0 0\n0 1\n"), pmt_time_step=0.0)


@pytest.mark.parametrize(
    "overrides,message",
    [
        ({"adc_step": 0.1e-9}, "adc_step"),
        ({"trigger_norm": 0}, "trigger_norm"),
        ({"noise": -1.0}, "noise"),
    ],
    ids=["adc_step below PMT step", "trigger_norm 0", "negative noise"],
)
def test_bad_parameters(make_flashcam, overrides, message):
    with pytest.raises(ValueError, match=message):
        make_flashcam(**overrides)


def not_whole(name, step, pmt, nearest):
    return f"{name} {step} s is not a whole multiple of pmt_time_step {pmt} s (nearest: {nearest} s)."


# (camera, steps, message): readout steps that are not a whole number of PMT steps; the
# other steps as in the fixtures (PMT 0.25 ns, ToT 1 ns).
STEP_ROWS = [
    ("FlashCam", {"adc_step": 4.1e-9}, not_whole("adc_step", "4.1e-09", "2.5e-10", "16 x = 4e-09")),
    ("FlashCam", {"adc_step": 1e-9 / 3}, not_whole("adc_step", "3.3333333333333337e-10", "2.5e-10", "1 x = 2.5e-10")),
    ("MultiPMT", {"adc_step": 4.1e-9}, not_whole("adc_step", "4.1e-09", "2.5e-10", "16 x = 4e-09")),
    (
        "MultiPMT",
        {"pmt_time_step": 1e-9, "adc_step": 4.5e-9},
        not_whole("adc_step", "4.5e-09", "1e-09", "4 x = 4e-09"),
    ),
    ("MultiPMT", {"tot_step": 1.1e-9}, not_whole("tot_step", "1.1e-09", "2.5e-10", "4 x = 1e-09")),
    (
        "MultiPMT",
        {"tot_step": 0.2e-9},
        "tot_step 2e-10 s is smaller than pmt_time_step 2.5e-10 s (nearest: 1 x = 2.5e-10 s).",
    ),
]


@pytest.mark.parametrize(
    "camera,steps,message",
    STEP_ROWS,
    ids=["FlashCam 4.1 ns", "FlashCam 1/3 ns", "MultiPMT 4.1 ns", "MultiPMT 4.5 ns", "ToT 1.1 ns", "ToT 0.2 ns"],
)
def test_steps_off_the_pmt_grid(make_flashcam, make_multipmt, tmp_path, camera, steps, message):
    # Accepted, the ADC would label its samples on a grid that drifts from the one it reads,
    # and the ToT pulse shape would pile up on some PMT grid points: wrong records, no error.
    def pulse(name, step):
        return str(spectra.write(tmp_path / name, [i * step for i in range(5)], [0, 0.5, 1, 0.5, 0]))

    pmt = steps.get("pmt_time_step", 0.25e-9)
    if camera == "FlashCam":
        make, files = make_flashcam, {"pulse_shape": pulse("pulse.txt", pmt)}
    else:
        files = {
            "adc_pulse_shape": pulse("adc.txt", pmt),
            "tot_pulse_shape": pulse("tot.txt", steps.get("tot_step", 1e-9)),
        }
        make = make_multipmt
    with pytest.raises(ValueError) as info:
        make(**steps, **files)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "overrides,message",
    [({"tot_noise": -0.1}, "noise"), ({"tot_jitter": -1e-9}, "jitter"), ({"tot_dead_time": -1e-9}, "dead_time")],
    ids=["negative ToT noise", "negative ToT jitter", "negative dead time"],
)
def test_bad_multipmt_parameters(make_multipmt, overrides, message):
    with pytest.raises(ValueError, match=message):
        make_multipmt(**overrides)


BAD_TIME = re.escape("Time is not finite or too large for the time grid")


# The message names the offending PE by its position (and within a PE list by its entry);
# NaN and infinities are written as Python writes them.
@pytest.mark.parametrize(
    "bad,text",
    [(float("nan"), "nan"), (float("inf"), "inf"), (-float("inf"), "-inf"), (1e300, f"{1e300:.6f}s")],
    ids=["nan", "inf", "-inf", "1e300"],
)
def test_bad_pe_times(make_flashcam, make_multipmt, bad, text):
    import numpy as np

    message = re.escape(f"Time is not finite or too large for the time grid: {text} at position 1.") + "$"
    cam = make_flashcam()
    for pes in ([1e-6, bad, 2e-6], np.array([1e-6, bad, 2e-6])):
        with pytest.raises(ValueError, match=message):
            cam.simulate(pes)
        with pytest.raises(ValueError, match=message):
            cam.simulate_external_trigger(pes, [0.0], 1e-7)
    # Checked before anything is drawn: the camera is in step with an untouched twin.
    twin = make_flashcam()
    assert [tuple(r.waveform) for r in cam.simulate(GOOD_PES)] == [tuple(r.waveform) for r in twin.simulate(GOOD_PES)]
    assert_usable(cam)

    mp = make_multipmt()
    with pytest.raises(ValueError, match=message):
        mp.simulate([0.0, bad])
    assert len(mp.simulate(GOOD_PES)) >= 1

    in_entry = re.escape(f"Time is not finite or too large for the time grid: {text} at position 1 of entry 2.")
    for camera in (make_flashcam(), make_multipmt()):
        with pytest.raises(ValueError, match=in_entry + "$"):
            camera.simulate_pe_list(d.PEListVector([(0, [1e-6]), (1, []), (0, [2e-6, bad])]))


@pytest.mark.parametrize(
    "triggers,window,error,message",
    [
        ([float("nan")], 1e-7, ValueError, "External trigger times must be finite."),
        ([float("inf")], 1e-7, ValueError, "External trigger times must be finite."),
        ([1e-6], float("nan"), ValueError, "Readout window must be finite."),
        ([1e-6], float("inf"), ValueError, "Readout window must be finite."),
        ([1e-6], -1e-7, ValueError, "End time must be greater than start time."),
        ([-1e-9], 1e-7, RuntimeError, "External trigger time cannot be negative: -0.000000s."),
    ],
    ids=["nan trigger", "inf trigger", "nan window", "inf window", "negative window", "negative trigger"],
)
def test_bad_external_readout(make_flashcam, triggers, window, error, message):
    cam = make_flashcam()
    with pytest.raises(error) as info:
        cam.simulate_external_trigger(GOOD_PES, triggers, window)
    assert str(info.value) == message
    assert_usable(cam)


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer aborts on impossible allocations")
def test_readout_window_too_long_to_allocate(make_flashcam):
    cam = make_flashcam()
    with pytest.raises((MemoryError, ValueError)):
        cam.simulate_external_trigger(GOOD_PES, [1e-6], 1e6)
    assert_usable(cam)


def test_stale_items_after_the_vector_changed(make_flashcam):
    cam = make_flashcam()
    records = cam.simulate(GOOD_PES)
    first = records[0]
    expected = (first.trigger_time_ticks, tuple(first.waveform))
    waveform = first.waveform
    records.extend(cam.simulate(GOOD_PES * 50))  # grows: storage moves
    assert (first.trigger_time_ticks, tuple(first.waveform)) == expected
    records.clear()  # shrinks: storage freed
    assert tuple(waveform) == expected[1]
    pe_list = d.generate_pe_list(num_channels=2, pes_per_channel=3, time_interval=1e-9)
    channel, times = pe_list[1]
    del pe_list[0]
    assert (channel, list(times)) == (1, [0.0, 1e-9, 2e-9])
