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
    names = [name for name in vars(deravirazev) if not name.startswith("__")]
    assert names == REGISTRATION_ORDER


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
        import deravirazev
        first = sys.modules.pop("deravirazev")
        import deravirazev
        print(deravirazev is first, deravirazev.DoubleVector is first.DoubleVector)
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
        "module deravirazev does not support loading in subinterpreters",
    ]
