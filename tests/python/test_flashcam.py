import copy
import os
import pickle
import re

import numpy as np
import pytest

import deravirazev as d

KEYWORDS = [
    "time_spectrum",
    "amplitude_spectrum",
    "pmt_time_step",
    "adc_step",
    "pulse_shape",
    "jitter",
    "gain",
    "offset",
    "preamp_clip",
    "noise",
    "clip",
    "waveform_samples",
    "retrigger_offset",
    "trigger_kernel",
    "adc_threshold",
    "trigger_norm",
    "trigger_offset",
    "seed",
]


def early_setup(make_flashcam, **overrides):
    # A burst at time 0 triggers within the first samples; a window starting 20 samples
    # before the trigger starts before time 0.
    return make_flashcam(trigger_offset=-20, noise=0.0, **overrides), [0.0] * 20


# --- construction ---------------------------------------------------------------------------


def test_constructs_from_keywords_or_positions(flashcam_kwargs, as_fields, spread_pes):
    assert list(flashcam_kwargs) == KEYWORDS
    by_keyword = d.FlashCam(**flashcam_kwargs, early_handling=d.EarlyHandling.WARN)
    by_position = d.FlashCam(*flashcam_kwargs.values(), d.WARN)
    assert as_fields(by_keyword.simulate(spread_pes)) == as_fields(by_position.simulate(spread_pes))


@pytest.mark.parametrize("missing", KEYWORDS)
def test_every_keyword_but_early_handling_is_required(flashcam_kwargs, missing):
    del flashcam_kwargs[missing]
    with pytest.raises(TypeError):
        d.FlashCam(**flashcam_kwargs)


def test_unknown_keyword_is_refused(flashcam_kwargs):
    with pytest.raises(TypeError):
        d.FlashCam(**flashcam_kwargs, threshold=3)


def test_early_handling_defaults_to_warn(make_flashcam, capfd):
    for cam in [
        make_flashcam(trigger_offset=-20, noise=0.0),
        make_flashcam(trigger_offset=-20, noise=0.0, early_handling=d.WARN),
    ]:
        assert len(cam.simulate([0.0] * 20)) == 0
        assert capfd.readouterr().err.startswith("[Warning] Ignoring early trigger at ")
    cam = make_flashcam(trigger_offset=-20, noise=0.0, early_handling=d.EarlyHandling.IGNORE)
    assert len(cam.simulate([0.0] * 20)) == 0
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "keyword, value",
    [
        ("early_handling", 2),
        ("early_handling", "WARN"),
        # Any sequence of integers converts; floats are refused, not truncated.
        ("trigger_kernel", [1.0, 1.0]),
        ("trigger_kernel", (1.0, 1.0)),
        ("trigger_kernel", (1, 1.5)),
        ("trigger_kernel", (np.float32(1.0),)),
        ("trigger_kernel", np.array([1.0, 1.0])),
        ("trigger_kernel", np.array([1, 1], dtype=np.float32)),
        ("trigger_kernel", np.array([[1, 1]])),
        ("trigger_kernel", np.array(1)),
        ("trigger_kernel", (2**31,)),
        ("trigger_kernel", np.array([2**31])),
        ("trigger_kernel", "11"),
        ("seed", 1.0),
        ("seed", 2**31),
        ("jitter", "0"),
        ("gain", "15"),
        ("pulse_shape", 3),
    ],
)
def test_argument_conversion_failures(make_flashcam, keyword, value):
    with pytest.raises(TypeError):
        make_flashcam(**{keyword: value})


def test_accepted_argument_forms(make_flashcam, data_files, flashcam_kwargs, as_fields, spread_pes):
    reference = as_fields(make_flashcam().simulate(spread_pes))
    for overrides in [
        dict(trigger_kernel=d.IntVector([1, 1, 1, 1])),
        dict(trigger_kernel=(1, 1, 1, 1)),
        dict(trigger_kernel=np.array([1, 1, 1, 1])),
        dict(trigger_kernel=np.ones(4, dtype=np.uint8)),
        dict(trigger_kernel=np.array([1, 0, 1, 0, 1, 0, 1, 0])[::2]),  # a strided view
        dict(time_spectrum=data_files["time"]),
        dict(time_spectrum=os.fsencode(data_files["time"])),
        dict(gain=15, offset=400),
        dict(seed=1, early_handling=d.EarlyHandling.WARN),
    ]:
        assert as_fields(make_flashcam(**overrides).simulate(spread_pes)) == reference
    # Another kernel, to show that the values are taken over and not only accepted.
    other = as_fields(make_flashcam(trigger_kernel=[3, 1]).simulate(spread_pes))
    assert other != reference
    assert as_fields(make_flashcam(trigger_kernel=range(3, 0, -2)).simulate(spread_pes)) == other


@pytest.mark.parametrize(
    "keyword, content, message",
    [
        ("time_spectrum", None, "Failed to open spectrum file: {path}"),
        ("amplitude_spectrum", "1 1\n", "Spectrum file must contain at least two data points."),
        ("pulse_shape", "0 0\n0.2506e-9 1\n0.5e-9 0\n", "Pulse shape time step does not match PMT step."),
    ],
)
def test_construction_errors_reach_python_as_runtime_error(make_flashcam, tmp_path, keyword, content, message):
    path = tmp_path / "bad.txt"
    if content is not None:
        path.write_text(content)
    with pytest.raises(RuntimeError) as error:
        make_flashcam(**{keyword: str(path)})
    assert str(error.value) == message.format(path=path)


def test_instances_have_no_dict_copy_pickling_or_equality(make_flashcam):
    cam = make_flashcam()
    with pytest.raises(AttributeError):
        cam.label = "x"
    for operation in [copy.copy, copy.deepcopy, pickle.dumps]:
        with pytest.raises(TypeError):
            operation(cam)
    assert cam != make_flashcam() and cam == cam


def test_methods_in_registration_order():
    assert [name for name in vars(d.FlashCam) if not name.startswith("_")] == [
        "simulate",
        "simulate_external_trigger",
        "calibrate_delay",
        "simulate_pe_list",
        "simulate_pe_arrays",
        "settings",
        "simulate_events",
    ]


# --- simulate: overloads and arrays ---------------------------------------------------------


def test_simulate_returns_new_record_vectors(make_flashcam, spread_pes):
    cam = make_flashcam()
    first, second = cam.simulate(spread_pes), cam.simulate(spread_pes)
    assert type(first) is d.FlashCamTriggerVector and first is not second
    assert len(first) == len(spread_pes)
    assert all(r.channel == 0 for r in first)
    assert all(r.channel == -7 for r in cam.simulate(spread_pes, channel=-7))
    assert all(r.channel == 5 for r in cam.simulate(np.array(spread_pes), 5))


def test_same_state_gives_same_records_and_state_advances(make_flashcam, as_fields, spread_pes):
    a, b = make_flashcam(), make_flashcam()
    first = as_fields(a.simulate(spread_pes))
    assert first == as_fields(b.simulate(spread_pes))
    assert first != as_fields(a.simulate(spread_pes))


def pe_arguments(pes):
    grid = np.array(pes, dtype=np.float64).reshape(2, 3)
    doubled = np.repeat(np.array(pes), 2)
    return {
        "list": list(pes),
        "DoubleVector": d.DoubleVector(pes),
        "tuple": tuple(pes),
        "float64 array": np.array(pes),
        "read-only array": np.array(pes).copy().view(),
        "float32 array": np.array(pes, dtype=np.float32).astype(np.float64).astype(np.float32),
        "2-D C order": grid,
        "2-D Fortran order": np.asfortranarray(grid),
        "transposed twice": grid.T.T,
        "reversed view": np.array(pes[::-1])[::-1],
        "strided view": doubled[::2],
        "column of 2-D": np.stack([np.array(pes), np.zeros(len(pes))], axis=1)[:, 0],
        "unaligned": np.frombuffer(b"\0" + np.array(pes).tobytes(), dtype=np.float64, offset=1),
    }


@pytest.mark.parametrize("kind", list(pe_arguments([0.0] * 6)))
def test_every_pe_form_simulates_the_values_in_row_major_order(make_flashcam, as_fields, spread_pes, kind):
    argument = pe_arguments(spread_pes)[kind]
    if kind == "read-only array":
        argument.flags.writeable = False
    expected_pes = list(np.asarray(argument, dtype=np.float64).ravel(order="C"))
    before = np.array(argument, copy=True) if isinstance(argument, np.ndarray) else None
    got = as_fields(make_flashcam().simulate(argument))
    assert got == as_fields(make_flashcam().simulate(expected_pes))
    if before is not None:
        assert np.array_equal(argument, before)


def test_flattening_order_matters_for_the_records(make_flashcam, as_fields, spread_pes):
    # Guards the test above: column-major order would give other records.
    grid = np.array(spread_pes).reshape(2, 3)
    assert as_fields(make_flashcam().simulate(grid)) != as_fields(make_flashcam().simulate(list(grid.ravel(order="F"))))


@pytest.mark.parametrize("dtype", [np.int64, np.int32, np.float32, np.uint8, np.bool_])
def test_other_dtypes_are_cast(make_flashcam, as_fields, dtype):
    values = np.array([0, 1, 1, 0], dtype=dtype)
    assert as_fields(make_flashcam().simulate(values)) == as_fields(
        make_flashcam().simulate([float(v) for v in values])
    )


def test_zero_dimensional_array_is_one_pe(make_flashcam, as_fields):
    assert as_fields(make_flashcam().simulate(np.array(2e-6))) == as_fields(make_flashcam().simulate([2e-6]))
    assert as_fields(make_flashcam().simulate(2e-6)) == as_fields(make_flashcam().simulate([2e-6]))


@pytest.mark.parametrize("empty", [[], d.DoubleVector(), np.array([]), np.zeros((3, 0)), ()])
def test_empty_pe_forms_agree(make_flashcam, as_fields, spread_pes, empty):
    a, b = make_flashcam(), make_flashcam()
    assert len(a.simulate(empty)) == 0 and len(b.simulate([])) == 0
    assert as_fields(a.simulate(spread_pes)) == as_fields(b.simulate(spread_pes))


class TwoFaced(list):
    """A list that NumPy reads differently: shows which overload converted it."""

    def __init__(self, items, as_array):
        super().__init__(items)
        self.as_array = as_array

    def __array__(self, dtype=None, copy=None):
        return np.array(self.as_array, dtype=dtype)


def test_plain_list_takes_the_list_overload(make_flashcam, as_fields):
    got = make_flashcam().simulate(TwoFaced([2e-6], as_array=[5e-6]))
    assert as_fields(got) == as_fields(make_flashcam().simulate([2e-6]))
    assert as_fields(got) != as_fields(make_flashcam().simulate([5e-6]))


def test_mixed_list_and_array_take_the_numpy_overload(make_flashcam, as_fields):
    pes = TwoFaced([2e-6], as_array=[5e-6])
    got = make_flashcam().simulate_external_trigger(pes, np.array([4.99e-6]), 40e-9)
    assert as_fields(got) == as_fields(make_flashcam().simulate_external_trigger([5e-6], [4.99e-6], 40e-9))
    got = make_flashcam().simulate_external_trigger(pes, TwoFaced([1.99e-6], as_array=[4.99e-6]), 40e-9)
    assert as_fields(got) == as_fields(make_flashcam().simulate_external_trigger([2e-6], [1.99e-6], 40e-9))


def test_numeric_strings_reach_the_numpy_overload(make_flashcam, as_fields):
    assert as_fields(make_flashcam().simulate(["2e-6"])) == as_fields(make_flashcam().simulate([2e-6]))


@pytest.mark.parametrize("bad", [["x"], [1e-6, "not a number"], {"a": 1}, [[1.0, 2.0], [3.0]], object()])
def test_unconvertible_pe_times_raise_type_error(make_flashcam, as_fields, spread_pes, bad):
    cam = make_flashcam()
    with pytest.raises(TypeError):
        cam.simulate(bad)
    assert as_fields(cam.simulate(spread_pes)) == as_fields(make_flashcam().simulate(spread_pes))


@pytest.mark.parametrize("bad", [[float("nan")], [None], np.array([1e-6, np.inf])])
def test_non_finite_times_are_value_errors(make_flashcam, bad):
    # NumPy turns None into NaN; the time grid refuses it.
    with pytest.raises(ValueError):
        make_flashcam().simulate(bad)


@pytest.mark.parametrize("channel", [1.0, "1", 2**31])
def test_channel_must_be_a_32_bit_integer(make_flashcam, channel):
    with pytest.raises(TypeError):
        make_flashcam().simulate([1e-6], channel)


def test_double_vector_call_does_not_need_numpy(run_python, flashcam_kwargs):
    out = run_python(
        f"""
        import sys
        import deravirazev as d
        cam = d.FlashCam(**{flashcam_kwargs!r})
        cam.simulate(d.DoubleVector([1e-6]), 0)
        cam.simulate_external_trigger(d.DoubleVector([1e-6]), d.DoubleVector([0.99e-6]), 4e-8, 0)
        cam.calibrate_delay(10, 2)
        cam.simulate_pe_list(d.generate_pe_list(2, 2, 1e-6))
        print("numpy" in sys.modules)
        cam.simulate([1e-6])
        print("numpy" in sys.modules)
        """
    )
    assert out.split() == ["False", "True"]


# --- externally triggered readout -----------------------------------------------------------


def test_external_trigger_forms_agree(make_flashcam, as_fields, spread_pes):
    triggers = [t - 8e-9 for t in spread_pes[::2]]
    reference = as_fields(make_flashcam().simulate_external_trigger(spread_pes, triggers, 40e-9))
    assert len(reference) == len(triggers)
    assert all(len(r[5]) > 0 and r[0] == 0 for r in reference)
    for pes, trig in [
        (d.DoubleVector(spread_pes), d.DoubleVector(triggers)),
        (np.array(spread_pes), np.array(triggers)),
        (spread_pes, np.array(triggers)),
        (np.array(spread_pes), triggers),
        (tuple(spread_pes), triggers),
        (np.array(spread_pes)[::-1][::-1], np.array(triggers, dtype=np.float32).astype(np.float64)),
    ]:
        got = make_flashcam().simulate_external_trigger(pe_times=pes, trigger_times=trig, readout_window=40e-9)
        assert as_fields(got) == reference
    got = make_flashcam().simulate_external_trigger(spread_pes, triggers, 40e-9, channel=3)
    assert [r[1:] for r in as_fields(got)] == [r[1:] for r in reference]
    assert all(r.channel == 3 for r in got)


def test_external_trigger_errors(make_flashcam):
    cam = make_flashcam()
    with pytest.raises(RuntimeError) as error:
        cam.simulate_external_trigger([1e-6], np.array([1e-6, -1e-6]), 40e-9)
    assert str(error.value) == "External trigger time cannot be negative: -0.000001s."
    with pytest.raises(ValueError) as error:
        cam.simulate_external_trigger([1e-6], [1e-6], -4e-9)
    assert str(error.value) == "End time must be greater than start time."
    with pytest.raises(TypeError):
        cam.simulate_external_trigger([1e-6], [1e-6])
    with pytest.raises(TypeError):
        cam.simulate_external_trigger([1e-6], [1e-6], "40e-9")
    assert len(cam.simulate_external_trigger([1e-6], [1e-6], np.float64(4e-8))) == 1


# --- calibration ----------------------------------------------------------------------------


def test_calibrate_delay_arguments(make_flashcam):
    cam = make_flashcam()
    assert type(cam.calibrate_delay(num_pes=20, num_sim=4)) is float
    for num_pes, num_sim in [(-1, 4), (10.0, 4), (10, -1), (10, 4.0), ("10", 4)]:
        with pytest.raises(TypeError):
            cam.calibrate_delay(num_pes, num_sim)
    with pytest.raises(TypeError):
        cam.calibrate_delay(10)


def test_failed_calibration_is_runtime_error_and_camera_stays_usable(make_flashcam, spread_pes):
    cam = make_flashcam()
    with pytest.raises(RuntimeError) as error:
        cam.calibrate_delay(0, 4)
    assert str(error.value) == "Too many simulations did not produce a valid trigger. Calibration failed."
    assert len(cam.simulate(spread_pes)) == len(spread_pes)


def test_early_trigger_throw_is_runtime_error(make_flashcam, spread_pes):
    cam, burst = early_setup(make_flashcam, early_handling=d.THROW)
    with pytest.raises(RuntimeError) as error:
        cam.simulate(spread_pes + burst)
    assert re.fullmatch(r"Early trigger at -\d+\.\d{6}s\.", str(error.value))
    assert len(cam.simulate(spread_pes)) == len(spread_pes)


def test_zero_policy_clamps_early_records(make_flashcam):
    cam, burst = early_setup(make_flashcam, early_handling=d.ZERO)
    (record,) = cam.simulate(burst)
    assert (record.trigger_time_s, record.trigger_time_ticks) == (0, 0)


# --- docstrings -----------------------------------------------------------------------------

INIT_DOC = """Constructor for FlashCam.

Parameters
----------
time_spectrum : Path
    Path to the time spectrum of the PMT
amplitude_spectrum : Path
    Path to the amplitude spectrum of the PMT
pmt_time_step : float
    Time step of the PMT waveform in seconds
adc_step : float
    The time step for the ADC in seconds
pulse_shape : Path
    Path to the pulse shape of the electronics
jitter : int
    Offset of ADC samples relative to simulation times, 0 for no jitter, -1 for random jitter
gain : float
    ADC gain (scale factor of normalized amplitude) in LSB
offset : float
    ADC offset in LSB
preamp_clip : float
    Upper bound of ADC samples before noise is applied in LSB
noise : float
    Standard deviation of gaussian noise in LSB
clip : float
    Upper bound of ADC samples after noise is applied in LSB
waveform_samples : int
    number of waveform samples per trigger
retrigger_offset : int
    minimum number of samples between two triggers
trigger_kernel : List[int]
    kernel to convolve the waveform with before applying the threshold
adc_threshold : int
    trigger threshold in LSB
trigger_norm : int
    divide the trigger signal by this value before applying the threshold
trigger_offset : int
    offset of the waveform start relative to the trigger time in number of ADC steps
seed : int
    Random generator seed
early_handling : EarlyHandling, optional
    How to handle triggers that occur before time 0 (default is WARN)"""

SIMULATE_DOC = """Simulates the FlashCam triggers for the given PE times.

Parameters
----------
pe_times : {type}
    A vector of photo electron times in seconds
channel : int, optional
    The channel number of the PMT (default is 0)

Returns
-------
List[FlashCamTrigger]
    A vector of FlashCamTrigger objects containing the simulated triggers"""

EXTERNAL_DOC = """Simulates the FlashCam triggers for the given PE times and external trigger times.
This functions simulates externally triggered readout, e.g. lab measurements.ADC simulation is forced for the full readout window to make sure noise is properly accounted for.

Parameters
----------
pe_times : {type}
    A vector of photo electron times in seconds
trigger_times : {type}
    A vector of external trigger times in seconds
readout_window : float
    The readout window for each trigger in seconds
channel : int, optional
    The channel number of the PMT (default is 0)

Returns
-------
List[FlashCamTrigger]
    A vector of FlashCamTrigger objects containing the simulated triggers"""

CALIBRATE_DOC = """Calibrates the delay between PE times and trigger times.

Parameters
----------
num_pes : int
    Number of PEs to simulate
num_sim : int
    Number of simulations to run

Returns
-------
float
    The average delay in seconds

Raises
------
RuntimeError
    If too many simulations do not produce a valid trigger"""


def test_docstrings(rendered_doc):
    cls = d.FlashCam
    assert cls.__init__.__doc__ == rendered_doc(cls.__init__, INIT_DOC)
    assert cls.simulate.__doc__ == rendered_doc(
        cls.simulate, SIMULATE_DOC.format(type="List[float]"), SIMULATE_DOC.format(type="numpy.ndarray")
    )
    assert cls.simulate_external_trigger.__doc__ == rendered_doc(
        cls.simulate_external_trigger,
        EXTERNAL_DOC.format(type="List[float]"),
        EXTERNAL_DOC.format(type="numpy.ndarray"),
    )
    assert cls.calibrate_delay.__doc__ == rendered_doc(cls.calibrate_delay, CALIBRATE_DOC)


def test_list_overloads_come_first():
    for method in [d.FlashCam.simulate, d.FlashCam.simulate_external_trigger]:
        first, second = re.findall(r"^\d+\. (.*)$", method.__doc__, flags=re.MULTILINE)
        assert "DoubleVector" in first and "DoubleVector" not in second
        assert "numpy" in second


def test_typical_camera_session(data_files, flashcam_kwargs, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "t.txt").write_text("0 1\n1e-15 1\n")
    (tmp_path / "a.txt").write_text("0.999 1\n1.001 1\n")
    (tmp_path / "p.txt").write_text(data_files["pulse"].read_text())
    # File names relative to the working folder, and longer windows.
    changes = dict(time_spectrum="t.txt", amplitude_spectrum="a.txt", pulse_shape="p.txt")
    changes |= dict(waveform_samples=128, retrigger_offset=128, trigger_offset=-20)
    cam = d.FlashCam(**flashcam_kwargs | changes)
    records = cam.simulate(np.sort(np.random.default_rng(0).uniform(0, 1e-4, 30000)))
    batch = cam.simulate_pe_list(d.generate_pe_list(num_channels=1764, pes_per_channel=5, time_interval=1e-9))
    assert type(records) is d.FlashCamTriggerVector and len(records) > 0
    assert all(len(r.waveform) == 128 for r in records)
    assert type(batch) is d.FlashCamTriggerVector
