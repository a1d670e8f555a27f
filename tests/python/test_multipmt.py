import copy
import pickle

import numpy as np
import pytest

import deravirazev as d

KEYWORDS = [
    "time_spectrum",
    "amplitude_spectrum",
    "pmt_time_step",
    "tot_step",
    "tot_pulse_shape",
    "tot_threshold",
    "tot_dead_time",
    "tot_noise",
    "tot_jitter",
    "adc_step",
    "adc_pulse_shape",
    "adc_jitter",
    "adc_gain",
    "adc_offset",
    "adc_noise",
    "adc_clip",
    "sample_delay",
    "seed",
]

PES = [1e-6] * 4 + [2e-6] * 3 + [3e-6] * 5 + [4e-6] * 2


def test_constructs_from_keywords_or_positions(multipmt_kwargs, as_fields):
    assert list(multipmt_kwargs) == KEYWORDS
    by_keyword = d.MultiPMT(**multipmt_kwargs)
    by_position = d.MultiPMT(*multipmt_kwargs.values())
    got = as_fields(by_keyword.simulate(PES))
    assert len(got) > 0
    assert got == as_fields(by_position.simulate(PES))


@pytest.mark.parametrize("missing", KEYWORDS)
def test_every_keyword_is_required(multipmt_kwargs, missing):
    del multipmt_kwargs[missing]
    with pytest.raises(TypeError):
        d.MultiPMT(**multipmt_kwargs)


@pytest.mark.parametrize(
    "extra", [dict(early_handling=d.WARN), dict(seed=1.0), dict(adc_jitter=0.5), dict(tot_step="1e-9")]
)
def test_conversion_failures(make_multipmt, extra):
    with pytest.raises(TypeError):
        make_multipmt(**extra)


def test_simulate_forms_agree_and_channel_defaults_to_zero(make_multipmt, as_fields):
    reference = as_fields(make_multipmt().simulate(PES))
    assert all(r[1] == 0 for r in reference)
    grid = np.array(PES).reshape(2, 7)
    for pes in [
        d.DoubleVector(PES),
        np.array(PES),
        tuple(PES),
        grid,
        np.asfortranarray(grid),
        np.array(PES[::-1])[::-1],
        np.repeat(np.array(PES), 3)[::3],
    ]:
        assert as_fields(make_multipmt().simulate(pes)) == reference
    got = make_multipmt().simulate(PES, channel=-4)
    assert type(got) is d.MultiPMTTriggerVector
    assert all(r.channel == -4 for r in got)
    assert [r[:1] + r[2:] for r in as_fields(got)] == [r[:1] + r[2:] for r in reference]


def test_no_external_trigger_and_no_instance_dict(make_multipmt):
    cam = make_multipmt()
    assert not hasattr(cam, "simulate_external_trigger")
    with pytest.raises(AttributeError):
        cam.label = 1
    for operation in [copy.copy, copy.deepcopy, pickle.dumps]:
        with pytest.raises(TypeError):
            operation(cam)
    assert [name for name in vars(d.MultiPMT) if not name.startswith("_")] == [
        "simulate",
        "calibrate_delay",
        "simulate_pe_list",
        "simulate_pe_arrays",
        "settings",
    ]


def test_calibrate_delay(make_multipmt):
    cam = make_multipmt()
    assert type(cam.calibrate_delay(num_pes=10, num_sim=4)) is float
    for args in [(-1, 4), (10.0, 4), (10, -1)]:
        with pytest.raises(TypeError):
            cam.calibrate_delay(*args)
    with pytest.raises(RuntimeError) as error:
        cam.calibrate_delay(0, 2)
    assert str(error.value) == "Too many simulations did not produce a valid trigger. Calibration failed."


def test_tot_pulse_shape_error(make_multipmt, data_files):
    with pytest.raises(RuntimeError) as error:
        make_multipmt(tot_pulse_shape=str(data_files["pulse"]))
    assert str(error.value) == "ToT pulse shape time step does not match ToT step."
    with pytest.raises(RuntimeError) as error:
        make_multipmt(tot_pulse_shape=str(data_files["pulse"]), adc_pulse_shape=str(data_files["tot_pulse"]))
    assert str(error.value) == "Pulse shape time step does not match PMT step."


INIT_DOC = """Constructor for MultiPMT.

Parameters
----------
time_spectrum : Path
    Path to the time spectrum of the PMT
amplitude_spectrum : Path
    Path to the amplitude spectrum of the PMT
pmt_time_step : float
    Time step of the PMT waveform in seconds
tot_step : float
    Time step of the ToT simulation TDC in seconds
tot_pulse_shape : Path
    Path to the pulse shape of the ToT electronics
tot_threshold : float
    Threshold for ToT measurement
tot_dead_time : float
    Dead time for ToT measurement in seconds
tot_noise : float
    Standard deviation of gaussian noise for ToT
tot_jitter : float
    Standard deviation of time measurement in the ToT simulation in seconds
adc_step : float
    The time step for the ADC in seconds
adc_pulse_shape : Path
    Path to the pulse shape of the ADC electronics
adc_jitter : int
    Offset of ADC samples relative to simulation times, 0 for no jitter, -1 for random jitter
adc_gain : float
    ADC gain (scale factor of normalized amplitude) in LSB
adc_offset : float
    ADC offset in LSB
adc_noise : float
    Standard deviation of gaussian noise in LSB for ADC
adc_clip : float
    Upper bound of ADC samples after noise is applied in LSB
sample_delay : float
    Delay of the ADC readout relative to the ToT start time in seconds
seed : int
    Random generator seed
"""

SIMULATE_DOC = """Simulates the MultiPMT triggers for the given PE times.

Parameters
----------
pe_times : {type}
    A vector of photo electron times in seconds
channel : int, optional
    The channel number of the PMT

Returns
-------
List[MultiPMTTrigger]
    A vector of MultiPMTTrigger objects containing the simulated triggers"""


def test_docstrings(rendered_doc):
    cls = d.MultiPMT
    assert cls.__init__.__doc__ == rendered_doc(cls.__init__, INIT_DOC)
    assert cls.simulate.__doc__ == rendered_doc(
        cls.simulate, SIMULATE_DOC.format(type="List[float]"), SIMULATE_DOC.format(type="numpy.ndarray")
    )
    assert cls.calibrate_delay.__doc__ == d.FlashCam.calibrate_delay.__doc__.replace("FlashCam", "MultiPMT")
