"""What a camera's settings imply for its records on average, without a draw.

The numbers a study converts its records with: the transit delay and its spread, the
single-PE charge and the excess noise factor, the pulse area, the trigger filter's
single-PE peak, the baseline and its variance under background (Campbell's theorem), and
the background PEs in a readout window. Computed exactly from the camera's spectra, pulse
shape and settings by the compiled core; the same functions are also top-level names of
the package.
"""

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
]
