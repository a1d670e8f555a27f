"""deravirazev.spectra: two-column files read as the cameras read them, written exactly."""

import math

import numpy as np
import pytest

import deravirazev as dz
from deravirazev import spectra

# (file text, the pairs the cameras take from it)
TEXTS = {
    "plain": ("0 1\n1 2\n3 0\n", [(0, 1), (1, 2), (3, 0)]),
    "comment ends the data": ("0 1\n1 2\n# header\n3 0\n", [(0, 1), (1, 2)]),
    "odd number dropped": ("0 1 1 2 3", [(0, 1), (1, 2)]),
    "letters after a number": ("0 1\n1 2\n3 0x 4 1\n", [(0, 1), (1, 2), (3, 0)]),
    "exponent without digits": ("0 1\n1 2\n3 1e\n4 1\n", [(0, 1), (1, 2)]),
    "inf and nan": ("0 1\n1 2\n3 inf\n4 nan\n", [(0, 1), (1, 2)]),
    "beyond the double range": ("0 1\n1 2\n3 1e999\n", [(0, 1), (1, 2)]),
    "two points in a number": ("0 1\n1.5.5 2\n", [(0, 1), (1.5, 0.5)]),
    "signs and short forms": ("+0 1 .5 2 1. 1e0 1.5e+0 0", [(0, 1), (0.5, 2), (1, 1), (1.5, 0)]),
    "other white space": ("\v0\f1\t1\r\n2\r\n", [(0, 1), (1, 2)]),
    "hexadecimal": ("0 1\n1 2\n0x3 1\n", [(0, 1), (1, 2)]),
    "comma separated": ("0,1\n1,2\n", []),
}


def piecewise_linear_moments(x, y):
    """E[X] and E[X^2] of the density that linear interpolation of (x, y) describes."""
    a, b, fa, fb = x[:-1], x[1:], y[:-1], y[1:]
    h = b - a
    mass = np.sum(h * (fa + fb) / 2)
    first = np.sum(h / 6 * (fa * (2 * a + b) + fb * (a + 2 * b)))
    second = np.sum(h / 12 * (fa * (3 * a * a + 2 * a * b + b * b) + fb * (a * a + 2 * a * b + 3 * b * b)))
    return first / mass, second / mass


@pytest.mark.parametrize("name", TEXTS)
def test_read_takes_the_pairs_the_cameras_take(tmp_path, name):
    text, pairs = TEXTS[name]
    path = tmp_path / "spectrum.txt"
    path.write_text(text)
    x, y = spectra.read(path)
    assert x.dtype == y.dtype == np.float64
    assert list(zip(x.tolist(), y.tolist(), strict=True)) == pairs


@pytest.mark.parametrize("name", [name for name, (_, pairs) in TEXTS.items() if pairs])
def test_camera_draws_from_the_pairs_that_read_returns(make_flashcam, tmp_path, name):
    # The excess noise factor is E[a^2] / E[a]^2 of the amplitude spectrum as the core read it.
    path = tmp_path / "amplitudes.txt"
    path.write_text(TEXTS[name][0])
    m1, m2 = piecewise_linear_moments(*spectra.read(path))
    camera = make_flashcam(amplitude_spectrum=str(path))
    assert dz.excess_noise_factor(camera) == pytest.approx(m2 / (m1 * m1), rel=1e-12)


def test_written_values_read_back_as_the_same_doubles(tmp_path):
    x = np.array([0.0, 5e-324, 1e-300, 0.1 + 0.2, 1 / 3, 2.5e-10, 1e16, 1.7976931348623157e308])
    y = np.array([-0.0, 1 / 7, 0.30000000000000004, 1e-9, 2.0, math.pi, 123456789.123, 1e300])
    path = spectra.write(tmp_path / "exact.txt", x, y)
    assert path == tmp_path / "exact.txt"
    assert path.read_text().splitlines()[3] == "0.30000000000000004 1e-09"
    rx, ry = spectra.read(path)
    assert rx.tobytes() == x.tobytes() and ry.tobytes() == y.tobytes()


def test_write_takes_lists_and_a_string_path_and_replaces_the_file(tmp_path):
    target = tmp_path / "pulse.txt"
    target.write_text("old content that is longer than the new one\n" * 3)
    assert spectra.write(str(target), [0, 1e-9], [0, 1]) == target
    assert target.read_text() == "0.0 0.0\n1e-09 1.0\n"


@pytest.mark.parametrize(
    ("x", "y", "match"),
    [
        ([[0.0, 1.0]], [[1.0, 1.0]], "one-dimensional"),
        (1.0, 1.0, "one-dimensional"),
        ([0.0, 1.0, 2.0], [1.0, 1.0], "differ in length: 3 and 2"),
        ([0.0, math.inf], [1.0, 1.0], "finite"),
        ([0.0, 1.0], [math.nan, 1.0], "finite"),
    ],
)
def test_write_refuses_what_the_cameras_would_not_read_back(tmp_path, x, y, match):
    path = tmp_path / "bad.txt"
    with pytest.raises(ValueError, match=match):
        spectra.write(path, x, y)
    assert not path.exists()


def test_read_reports_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        spectra.read(tmp_path / "missing.txt")
