import numpy as np
import pytest

import deravirazev as d

CAMERAS = ["make_flashcam", "make_multipmt"]
RECORD_VECTORS = {"make_flashcam": d.FlashCamTriggerVector, "make_multipmt": d.MultiPMTTriggerVector}


@pytest.fixture(params=CAMERAS)
def make_camera(request):
    return request.getfixturevalue(request.param), RECORD_VECTORS[request.param]


def concatenated(camera, entries, as_fields):
    out = []
    for channel, times in entries:
        out += as_fields(camera.simulate(list(times), channel))
    return out


def test_batch_equals_simulate_per_entry(make_camera, as_fields):
    make, vector_type = make_camera
    pe_list = d.generate_pe_list(num_channels=3, pes_per_channel=2, time_interval=1e-6)
    batch = make().simulate_pe_list(pe_list)
    assert type(batch) is vector_type
    expected = concatenated(make(), [(c, t) for c, t in pe_list], as_fields)
    assert as_fields(batch) == expected


def test_entries_in_list_order_with_repeated_and_negative_channels(make_camera, as_fields, spread_pes):
    make, _ = make_camera
    entries = [(5, spread_pes[:3]), (-2, []), (5, spread_pes[3:]), (-(2**31), spread_pes[:1])]
    batch = make().simulate_pe_list(pe_list=d.PEListVector(entries))
    assert as_fields(batch) == concatenated(make(), entries, as_fields)
    reordered = make().simulate_pe_list(d.PEListVector(entries[::-1]))
    assert as_fields(reordered) != as_fields(batch)


def test_empty_list_returns_nothing_and_draws_nothing(make_camera, as_fields, spread_pes):
    make, vector_type = make_camera
    cam = make()
    batch = cam.simulate_pe_list(d.PEListVector())
    assert type(batch) is vector_type and len(batch) == 0
    assert as_fields(cam.simulate(spread_pes)) == as_fields(make().simulate(spread_pes))


@pytest.mark.parametrize("bad", [[(0, [1e-6])], [], ((0, [1e-6]),), np.array([[0, 1e-6]]), d.DoubleVector([1e-6])])
def test_only_a_pe_list_vector_is_accepted(make_camera, bad):
    make, _ = make_camera
    with pytest.raises(TypeError):
        make().simulate_pe_list(bad)


def test_failing_entry_discards_the_whole_batch(make_flashcam, as_fields, spread_pes):
    cam = make_flashcam(trigger_offset=-20, noise=0.0, early_handling=d.THROW)
    pe_list = d.PEListVector([(1, spread_pes), (2, [0.0] * 20), (3, spread_pes)])
    with pytest.raises(RuntimeError, match=r"^Early trigger at "):
        cam.simulate_pe_list(pe_list)
    assert len(cam.simulate(spread_pes)) == len(spread_pes)


DOC = """Simulates the {camera} triggers for a full PE list.
This function is meant to directly take the output of the background simulation as input.

Parameters
----------
pe_list : List[Tuple[int, List[float]]]
    A list of tuples containing the channel number and a vector of photo electron times in seconds

Returns
-------
List[{camera}Trigger]
    A vector of {camera}Trigger objects containing the simulated triggers"""


@pytest.mark.parametrize("cls", [d.FlashCam, d.MultiPMT])
def test_docstring(rendered_doc, cls):
    method = cls.simulate_pe_list
    assert method.__doc__ == rendered_doc(method, DOC.format(camera=cls.__name__))
    names = [name for name in vars(cls) if not name.startswith("_")]
    assert names[names.index("simulate_pe_list") :][:2] == ["simulate_pe_list", "simulate_pe_arrays"]
