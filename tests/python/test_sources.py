"""deravirazev.sources: what the arrays hold, reproducibility from the seed, refused inputs."""

import math

import numpy as np
import pytest

import deravirazev as dz
from deravirazev import sources

NS = 1e-9


def sorted_by_channel_then_time(channels, times):
    order = np.lexsort((times, channels))
    return np.array_equal(order, np.arange(len(times)))


def test_the_module_is_the_package_s_and_compiled():
    assert dz.sources is sources
    for name in sources.__all__:
        assert getattr(sources, name).__module__ == "deravirazev.sources", name
    assert "deravirazev.sources.Afterpulse" in sources.afterpulses.__doc__
    assert "log-normal" in sources.channel_spread.__doc__
    assert "Off by default" in sources.afterpulses.__doc__


# --- poisson ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("rates", "duration", "start"),
    [
        ([2e6, 0.0, 5e5, 1e9], 1e-4, 0.0),
        (np.array([3e5, 3e5], dtype=np.float32), 1e-3, -2e-3),
        ((0, 0, 4e7), 2e-6, 7.5),
    ],
)
def test_poisson_gives_sorted_times_inside_the_interval(rates, duration, start):
    channels, times = sources.poisson(rates, duration, seed=3, start=start)
    assert channels.dtype == np.int32 and times.dtype == np.float64
    assert len(channels) == len(times)
    assert sorted_by_channel_then_time(channels, times)
    assert np.all((times >= start) & (times < start + duration))
    assert set(np.unique(channels)) <= {i for i, r in enumerate(rates) if r > 0}


def test_poisson_same_seed_same_pes_other_seed_other_pes():
    rates = np.full(20, 1e7)
    a = sources.poisson(rates, 1e-5, seed=8)
    b = sources.poisson(rates, 1e-5, seed=8)
    c = sources.poisson(rates, 1e-5, seed=9)
    assert all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))
    assert not np.array_equal(a[1][: len(c[1])], c[1][: len(a[1])])


def test_poisson_seeds_as_the_cameras_take_them():
    """A negative seed is its value modulo 2**32, the engine's word."""
    a = sources.poisson([1e7], 1e-5, seed=-1)
    b = sources.poisson([1e7], 1e-5, seed=2**32 - 1)
    assert np.array_equal(a[1], b[1])


def test_poisson_of_no_channels_or_silent_ones_is_empty():
    for rates in ([], [0.0, 0.0]):
        channels, times = sources.poisson(rates, 1.0, seed=1)
        assert channels.shape == (0,) and times.shape == (0,)
        assert channels.dtype == np.int32


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: sources.poisson([1.0, -1.0], 1.0, 1), ValueError, r"rates\[1\] is -1"),
        (lambda: sources.poisson([math.nan], 1.0, 1), ValueError, r"rates\[0\] is nan"),
        (lambda: sources.poisson([math.inf], 1.0, 1), ValueError, r"rates\[0\] is inf"),
        (lambda: sources.poisson([1.0], 0.0, 1), ValueError, "duration must be finite and > 0"),
        (lambda: sources.poisson([1.0], -1e-3, 1), ValueError, "duration must be finite and > 0"),
        (lambda: sources.poisson([1.0], math.inf, 1), ValueError, "duration must be finite and > 0"),
        (lambda: sources.poisson([1.0], 1.0, 1, start=math.nan), ValueError, "start"),
        (lambda: sources.poisson([[1.0, 2.0]], 1.0, 1), ValueError, "rates must be one-dimensional"),
        (lambda: sources.poisson(["a"], 1.0, 1), ValueError, "rates must be numbers"),
        (lambda: sources.poisson([1.0], 1.0, 2**32), ValueError, "seed"),
        (lambda: sources.poisson([1.0], 1.0, -(2**31) - 1), ValueError, "seed"),
    ],
)
def test_poisson_refuses_what_it_cannot_draw(call, error, message):
    with pytest.raises(error, match=message):
        call()


# --- afterpulses ----------------------------------------------------------------------------------


def test_afterpulse_holds_its_table():
    c = sources.Afterpulse(0.2, [1e-9, 2e-9, 4e-9], np.array([0.0, 3.0, 0.0]), weight=0.5)
    assert c.probability == 0.2 and c.weight == 0.5
    assert np.array_equal(c.delay_times, [1e-9, 2e-9, 4e-9])
    assert np.array_equal(c.delay_density, [0.0, 3.0, 0.0])
    assert "probability=0.2" in repr(c)
    assert sources.Afterpulse(0.1, [0, 1], [1, 1]).weight == 1.0


def test_reference_afterpulses_are_the_published_components():
    prepulse, late, after = sources.reference_afterpulses()
    assert (prepulse.probability, prepulse.weight) == (0.003, 1 / 20)
    assert prepulse.delay_times[np.argmax(prepulse.delay_density)] == pytest.approx(-31.8 * NS, abs=1e-15)
    assert (late.probability, late.weight) == (0.035, 1.0)
    assert late.delay_times[[0, -1]] == pytest.approx([25 * NS, 71 * NS], abs=1e-15)
    assert (after.probability, after.weight) == (0.0593, 1.0)
    assert after.delay_times[[0, -1]] == pytest.approx([300 * NS, 11000 * NS], abs=1e-15)


def test_afterpulses_without_pulses_sort_the_input_and_keep_its_weights():
    nothing = [sources.Afterpulse(0.0, [0.0, 1.0], [1.0, 1.0])]
    channels, times, weights = sources.afterpulses(
        [3, 1, 3, 1], [2.0, 9.0, -1.0, 9.0], seed=1, components=nothing, weights=[0.1, 0.2, 0.3, 0.4]
    )
    assert channels.tolist() == [1, 1, 3, 3]
    assert times.tolist() == [9.0, 9.0, -1.0, 2.0]
    assert weights.tolist() == [0.2, 0.4, 0.3, 0.1]
    assert sources.afterpulses([0], [0.0], seed=1, components=[])[2].tolist() == [1.0]


def test_afterpulses_follow_their_pe_with_the_component_s_delay_and_weight():
    """PEs 10 us apart, each with its own weight; pulses 50-60 ns late weigh 0.25 of their PE."""
    n = 2000
    spacing = 1e-5
    in_times = spacing * np.arange(n)
    in_weights = 1.0 + np.arange(n) % 3
    component = sources.Afterpulse(0.5, [50 * NS, 60 * NS], [1.0, 1.0], weight=0.25)
    channels, times, weights = sources.afterpulses(
        np.full(n, 4, dtype=np.int16), in_times, seed=5, components=[component], weights=in_weights
    )
    assert sorted_by_channel_then_time(channels, times)
    assert np.all(channels == 4)
    parent = np.rint(times / spacing).astype(int)
    delay = times - in_times[parent]
    pulse = delay > 0
    assert np.count_nonzero(~pulse) == n and pulse.any()
    assert np.all((delay[pulse] >= 50 * NS) & (delay[pulse] <= 60 * NS))
    assert np.allclose(weights[pulse], 0.25 * in_weights[parent[pulse]], rtol=1e-15)
    assert np.array_equal(weights[~pulse], in_weights)

    # recursive=True: pulses of pulses too, one delay and one weight factor per generation.
    channels, times, weights = sources.afterpulses(
        np.full(n, 4), in_times, seed=5, components=[component], weights=in_weights, recursive=True
    )
    parent = np.rint(times / spacing).astype(int)
    delay = times - in_times[parent]
    generation = np.rint(delay / (55 * NS)).astype(int)
    assert generation.max() >= 2
    assert np.allclose(weights, in_weights[parent] * 0.25**generation, rtol=1e-15)


def test_afterpulses_same_seed_same_pulses():
    channels, times = sources.poisson(np.full(10, 2e7), 1e-5, seed=2)
    components = sources.reference_afterpulses()
    a = sources.afterpulses(channels, times, seed=6, components=components)
    b = sources.afterpulses(channels, times, seed=6, components=components)
    c = sources.afterpulses(channels, times, seed=7, components=components)
    assert all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))
    assert len(a[1]) > len(times)
    assert not (len(a[1]) == len(c[1]) and np.array_equal(a[1], c[1]))


GOOD = sources.Afterpulse(0.1, [0.0, 1e-9], [1.0, 1.0])


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: sources.Afterpulse(-0.1, [0, 1], [1, 1]), "probability must be finite and >= 0"),
        (lambda: sources.Afterpulse(math.inf, [0, 1], [1, 1]), "probability must be finite and >= 0"),
        (lambda: sources.Afterpulse(0.1, [0, 1], [1, 1], weight=math.nan), "weight must be finite and >= 0"),
        (lambda: sources.Afterpulse(0.1, [0, 1, 2], [1, 1]), "differ in length"),
        (lambda: sources.Afterpulse(0.1, [0], [1]), "at least 2 points"),
        (lambda: sources.Afterpulse(0.1, [0, 2, 1], [1, 1, 1]), r"delay_times\[2\] is 1, not above"),
        (lambda: sources.Afterpulse(0.1, [0, 1], [1, -1]), r"delay_density\[1\] is -1"),
        (lambda: sources.Afterpulse(0.1, [0, 1], [0, 0]), "no area"),
        (lambda: sources.Afterpulse(0.1, [[0, 1]], [1, 1]), "delay_times must be one-dimensional"),
    ],
)
def test_afterpulse_refuses_unusable_components(make, message):
    with pytest.raises(ValueError, match=message):
        make()


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"channels": [0, 1], "times": [0.0]}, ValueError, "channels and times differ in length"),
        ({"weights": [1.0]}, ValueError, "weights and times differ in length"),
        ({"times": [0.0, math.nan]}, ValueError, r"times\[1\] is nan"),
        ({"weights": [1.0, -2.0]}, ValueError, r"weights\[1\] is -2"),
        ({"weights": [math.inf, 1.0]}, ValueError, r"weights\[0\] is inf"),
        ({"channels": [0.0, 1.0]}, TypeError, "channels must be integers"),
        ({"channels": [0, "a"]}, TypeError, "channels must be integers"),
        (
            {"components": [sources.Afterpulse(0.6, [0, 1], [1, 1])] * 2, "recursive": True},
            ValueError,
            "summed probability below 1",
        ),
        ({"components": [GOOD, "late"]}, TypeError, "incompatible function arguments"),
    ],
)
def test_afterpulses_refuse_what_they_cannot_place(kwargs, error, message):
    arguments = {"channels": [0, 1], "times": [0.0, 1.0], "seed": 1, "components": [GOOD], **kwargs}
    with pytest.raises(error, match=message):
        sources.afterpulses(**arguments)


# --- channel_spread ---------------------------------------------------------------------------------


def test_channel_spread_without_spread_is_exactly_one_and_zero():
    gains, delays = sources.channel_spread(5, seed=3)
    assert gains.tolist() == [1.0] * 5 and delays.tolist() == [0.0] * 5
    assert gains.dtype == np.float64 and delays.dtype == np.float64


def test_channel_spread_same_seed_same_spread():
    a = sources.channel_spread(100, seed=3, gain_sigma=0.2, delay_sigma=1e-9)
    b = sources.channel_spread(100, seed=3, gain_sigma=0.2, delay_sigma=1e-9)
    assert all(np.array_equal(x, y) for x, y in zip(a, b, strict=True))
    assert np.all(a[0] > 0.0)
    # Only the gains are drawn: the delays stay exactly 0.
    gains, delays = sources.channel_spread(100, seed=3, gain_sigma=0.2)
    assert np.array_equal(gains, a[0]) and not delays.any()


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((-1, 1), "num_channels must be >= 0"),
        ((3, 1, -0.1), "gain_sigma must be finite and >= 0"),
        ((3, 1, 0.0, math.nan), "delay_sigma must be finite and >= 0"),
    ],
)
def test_channel_spread_refuses_negative_sizes_and_spreads(args, message):
    with pytest.raises(ValueError, match=message):
        sources.channel_spread(*args)


# --- correlated decays and the module background ------------------------------------------------------


def decays_of(channels, times, pmts):
    """With no time spread, a decay's hits share its time, which no other decay has: the
    number of hits and of distinct PMTs per decay."""
    keys = np.stack([channels // pmts, times])
    _, decay, hits = np.unique(keys, axis=1, return_inverse=True, return_counts=True)
    distinct = np.array([len(set(channels[decay == d].tolist())) for d in range(len(hits))])
    return hits, distinct


def test_correlated_decays_light_n_distinct_pmts_per_decay():
    rates = (500.0, 0.0, 200.0, 100.0)
    channels, times = sources.correlated_decays(3, 0.5, seed=21, multiplicity_rates=rates, time_sigma=0.0)
    assert sorted_by_channel_then_time(channels, times)
    assert channels.dtype == np.int32 and channels.min() >= 0 and channels.max() < 3 * 31
    assert times.min() >= 0.0 and times.max() < 0.5
    hits, distinct = decays_of(channels, times, 31)
    np.testing.assert_array_equal(hits, distinct)
    assert set(hits.tolist()) == {2, 4, 5}


def test_correlated_decays_same_seed_same_hits_and_their_spread_about_the_decay():
    kwargs = dict(num_modules=2, duration=0.1, seed=22, multiplicity_rates=(300.0, 40.0))
    a = sources.correlated_decays(**kwargs)
    b = sources.correlated_decays(**kwargs)
    c = sources.correlated_decays(**{**kwargs, "seed": 23})
    for x, y in zip(a, b, strict=True):
        np.testing.assert_array_equal(x, y)
    assert not np.array_equal(a[1], c[1])
    # The same draws without spread: each hit moves by its own gaussian offset only.
    tight = sources.correlated_decays(**kwargs, time_sigma=1e-15)
    np.testing.assert_array_equal(np.sort(tight[0]), np.sort(a[0]))


def test_correlated_decays_follow_a_pair_rate_of_one_pair():
    """A pair_rate that is zero but for the nadir PMT's closest neighbours: each twofold decay
    lights PMT 0 and one of the bottom ring."""
    cosines = geometry_cosines()
    closest = cosines[:30].max()

    def only_closest(c: np.ndarray) -> np.ndarray:
        return np.where(np.isclose(c, closest, rtol=0, atol=1e-12), 1.0, 0.0)

    channels, times = sources.correlated_decays(1, 0.05, seed=24, multiplicity_rates=(1000.0,), pair_rate=only_closest)
    np.testing.assert_array_equal(np.unique(channels), np.arange(7))
    assert np.count_nonzero(channels == 0) * 2 == len(channels)


def geometry_cosines():
    d = dz.geometry.multipmt_directions()
    i, j = np.triu_indices(len(d), 1)
    return np.sum(d[i] * d[j], axis=1)


def test_module_background_is_the_singles_and_the_decays_of_two_derived_seeds():
    # The seeds are the first two outputs of std::mt19937(seed), which NumPy's legacy
    # RandomState reproduces.
    seed, modules, duration = 5, 2, 0.01
    first, second = np.random.RandomState(seed).randint(0, 2**32, size=2, dtype=np.uint32)
    c, t = sources.module_background(modules, duration, seed=seed, singles_rate=4000.0)
    pc, pt = sources.poisson(np.full(31 * modules, 4000.0), duration, seed=int(first))
    dc, dt = sources.correlated_decays(modules, duration, seed=int(second))
    both_c, both_t = np.concatenate([pc, dc]), np.concatenate([pt, dt])
    order = np.lexsort((both_t, both_c))
    np.testing.assert_array_equal(c, both_c[order])
    np.testing.assert_array_equal(t, both_t[order])


UNIT = np.eye(3)


@pytest.mark.parametrize(
    ("kwargs", "error", "message"),
    [
        ({"directions": np.ones((4, 2))}, ValueError, r"directions must be an \(N, 3\) array"),
        ({"directions": 1.01 * UNIT}, ValueError, "directions must be unit vectors"),
        ({"directions": UNIT, "multiplicity_rates": (1.0, 1.0, 1.0)}, ValueError, "multiplicity 4"),
        ({"multiplicity_rates": (-1.0,)}, ValueError, "rates must be finite and >= 0"),
        ({"pair_rate": lambda c: np.zeros_like(c)}, ValueError, "pair_rate is 0 at every pair"),
        ({"pair_rate": lambda c: -c}, ValueError, "pair_rate gave .* finite values >= 0"),
        ({"pair_rate": lambda c: np.ones(3)}, ValueError, "one value per pair cosine"),
        ({"pair_rate": 1.0}, TypeError, "pair_rate must be None or a callable"),
        ({"time_sigma": -1.0}, ValueError, "time_sigma"),
        ({"num_modules": -1}, ValueError, "num_modules must be >= 0"),
        ({"duration": 0.0}, ValueError, "duration must be finite and > 0"),
    ],
)
def test_correlated_decays_refuse_bad_inputs(kwargs, error, message):
    arguments = {"num_modules": 1, "duration": 0.01, "seed": 1, **kwargs}
    with pytest.raises(error, match=message):
        sources.correlated_decays(**arguments)
