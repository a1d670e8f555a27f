# The core's names in its registration order, which is the order of the package's names.
# ruff: noqa: I001
from ._core import (
    DoubleVector,
    IntVector,
    uint16Vector,
    FlashCamTriggerVector,
    MultiPMTTriggerVector,
    PEListVector,
    EarlyHandling,
    IGNORE,
    ZERO,
    WARN,
    THROW,
    FlashCamTrigger,
    FlashCam,
    MultiPMTTrigger,
    MultiPMT,
    generate_pe_list,
    PatchTrigger,
    neighbour_patches,
    transit_delay,
    transit_delay_spread,
    single_pe_charge,
    excess_noise_factor,
    pulse_area,
    trigger_peak,
    baseline,
    baseline_variance,
    background_pes,
)
from ._core import __version__ as __version__

__all__ = [
    "DoubleVector",
    "IntVector",
    "uint16Vector",
    "FlashCamTriggerVector",
    "MultiPMTTriggerVector",
    "PEListVector",
    "EarlyHandling",
    "IGNORE",
    "ZERO",
    "WARN",
    "THROW",
    "FlashCamTrigger",
    "FlashCam",
    "MultiPMTTrigger",
    "MultiPMT",
    "generate_pe_list",
    "PatchTrigger",
    "neighbour_patches",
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

# The submodules load on first use (`deravirazev.parallel`, `deravirazev.presets`,
# `deravirazev.io`, ...): `import deravirazev` needs nothing beyond the core, and they import
# what they need themselves (NumPy; h5py, tqdm, Dask and Matplotlib only where used).
_SUBMODULES = (
    "parallel",
    "presets",
    "response",
    "spectra",
    "sources",
    "coincidences",
    "coincidence_tables",
    "geometry",
    "io",
    "dark_noise",
    "shard_files",
    "demo",
    "cli",
)

# Type checkers see them as attributes (`deravirazev.presets.flashcam()` is checked), without
# importing typing here: mypy and pyright take any name TYPE_CHECKING as true.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from . import cli as cli
    from . import coincidences as coincidences
    from . import coincidence_tables as coincidence_tables
    from . import dark_noise as dark_noise
    from . import shard_files as shard_files
    from . import geometry as geometry
    from . import demo as demo
    from . import io as io
    from . import parallel as parallel
    from . import presets as presets
    from . import response as response
    from . import sources as sources
    from . import spectra as spectra
del TYPE_CHECKING


def __getattr__(name: str) -> object:
    if name in _SUBMODULES:
        import importlib

        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
