"""The reference cameras: the FlashCam and MultiPMT settings that the examples, the
validation suite and the benchmarks start from, with the example spectra and pulse shapes
they read, installed with the package.

- ``flashcam(**changes)``, ``multipmt(**changes)``: a camera built from the reference
  settings, with the keywords given changed (``presets.flashcam(seed=7, adc_threshold=450)``).
- ``flashcam_settings(**changes)``, ``multipmt_settings(**changes)``: the same settings as
  a dict of constructor keywords, to read, change or hand to other processes;
  ``deravirazev.FlashCam(**flashcam_settings())`` builds the reference camera.
- ``DATA``: the folder of the example files (``time_spectrum.txt``,
  ``amplitude_spectrum.txt``, ``flashcam_pulse_shape.txt``, ``multipmt_tot_pulse_shape.txt``,
  ``multipmt_adc_pulse_shape.txt``); what they assume is described in
  ``examples/make_data.py``, which writes them.

The reference FlashCam is a pixel of a Cherenkov camera digitised at 250 MS/s, the
MultiPMT a 3-inch PMT of a multi-PMT optical module with a 1 ns TDC and one ADC sample per
hit; the comments in the settings give the reasons for the values. Both use seed 1 unless
a seed is given.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from pathlib import Path
from typing import Final, NotRequired, TypedDict, Unpack, cast

from ._core import EarlyHandling, FlashCam, MultiPMT

__all__ = [
    "DATA",
    "FlashCamChanges",
    "FlashCamSettings",
    "MultiPMTChanges",
    "MultiPMTSettings",
    "flashcam",
    "flashcam_settings",
    "multipmt",
    "multipmt_settings",
]

DATA: Final[Path] = Path(__file__).resolve().parent / "data"
"""The folder of the example spectra and pulse shapes, inside the installed package."""

NS: Final = 1e-9

_PATH_KEYS: Final = frozenset(
    {"time_spectrum", "amplitude_spectrum", "pulse_shape", "tot_pulse_shape", "adc_pulse_shape"}
)


class FlashCamSettings(TypedDict):
    """Keyword arguments of ``deravirazev.FlashCam``, as ``flashcam_settings`` returns them."""

    time_spectrum: Path
    amplitude_spectrum: Path
    pmt_time_step: float
    adc_step: float
    pulse_shape: Path
    jitter: int
    gain: float
    offset: float
    preamp_clip: float
    noise: float
    clip: float
    waveform_samples: int
    retrigger_offset: int
    trigger_kernel: list[int]
    adc_threshold: int
    trigger_norm: int
    trigger_offset: int
    seed: int
    early_handling: NotRequired[EarlyHandling]


class FlashCamChanges(TypedDict, total=False):
    """The keywords of ``deravirazev.FlashCam`` that ``flashcam`` and ``flashcam_settings`` change."""

    time_spectrum: str | os.PathLike[str]
    amplitude_spectrum: str | os.PathLike[str]
    pmt_time_step: float
    adc_step: float
    pulse_shape: str | os.PathLike[str]
    jitter: int
    gain: float
    offset: float
    preamp_clip: float
    noise: float
    clip: float
    waveform_samples: int
    retrigger_offset: int
    trigger_kernel: Iterable[int]
    adc_threshold: int
    trigger_norm: int
    trigger_offset: int
    seed: int
    early_handling: EarlyHandling


class MultiPMTSettings(TypedDict):
    """Keyword arguments of ``deravirazev.MultiPMT``, as ``multipmt_settings`` returns them."""

    time_spectrum: Path
    amplitude_spectrum: Path
    pmt_time_step: float
    tot_step: float
    tot_pulse_shape: Path
    tot_threshold: float
    tot_dead_time: float
    tot_noise: float
    tot_jitter: float
    adc_step: float
    adc_pulse_shape: Path
    adc_jitter: int
    adc_gain: float
    adc_offset: float
    adc_noise: float
    adc_clip: float
    sample_delay: float
    seed: int


class MultiPMTChanges(TypedDict, total=False):
    """The keywords of ``deravirazev.MultiPMT`` that ``multipmt`` and ``multipmt_settings`` change."""

    time_spectrum: str | os.PathLike[str]
    amplitude_spectrum: str | os.PathLike[str]
    pmt_time_step: float
    tot_step: float
    tot_pulse_shape: str | os.PathLike[str]
    tot_threshold: float
    tot_dead_time: float
    tot_noise: float
    tot_jitter: float
    adc_step: float
    adc_pulse_shape: str | os.PathLike[str]
    adc_jitter: int
    adc_gain: float
    adc_offset: float
    adc_noise: float
    adc_clip: float
    sample_delay: float
    seed: int


def flashcam_settings(**changes: Unpack[FlashCamChanges]) -> FlashCamSettings:
    """The reference FlashCam settings, with the keywords given changed.

    Parameters
    ----------
    **changes
        Keywords of ``deravirazev.FlashCam`` that replace the reference values, e.g.
        ``seed=7`` or ``adc_threshold=450``; ``early_handling`` adds that keyword (left
        out, the constructor's default applies).

    Returns
    -------
    FlashCamSettings
        A new dict of every constructor keyword, in the constructor's order: spectra and
        pulse shapes as ``pathlib.Path`` (absolute paths into ``DATA`` unless changed), the
        trigger kernel as a new list.

    Raises
    ------
    TypeError
        A keyword that ``deravirazev.FlashCam`` does not take.
    """
    return _flashcam_settings(dict(changes), "flashcam_settings")


def multipmt_settings(**changes: Unpack[MultiPMTChanges]) -> MultiPMTSettings:
    """The reference MultiPMT settings, with the keywords given changed.

    Parameters
    ----------
    **changes
        Keywords of ``deravirazev.MultiPMT`` that replace the reference values, e.g.
        ``seed=7`` or ``tot_noise=0.0``.

    Returns
    -------
    MultiPMTSettings
        A new dict of every constructor keyword, in the constructor's order: spectra and
        pulse shapes as ``pathlib.Path`` (absolute paths into ``DATA`` unless changed).

    Raises
    ------
    TypeError
        A keyword that ``deravirazev.MultiPMT`` does not take.
    """
    return _multipmt_settings(dict(changes), "multipmt_settings")


def flashcam(**changes: Unpack[FlashCamChanges]) -> FlashCam:
    """A FlashCam built from the reference settings, with the keywords given changed.

    Parameters
    ----------
    **changes
        Keywords of ``deravirazev.FlashCam`` that replace the reference values (see
        ``flashcam_settings``), e.g. ``seed=7``.

    Returns
    -------
    deravirazev.FlashCam
        A new camera: ``deravirazev.FlashCam(**flashcam_settings(**changes))``.

    Raises
    ------
    TypeError
        A keyword that ``deravirazev.FlashCam`` does not take.
    """
    return FlashCam(**_flashcam_settings(dict(changes), "flashcam"))


def multipmt(**changes: Unpack[MultiPMTChanges]) -> MultiPMT:
    """A MultiPMT built from the reference settings, with the keywords given changed.

    Parameters
    ----------
    **changes
        Keywords of ``deravirazev.MultiPMT`` that replace the reference values (see
        ``multipmt_settings``), e.g. ``seed=7``.

    Returns
    -------
    deravirazev.MultiPMT
        A new camera: ``deravirazev.MultiPMT(**multipmt_settings(**changes))``.

    Raises
    ------
    TypeError
        A keyword that ``deravirazev.MultiPMT`` does not take.
    """
    return MultiPMT(**_multipmt_settings(dict(changes), "multipmt"))


def _flashcam_settings(changes: dict[str, object], caller: str) -> FlashCamSettings:
    # A pixel of a Cherenkov camera: the 4 ns sampling and the few-ns pulse of FlashCam.
    reference: dict[str, object] = dict(
        time_spectrum=DATA / "time_spectrum.txt",
        amplitude_spectrum=DATA / "amplitude_spectrum.txt",
        pmt_time_step=0.25 * NS,  # the grid of flashcam_pulse_shape.txt
        adc_step=4.0 * NS,  # 250 MS/s
        pulse_shape=DATA / "flashcam_pulse_shape.txt",
        jitter=-1,  # random sampling phase: light does not know the ADC clock
        gain=16.0,  # LSB per average PE at the pulse peak (the pulse shape peaks at 1)
        offset=400.0,
        preamp_clip=4000.0,
        noise=3.0,  # about 0.2 PE of electronic noise
        clip=4095.0,  # 12-bit digitiser
        waveform_samples=25,  # 100 ns readout window
        retrigger_offset=25,  # one window length: the windows of a pixel do not overlap
        trigger_kernel=[1, 1, 1, 1],  # over trigger_norm: the mean of 4 samples (16 ns)
        adc_threshold=500,  # about 10 PEs above the offset at the peak of that mean
        trigger_norm=4,
        trigger_offset=-6,  # the window opens 24 ns before the trigger
        seed=1,
    )
    return cast(FlashCamSettings, _changed(reference, changes, caller, {"early_handling"}))


def _multipmt_settings(changes: dict[str, object], caller: str) -> MultiPMTSettings:
    # A 3-inch PMT of a multi-PMT optical module: ToT on a 1 ns TDC, one ADC sample per hit.
    reference: dict[str, object] = dict(
        time_spectrum=DATA / "time_spectrum.txt",
        amplitude_spectrum=DATA / "amplitude_spectrum.txt",
        pmt_time_step=1.0 * NS,  # the grid of multipmt_adc_pulse_shape.txt
        tot_step=1.0 * NS,  # TDC step, the grid of multipmt_tot_pulse_shape.txt
        tot_pulse_shape=DATA / "multipmt_tot_pulse_shape.txt",
        tot_threshold=0.3,  # PE (the pulse shape peaks at 1): about 25 ns over threshold for one PE
        tot_dead_time=5.0 * NS,
        tot_noise=0.02,  # PE
        tot_jitter=0.3 * NS,
        adc_step=4.0 * NS,
        adc_pulse_shape=DATA / "multipmt_adc_pulse_shape.txt",
        adc_jitter=-1,
        adc_gain=50.0,  # LSB per average PE at the peak of the ADC shaping
        adc_offset=200.0,
        adc_noise=2.0,
        adc_clip=4095.0,
        sample_delay=11.0 * NS,  # from the threshold crossing to the peak of the ADC shaping
        seed=1,
    )
    return cast(MultiPMTSettings, _changed(reference, changes, caller, set()))


def _changed(
    reference: dict[str, object], changes: dict[str, object], caller: str, optional: set[str]
) -> dict[str, object]:
    """The reference with the changes applied (optional keywords appended), paths as Path and
    the kernel as a list of its own."""
    for name in changes:
        if name not in reference and name not in optional:
            raise TypeError(f"{caller}() got an unexpected keyword argument {name!r}")
    settings = reference | changes
    for name in _PATH_KEYS & settings.keys():
        settings[name] = Path(cast(str | os.PathLike[str], settings[name]))
    if "trigger_kernel" in settings:
        settings["trigger_kernel"] = list(cast(Iterable[int], settings["trigger_kernel"]))
    return settings
