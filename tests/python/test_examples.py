"""The example inputs, the quickstart and the demo's entry checks."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path
from types import ModuleType

import numpy as np
import numpy.typing as npt
import pytest

from deravirazev import spectra

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
DATA = EXAMPLES.parent / "python" / "deravirazev" / "data"  # as committed
NS = 1e-9

FloatArray = npt.NDArray[np.float64]


def load_example(name: str) -> ModuleType:
    module_spec = importlib.util.spec_from_file_location(f"example_{name}", EXAMPLES / f"{name}.py")
    assert module_spec is not None and module_spec.loader is not None
    module = importlib.util.module_from_spec(module_spec)
    sys.modules[module_spec.name] = module  # dataclasses look their module up while being built
    module_spec.loader.exec_module(module)
    return module


def two_columns(name: str) -> tuple[FloatArray, FloatArray]:
    """The pairs of a data file, which must hold one pair on every line: nothing that would
    end the camera's reading early."""
    x, y = spectra.read(DATA / name)
    lines = (DATA / name).read_text(encoding="ascii").splitlines()
    assert len(x) == len(lines) and all(len(line.split()) == 2 for line in lines), name
    return x, y


def width_at(x: FloatArray, y: FloatArray, fraction: float) -> float:
    above = x[y >= fraction * y.max()]
    return float(above[-1] - above[0])


ALL_FILES = [
    "time_spectrum.txt",
    "amplitude_spectrum.txt",
    "flashcam_pulse_shape.txt",
    "multipmt_tot_pulse_shape.txt",
    "multipmt_adc_pulse_shape.txt",
]


@pytest.mark.parametrize("name", ALL_FILES)
def test_data_files_are_small_valid_spectra(name: str) -> None:
    x, y = two_columns(name)
    assert 2 <= len(x) <= 400
    assert np.all(np.diff(x) > 0.0)
    assert np.all(y >= 0.0) and y.sum() > 0.0


def test_committed_data_match_the_generator(tmp_path: Path) -> None:
    make_data = load_example("make_data")
    for path in make_data.write_all(tmp_path):
        assert path.read_bytes() == (DATA / path.name).read_bytes(), path.name


def test_time_spectrum_has_a_1ns_peak_and_a_small_late_tail() -> None:
    t, density = two_columns("time_spectrum.txt")
    assert 0.8 * NS <= width_at(t, density, 0.5) <= 1.5 * NS
    peak = t[np.argmax(density)]
    late = t > peak + 3.0 * NS
    step = t[1] - t[0]
    assert 0.01 < density[late].sum() * step / (density.sum() * step) < 0.1


def test_amplitude_spectrum_has_mean_one_and_a_30_to_40_percent_peak() -> None:
    make_data = load_example("make_data")
    x, density = two_columns("amplitude_spectrum.txt")
    assert make_data.piecewise_linear_mean(x, density) == pytest.approx(1.0, abs=1e-3)
    # The low-charge component sits left of the peak: read the gaussian width on the right.
    i_peak = int(np.argmax(density[x > 0.5])) + int(np.sum(x <= 0.5))
    right = x[i_peak:][density[i_peak:] >= 0.5 * density[i_peak]]
    sigma = (right[-1] - x[i_peak]) / np.sqrt(2.0 * np.log(2.0))
    assert 0.28 <= sigma / x[i_peak] <= 0.42


@pytest.mark.parametrize(
    ("name", "step", "fwhm_range"),
    [
        ("flashcam_pulse_shape.txt", 0.25 * NS, (8.0 * NS, 12.0 * NS)),
        ("multipmt_tot_pulse_shape.txt", 1.0 * NS, (10.0 * NS, 30.0 * NS)),
        ("multipmt_adc_pulse_shape.txt", 1.0 * NS, (10.0 * NS, 30.0 * NS)),
    ],
)
def test_pulse_shapes_are_unipolar_peak_one_on_their_grid(
    name: str, step: float, fwhm_range: tuple[float, float]
) -> None:
    t, shape = two_columns(name)
    assert np.allclose(np.diff(t), step, rtol=1e-4, atol=0.0)
    assert t[0] == 0.0
    assert shape.max() == pytest.approx(1.0)
    assert fwhm_range[0] <= width_at(t, shape, 0.5) <= fwhm_range[1]


def test_cameras_build_from_the_example_data_and_trigger_on_a_burst() -> None:
    from deravirazev import demo

    camera = demo.make_flashcam(threshold=500)
    records = camera.simulate([1e-6] * 30, channel=3)
    assert len(records) == 1 and records[0].channel == 3
    assert records[0].intsum > 0.0

    module = demo.make_multipmt()
    hits = module.simulate([1e-6] * 5, channel=4)
    assert len(hits) == 1 and hits[0].channel == 4
    assert 20.0 * NS < hits[0].time_over_threshold < 80.0 * NS


def run_example(*args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, MPLBACKEND="Agg")
    return subprocess.run([sys.executable, *args], capture_output=True, text=True, env=env, timeout=300, check=False)


def test_quickstart_runs_and_reports_the_flash() -> None:
    result = run_example(str(EXAMPLES / "quickstart.py"))
    assert result.returncode == 0, result.stderr
    assert "channel 7: window at" in result.stdout


def test_readme_quickstart_runs_from_any_folder(tmp_path: Path) -> None:
    readme = (EXAMPLES.parent / "README.md").read_text(encoding="utf-8")
    code = readme.split("## Quickstart", 1)[1].split("```python\n", 1)[1].split("```", 1)[0]
    found = importlib.util.find_spec("deravirazev")
    assert found is not None and found.origin is not None
    env = dict(os.environ, PYTHONPATH=str(Path(found.origin).resolve().parents[1]))
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, check=False
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines and all(line.startswith("7 0 ") for line in lines), result.stdout


def test_camera_trigger_guide_example_triggers_once_on_the_flash() -> None:
    guide = (EXAMPLES.parent / "docs" / "camera-trigger.md").read_text(encoding="utf-8")
    code = guide.split("```python\n", 1)[1].split("```", 1)[0]
    result = subprocess.run(
        [sys.executable, "-c", code], cwd=EXAMPLES.parent, capture_output=True, text=True, timeout=300, check=False
    )
    assert result.returncode == 0, result.stderr
    # The flash lands on the central pixel's patch at 11 us; the pulse crosses 20 to 50 ns later.
    # The star in the background map does not trigger: its pixels' baselines take its light.
    (line,) = result.stdout.splitlines()
    assert line.startswith(("trigger at 1102", "trigger at 1103", "trigger at 1104")) and "patch 45:" in line, line


def test_demo_writes_its_figures_and_summary(tmp_path: Path) -> None:
    result = run_example(str(EXAMPLES / "demo.py"), "--out", str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert "PEs per second" in result.stdout
    assert "after image, patch" in result.stdout  # the camera trigger fired on the image
    for effect in ("NSB map", "a star of", "reference afterpulses", "gains spread by 10 %", "afterpulses, 1 ms"):
        assert effect in result.stdout, effect
    for name in ("flashcam_waveforms.png", "flashcam_camera.png", "flashcam_bias_curve.png", "multipmt_hits.png"):
        assert (tmp_path / name).read_bytes().startswith(b"\x89PNG"), name
        assert str(tmp_path / name) in result.stdout


def test_demo_camera_input_has_the_star_the_afterpulses_and_the_gains() -> None:
    from deravirazev import demo

    first, again = demo.flashcam_input(demo.DEFAULT_SEED), demo.flashcam_input(demo.DEFAULT_SEED)
    for name in ("channels", "times", "weights"):
        np.testing.assert_array_equal(getattr(first.pes, name), getattr(again.pes, name), err_msg=name)
    # Every PE, late pulse and afterpulse carries its pixel's gain; a prepulse a twentieth of it.
    relative = first.pes.weights / first.gains[first.pes.channels]
    prepulse = np.isclose(relative, 1.0 / 20.0)
    assert np.all(np.isclose(relative, 1.0) | prepulse)
    assert prepulse.any() and len(np.unique(first.gains)) == demo.N_PIXELS
    # The star's pixel (0.8 GHz) holds about four times the PEs of a pixel of the base rate.
    counts = np.bincount(first.pes.channels, minlength=demo.N_PIXELS)
    base = (first.nsb_rates == demo.NSB_RATE_HZ) & (first.image_pes == 0)
    assert counts[np.argmax(first.nsb_rates)] > 2 * counts[base].max()


def test_demo_refuses_an_unwritable_output_folder_without_traceback(tmp_path: Path) -> None:
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    result = run_example(str(EXAMPLES / "demo.py"), "--out", str(blocker / "figures"))
    assert result.returncode != 0
    assert "cannot write to output folder" in result.stderr
    assert "Traceback" not in result.stderr
