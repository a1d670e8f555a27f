"""Coincidences between the PMTs of multi-PMT modules, from hit tables.

- `find(times, channels, pmts_per_module, window)`: runs of hits within a window per
  module that light at least two PMTs, as a structured array (module, time, multiplicity);
- `slice_counts(coincidences, slice_length=0.1, ...)`: their counts per module, time
  slice and multiplicity;
- `pair_time_differences(times, channels, pmts_per_module, window=20e-9, bins=41)`: per
  module the histograms of the hit-time differences of every PMT pair.

Compiled (the core's submodule `coincidences`); a channel is module * pmts_per_module + PMT.
"""

from ._core import coincidences as _compiled

find = _compiled.find
slice_counts = _compiled.slice_counts
pair_time_differences = _compiled.pair_time_differences

__all__ = ["find", "slice_counts", "pair_time_differences"]
