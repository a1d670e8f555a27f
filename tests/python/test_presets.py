"""The reference cameras of deravirazev.presets: the settings the examples, the validation
suite and the benchmarks have always used, the data files of the package, and changes."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import deravirazev as dz
from deravirazev import presets

NS = 1e-9
PACKAGE_DATA = Path(dz.__file__).resolve().parent / "data"
FILES = [
    "time_spectrum.txt",
    "amplitude_spectrum.txt",
    "flashcam_pulse_shape.txt",
    "multipmt_tot_pulse_shape.txt",
    "multipmt_adc_pulse_shape.txt",
]

# The settings as the README quickstart and the demo wrote them out, typed in again here:
# records and studies made with them stay reproducible only while the presets keep them.
FLASHCAM = dict(
    time_spectrum=PACKAGE_DATA / "time_spectrum.txt", amplitude_spectrum=PACKAGE_DATA / "amplitude_spectrum.txt",
    pmt_time_step=0.25e-9, adc_step=4e-9, pulse_shape=PACKAGE_DATA / "flashcam_pulse_shape.txt", jitter=-1,
    gain=16.0, offset=400.0, preamp_clip=4000.0, noise=3.0, clip=4095.0, waveform_samples=25, retrigger_offset=25,
    trigger_kernel=[1, 1, 1, 1], adc_threshold=500, trigger_norm=4, trigger_offset=-6, seed=1,
)  # fmt: skip
MULTIPMT = dict(
    time_spectrum=PACKAGE_DATA / "time_spectrum.txt", amplitude_spectrum=PACKAGE_DATA / "amplitude_spectrum.txt",
    pmt_time_step=1.0 * NS, tot_step=1.0 * NS, tot_pulse_shape=PACKAGE_DATA / "multipmt_tot_pulse_shape.txt",
    tot_threshold=0.3, tot_dead_time=5.0 * NS, tot_noise=0.02, tot_jitter=0.3 * NS, adc_step=4.0 * NS,
    adc_pulse_shape=PACKAGE_DATA / "multipmt_adc_pulse_shape.txt", adc_jitter=-1, adc_gain=50.0, adc_offset=200.0,
    adc_noise=2.0, adc_clip=4095.0, sample_delay=11.0 * NS, seed=1,
)  # fmt: skip

# PEs that make several records of each camera, each depending on many draws: background,
# flashes of 40, 25 and 60 PEs and single PEs far apart.
FLASHES = [2e-6 + k * 0.05 * NS for k in range(40)] + [5e-6] * 25 + [8e-6 + k * 0.01 * NS for k in range(60)]
PES = [k * 7.3 * NS for k in range(600)] + FLASHES + [11e-6, 12.5e-6]

CAMERAS = {
    "flashcam": (presets.flashcam, presets.flashcam_settings, dz.FlashCam, FLASHCAM),
    "multipmt": (presets.multipmt, presets.multipmt_settings, dz.MultiPMT, MULTIPMT),
}


def records(camera, as_fields):
    """Fields of the records of two calls (the second continues the first one's draws)."""
    return [as_fields(camera.simulate(PES, channel=3)), as_fields(camera.simulate(PES[::2], channel=5))]


@pytest.mark.parametrize("kind", CAMERAS)
def test_presets_are_the_settings_typed_out_before(kind, as_fields):
    make, settings, constructor, literal = CAMERAS[kind]
    assert settings() == literal
    assert list(settings()) == list(literal)  # the constructor's order
    camera = make()
    expected = constructor(**literal)
    assert camera.settings == expected.settings
    got = records(camera, as_fields)
    assert got == records(expected, as_fields)
    assert all(len(call) >= 2 for call in got)


@pytest.mark.parametrize(
    ("kind", "files"),
    [
        ("flashcam", {"time_spectrum.txt", "amplitude_spectrum.txt", "flashcam_pulse_shape.txt"}),
        ("multipmt", {"time_spectrum.txt", "amplitude_spectrum.txt", *FILES[3:]}),
    ],
)
def test_settings_are_absolute_paths_into_the_package_data(kind, files):
    _, settings, _, _ = CAMERAS[kind]
    paths = [value for value in settings().values() if isinstance(value, Path)]
    assert {path.name for path in paths} == files
    for path in paths:
        assert path.is_absolute() and path.parent == presets.DATA and path.is_file(), path
    assert presets.DATA == PACKAGE_DATA
    assert sorted(p.name for p in presets.DATA.iterdir()) == sorted(FILES)


@pytest.mark.parametrize(
    ("kind", "changes"),
    [
        ("flashcam", dict(seed=7)),
        ("flashcam", dict(adc_threshold=450, noise=0.0, jitter=3)),
        ("flashcam", dict(trigger_kernel=[1, 2, 1], trigger_norm=2, adc_threshold=1000, trigger_offset=-10)),
        ("multipmt", dict(seed=7)),
        ("multipmt", dict(tot_noise=0.0, tot_jitter=0.0, sample_delay=8.0 * NS, adc_gain=20.0)),
    ],
)
def test_changes_replace_those_settings_and_keep_the_others(kind, changes, as_fields):
    make, settings, constructor, literal = CAMERAS[kind]
    expected = {**literal, **changes}
    assert settings(**changes) == expected
    assert list(settings(**changes)) == list(literal)
    got = records(make(**changes), as_fields)
    assert got == records(constructor(**expected), as_fields)
    assert got != records(make(), as_fields)


def test_change_types_are_those_the_settings_hand_back(tmp_path):
    """Paths given as strings come back as paths, an IntVector kernel as a list, and
    early_handling, which the reference leaves to the constructor, comes last."""
    pulse = tmp_path / "pulse.txt"
    pulse.write_bytes((presets.DATA / "flashcam_pulse_shape.txt").read_bytes())
    changes = dict(pulse_shape=str(pulse), trigger_kernel=dz.IntVector([1, 1]), early_handling=dz.ZERO)
    settings = presets.flashcam_settings(**changes)
    assert settings["pulse_shape"] == pulse and isinstance(settings["pulse_shape"], Path)
    assert settings["trigger_kernel"] == [1, 1] and type(settings["trigger_kernel"]) is list
    assert list(settings) == [*FLASHCAM, "early_handling"] and settings["early_handling"] == dz.ZERO
    camera = presets.flashcam(**changes)
    assert camera.settings == settings
    assert presets.flashcam().settings == {**FLASHCAM, "early_handling": dz.WARN}
    # The window of a flash 30 ns before time 0 would open before 0: ZERO keeps it.
    assert len(presets.flashcam(early_handling=dz.ZERO).simulate([-30 * NS] * 40)) == 1
    assert len(presets.flashcam(early_handling=dz.IGNORE).simulate([-30 * NS] * 40)) == 0


def test_every_call_returns_settings_of_its_own():
    first = presets.flashcam_settings()
    first["trigger_kernel"].append(5)
    first["gain"] = 1.0
    module = presets.multipmt_settings()
    module["adc_gain"] = 1.0
    assert presets.flashcam_settings() == FLASHCAM
    assert presets.multipmt_settings() == MULTIPMT
    assert presets.flashcam().settings["trigger_kernel"] == [1, 1, 1, 1]


@pytest.mark.parametrize(
    ("function", "keyword"),
    [
        (presets.flashcam, "gian"),
        (presets.flashcam_settings, "tot_noise"),
        (presets.multipmt, "early_handling"),
        (presets.multipmt_settings, "trigger_kernel"),
    ],
)
def test_a_keyword_the_camera_does_not_take_is_refused(function, keyword):
    with pytest.raises(TypeError, match=f"unexpected keyword argument '{keyword}'"):
        function(**{keyword: 1})


def test_presets_find_their_data_from_any_folder(tmp_path):
    """From an empty folder elsewhere, the cameras read the package's files and draw the
    records they draw here."""
    code = """
        import os
        from deravirazev import presets
        pes = [1e-6] * 30 + [3e-6 + k * 1e-9 for k in range(20)]
        for camera in (presets.flashcam(seed=1), presets.multipmt(seed=1)):
            for r in camera.simulate(pes, channel=2):
                print(repr(r.intsum) if hasattr(r, "intsum") else repr(r.time_over_threshold))
        print(presets.DATA)
        print(os.listdir("."))
    """
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_DATA.parents[1]))
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    *values, data, listing = result.stdout.splitlines()
    assert (data, listing) == (str(PACKAGE_DATA), "[]")
    pes = [1e-6] * 30 + [3e-6 + k * 1e-9 for k in range(20)]
    here = [repr(r.intsum) for r in presets.flashcam(seed=1).simulate(pes, channel=2)]
    here += [repr(r.time_over_threshold) for r in presets.multipmt(seed=1).simulate(pes, channel=2)]
    assert values == here and len(values) >= 4
