import tomllib
import types
from pathlib import Path

import deravirazev

REGISTRATION_ORDER = [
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


def test_attributes_in_registration_order():
    """The core's names, then the submodules loaded so far."""
    names = [name for name in vars(deravirazev) if not name.startswith("_")]
    submodules = [name for name in names if isinstance(getattr(deravirazev, name), types.ModuleType)]
    assert names == REGISTRATION_ORDER + submodules
    assert set(submodules) <= {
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
    }
    assert deravirazev.__all__ == REGISTRATION_ORDER


def test_package_around_the_core_keeps_the_module_s_names():
    """Classes, the enum and functions carry the package as their module, and so do the
    signatures written into docstrings; the package has no docstring."""
    assert deravirazev.__doc__ is None
    assert deravirazev._core.__name__ == "deravirazev._core"
    for name in REGISTRATION_ORDER:
        value = getattr(deravirazev, name)
        if not isinstance(value, deravirazev.EarlyHandling):
            assert value.__module__ == "deravirazev", name
    assert "deravirazev.FlashCamTriggerVector" in deravirazev.FlashCam.simulate.__doc__
    assert "_core" not in deravirazev.FlashCam.__init__.__doc__


def test_version_comes_from_the_project_file():
    project = Path(__file__).resolve().parents[2] / "pyproject.toml"
    assert deravirazev.__version__ == tomllib.loads(project.read_text())["project"]["version"]


def test_import_does_not_import_numpy(run_python):
    out = run_python(
        """
        import sys
        import deravirazev
        print("numpy" in sys.modules)
        """
    )
    assert out.split() == ["False"]


def test_second_import_returns_the_module_already_imported(run_python):
    out = run_python(
        """
        import sys
        import deravirazev._core
        first = sys.modules.pop("deravirazev._core")
        import deravirazev._core
        core = sys.modules["deravirazev._core"]
        print(core is first, core.DoubleVector is first.DoubleVector)
        """
    )
    assert out.split() == ["True", "True"]


def test_subinterpreter_import_fails(run_python):
    out = run_python(
        """
        from concurrent import interpreters
        interp = interpreters.create()
        try:
            interp.exec("import deravirazev")
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__)
            print(e.excinfo.msg)
        finally:
            interp.close()
        """
    )
    assert out.splitlines() == [
        "ImportError",
        "module deravirazev._core does not support loading in subinterpreters",
    ]
