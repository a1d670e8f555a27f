"""Two-column files: the time and amplitude spectra and the pulse shapes that the cameras read.

A file holds one ``x y`` pair a line, separated by white space, without a header. The
cameras take number pairs from the start of the file until the first text that does not
read as a number, and ignore the rest; ``read`` takes exactly the same pairs. ``write``
writes every value in its shortest exact form, so that the cameras, and ``read``, get back
the very doubles that were written.
"""

from __future__ import annotations

import math
import os
import re
from pathlib import Path
from typing import Final

import numpy as np
import numpy.typing as npt

__all__ = ["read", "write"]

# A number as the cameras' stream extraction takes it, after white space: sign, digits with
# at most one point, and an exponent. An exponent without digits, "inf", "nan" or a value
# beyond the double range makes the extraction fail, which ends the data.
_NUMBER: Final = re.compile(rb"[ \t\n\v\f\r]*([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?([0-9]*))?)")


def _numbers(text: bytes) -> list[float]:
    values: list[float] = []
    position = 0
    while (match := _NUMBER.match(text, position)) is not None:
        if match.group(2) == b"":
            break
        value = float(match.group(1))
        if math.isinf(value):
            break
        values.append(value)
        position = match.end()
    return values


def read(path: str | os.PathLike[str]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Read the pairs of a two-column file, as the cameras read them.

    Parameters
    ----------
    path : str or os.PathLike
        The file.

    Returns
    -------
    x, y : numpy.ndarray of float64
        The first and the second number of each pair, in file order. A number without a
        partner at the end of the data is dropped, as the cameras drop it. The arrays are
        empty when the file starts with something else; a camera refuses a file with fewer
        than two pairs.

    Raises
    ------
    OSError
        When the file cannot be read.

    Examples
    --------
    >>> from deravirazev import presets, spectra
    >>> t, shape = spectra.read(presets.DATA / "flashcam_pulse_shape.txt")
    >>> float(t[1] - t[0])
    2.5e-10
    """
    values = _numbers(Path(path).read_bytes())
    pairs = np.array(values[: len(values) // 2 * 2], dtype=np.float64).reshape(-1, 2)
    return pairs[:, 0].copy(), pairs[:, 1].copy()


def write(path: str | os.PathLike[str], x: npt.ArrayLike, y: npt.ArrayLike) -> Path:
    """Write a two-column file that the cameras read.

    Parameters
    ----------
    path : str or os.PathLike
        The file, replaced if it exists.
    x, y : array_like of float
        The two columns, one-dimensional and of equal length. Each value is written in its
        shortest exact form (``repr``), so that the file reads back as the same doubles.

    Returns
    -------
    pathlib.Path
        The file written, to hand to a camera.

    Raises
    ------
    ValueError
        When the columns are not one-dimensional, differ in length, or hold a value that is
        not finite (the cameras' reader would end the data there without a word).

    Examples
    --------
    >>> import tempfile
    >>> from deravirazev import spectra
    >>> folder = tempfile.mkdtemp()
    >>> path = spectra.write(f"{folder}/box.txt", [0.0, 1e-9, 2e-9], [0.0, 1.0, 0.0])
    >>> path.read_text()
    '0.0 0.0\\n1e-09 1.0\\n2e-09 0.0\\n'
    """
    xs = np.asarray(x, dtype=np.float64)
    ys = np.asarray(y, dtype=np.float64)
    if xs.ndim != 1 or ys.ndim != 1:
        raise ValueError(f"x and y must be one-dimensional, not of shapes {xs.shape} and {ys.shape}")
    if len(xs) != len(ys):
        raise ValueError(f"x and y differ in length: {len(xs)} and {len(ys)}")
    if not (np.all(np.isfinite(xs)) and np.all(np.isfinite(ys))):
        raise ValueError("x and y must be finite: a camera would stop reading at the first other value")
    target = Path(path)
    target.write_text("".join(f"{a!r} {b!r}\n" for a, b in zip(xs.tolist(), ys.tolist(), strict=True)), "ascii")
    return target
