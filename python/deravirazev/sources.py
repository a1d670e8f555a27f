"""Photo-electron sources: PE lists for the cameras, drawn from an integer seed.

- `poisson(rates, duration, seed, start=0.0)`: Poisson background, one rate per channel;
- `afterpulses(channels, times, seed, components, weights=None, recursive=False)`: a PE list
  with the afterpulses of its PEs, components given as `Afterpulse` values
  (`reference_afterpulses()` gives the three published ones);
- `channel_spread(num_channels, seed, gain_sigma=0.0, delay_sigma=0.0)`: per-channel
  relative gains and delays;
- `correlated_decays(num_modules, duration, seed, ...)`: decays that light several PMTs of
  multi-PMT modules at once, with pair rates that fall with the angle between the PMTs;
- `module_background(num_modules, duration, seed, singles_rate=5200.0, ...)`: those decays
  with Poisson singles on every PMT.

Compiled (the core's submodule `sources`): each call draws from its own std::mt19937 seeded
with `seed` through the standard <random> distributions, as the cameras do, so a seed gives
the same PEs on every machine. Arrays in and out, sorted by channel then time.
"""

from ._core import sources as _compiled

Afterpulse = _compiled.Afterpulse
poisson = _compiled.poisson
afterpulses = _compiled.afterpulses
reference_afterpulses = _compiled.reference_afterpulses
channel_spread = _compiled.channel_spread
correlated_decays = _compiled.correlated_decays
module_background = _compiled.module_background

__all__ = [
    "Afterpulse",
    "poisson",
    "afterpulses",
    "reference_afterpulses",
    "channel_spread",
    "correlated_decays",
    "module_background",
]
