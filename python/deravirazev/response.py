"""What a camera's settings imply for its records on average, without a draw.

The numbers a study converts its records with: the transit delay and its spread, the
single-PE charge and the excess noise factor, the pulse area, the trigger filter's
single-PE peak, the baseline and its variance under background (Campbell's theorem), and
the background PEs in a readout window. Computed exactly from the camera's spectra, pulse
shape and settings by the compiled core; the same functions are also top-level names of
the package; `hit_efficiency` works from the settings in Python.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from typing import Any

import numpy as np

from . import spectra
from ._core import (
    background_pes,
    baseline,
    baseline_variance,
    excess_noise_factor,
    pulse_area,
    single_pe_charge,
    transit_delay,
    transit_delay_spread,
    trigger_peak,
)

__all__ = [
    "transit_delay",
    "transit_delay_spread",
    "single_pe_charge",
    "excess_noise_factor",
    "pulse_area",
    "trigger_peak",
    "baseline",
    "baseline_variance",
    "background_pes",
    "hit_efficiency",
]


def hit_efficiency(camera: Any) -> float:
    """The fraction of single PEs that make a MultiPMT hit: those whose amplitude times the
    discriminator pulse's peak reaches the threshold.

    Parameters
    ----------
    camera : MultiPMT or Mapping[str, Any]
        A MultiPMT, or its keyword arguments (``camera.settings``): ``amplitude_spectrum``,
        ``tot_pulse_shape`` and ``tot_threshold`` are read.

    Returns
    -------
    float
        1 - F(tot_threshold / max(tot pulse shape)), F the cumulative distribution of the
        amplitude spectrum (the piecewise-linear density that the camera draws from).

    Notes
    -----
    Exact for isolated PEs without discriminator noise and jitter (``tot_noise`` and
    ``tot_jitter`` blur the threshold); a relative gain g scales the threshold to
    tot_threshold / g. Pile-up is not considered.

    Examples
    --------
    >>> response.hit_efficiency(presets.multipmt_settings())  # the reference MultiPMT
    """
    settings: Mapping[str, Any] = camera if isinstance(camera, Mapping) else camera.settings
    x, y = spectra.read(_path(settings["amplitude_spectrum"]))
    _, pulse = spectra.read(_path(settings["tot_pulse_shape"]))
    peak = float(np.max(pulse))
    if not peak > 0:
        raise ValueError("the ToT pulse shape has no positive sample")
    cut = float(settings["tot_threshold"]) / peak
    mass = np.diff(x) * (y[:-1] + y[1:]) / 2.0
    total = float(mass.sum())
    i = int(np.clip(np.searchsorted(x, cut, side="right") - 1, 0, len(x) - 2))
    if cut <= x[0]:
        return 1.0
    if cut >= x[-1]:
        return 0.0
    h = x[i + 1] - x[i]
    dv = cut - x[i]
    below = float(mass[:i].sum() + y[i] * dv + (y[i + 1] - y[i]) * dv**2 / (2.0 * h))
    return 1.0 - below / total


def _path(value: object) -> str | os.PathLike[str]:
    if not isinstance(value, (str, os.PathLike)):
        raise TypeError(f"expected a file path, not {type(value).__name__}")
    return value
