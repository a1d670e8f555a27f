import pytest

import deravirazev as d

DOCSTRING = """Generates a PE list for testing purposes.

Parameters
----------
num_channels : int
    Number of channels to generate PEs for
pes_per_channel : int
    Number of PEs per channel
time_interval : float
    Time interval between PEs in seconds

Returns
-------
List[Tuple[int, List[float]]]
    A list of tuples containing the channel number and a vector of photo electron times in seconds"""


def entries(pe_list):
    return [(channel, list(times)) for channel, times in pe_list]


def test_returns_a_pe_list_vector_of_channels_in_order():
    pe_list = d.generate_pe_list(num_channels=3, pes_per_channel=4, time_interval=2.5e-9)
    assert type(pe_list) is d.PEListVector
    times = [i * 2.5e-9 for i in range(4)]
    assert entries(pe_list) == [(0, times), (1, times), (2, times)]
    assert all(type(t) is d.DoubleVector for _, t in pe_list)
    assert pe_list[0][1][0] == 0.0


@pytest.mark.parametrize("num_channels", [0, -1, -1000])
@pytest.mark.parametrize("pes_per_channel", [0, 5])
def test_no_channels_gives_an_empty_list(num_channels, pes_per_channel):
    pe_list = d.generate_pe_list(num_channels, pes_per_channel, 1e-9)
    assert type(pe_list) is d.PEListVector
    assert len(pe_list) == 0


@pytest.mark.parametrize("pes_per_channel", [0, -3])
def test_no_pes_gives_empty_time_vectors(pes_per_channel):
    assert entries(d.generate_pe_list(2, pes_per_channel, 1e-9)) == [(0, []), (1, [])]


def test_negative_interval_is_not_checked():
    ((_, times),) = entries(d.generate_pe_list(1, 3, -1e-9))
    assert times == [0.0, -1e-9, -2e-9]


def test_times_are_integer_index_times_interval():
    ((_, times),) = entries(d.generate_pe_list(1, 10, 0.1))
    assert times == [float(i) * 0.1 for i in range(10)]


def test_positional_and_keyword_arguments():
    assert entries(d.generate_pe_list(2, 1, time_interval=1.0)) == [(0, [0.0]), (1, [0.0])]


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(num_channels=1.0, pes_per_channel=1, time_interval=1e-9),
        dict(num_channels=1, pes_per_channel=2.0, time_interval=1e-9),
        dict(num_channels=1, pes_per_channel=1, time_interval="1e-9"),
        dict(num_channels=1, pes_per_channel=1),
        dict(num_channels=1, pes_per_channel=1, time_interval=1e-9, seed=1),
        dict(num_channels=2**31, pes_per_channel=1, time_interval=1e-9),
    ],
)
def test_bad_arguments_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        d.generate_pe_list(**kwargs)


def test_int_interval_is_accepted():
    assert entries(d.generate_pe_list(1, 2, 3)) == [(0, [0.0, 3.0])]


def test_docstring(rendered_doc):
    assert d.generate_pe_list.__doc__ == rendered_doc(d.generate_pe_list, DOCSTRING)
