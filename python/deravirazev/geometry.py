"""Where the PMTs of a multi-PMT module look: `multipmt_directions()`.

The module of a deep-sea neutrino telescope holds 31 three-inch PMTs: one looking straight
down and five rings of six. The directions feed `sources.correlated_decays` (the angle between
two PMTs sets how often one decay lights both) and the pair tables of `coincidences`.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

# Zenith angles of the rings, degrees from straight up, from the bottom ring to the top one.
RING_ZENITHS = (146.4, 129.4, 112.6, 67.4, 50.6)
PMTS_PER_RING = 6

__all__ = ["RING_ZENITHS", "PMTS_PER_RING", "multipmt_directions"]


def multipmt_directions() -> npt.NDArray[np.float64]:
    """The pointing directions of the 31 PMTs of a multi-PMT module.

    Returns
    -------
    numpy.ndarray of float64, shape (31, 3)
        Unit vectors (x, y, z), z up. Row 0 is the PMT at the nadir, (0, 0, -1). Rows
        1 + 6 r + k (r = 0..4, k = 0..5) are the rings, from the bottom up: ring r at zenith
        angle theta_r = 146.4, 129.4, 112.6, 67.4, 50.6 degrees, PMT k at azimuth
        phi = 60 k degrees in rings 0, 2, 4 and 60 k + 30 degrees in rings 1 and 3, so that
        neighbouring rings are turned by 30 degrees against each other. A row is
        (sin theta cos phi, sin theta sin phi, cos theta).

    Examples
    --------
    >>> from deravirazev import geometry
    >>> geometry.multipmt_directions().shape
    (31, 3)
    """
    zenith = np.radians(np.repeat(RING_ZENITHS, PMTS_PER_RING))
    ring = np.repeat(np.arange(len(RING_ZENITHS)), PMTS_PER_RING)
    azimuth = np.radians(60.0 * np.tile(np.arange(PMTS_PER_RING), len(RING_ZENITHS)) + 30.0 * (ring % 2))
    rings = np.column_stack([np.sin(zenith) * np.cos(azimuth), np.sin(zenith) * np.sin(azimuth), np.cos(zenith)])
    return np.vstack([np.array([[0.0, 0.0, -1.0]]), rings])
