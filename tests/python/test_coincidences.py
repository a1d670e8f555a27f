"""deravirazev.coincidences and the module's geometry: find, slice_counts and
pair_time_differences against plain NumPy models, and refused inputs."""

import numpy as np
import pytest

import deravirazev as dz
from deravirazev import coincidences, geometry

NS = 1e-9


def test_the_module_is_the_package_s_and_compiled():
    assert dz.coincidences is coincidences
    for name in coincidences.__all__:
        assert getattr(coincidences, name).__module__ == "deravirazev.coincidences", name


# --- geometry ------------------------------------------------------------------------------------


def test_multipmt_directions_are_a_nadir_pmt_and_five_turned_rings():
    d = geometry.multipmt_directions()
    assert d.shape == (31, 3) and d.dtype == np.float64
    np.testing.assert_allclose(np.linalg.norm(d, axis=1), 1.0, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(d[0], [0.0, 0.0, -1.0])
    zenith = np.degrees(np.arccos(d[1:, 2])).reshape(5, 6)
    np.testing.assert_allclose(zenith, np.repeat([[146.4], [129.4], [112.6], [67.4], [50.6]], 6, axis=1))
    azimuth = np.degrees(np.arctan2(d[1:, 1], d[1:, 0])).reshape(5, 6) % 360.0
    turn = np.array([0.0, 30.0, 0.0, 30.0, 0.0])[:, None]
    np.testing.assert_allclose(azimuth, 60.0 * np.arange(6)[None, :] + turn, atol=1e-9)


# --- find against a brute-force model ----------------------------------------------------------------


def find_by_hand(times, channels, pmts, window):
    """The run rule, hit by hit, in plain Python."""
    rows = []
    modules = channels // pmts
    for m in np.unique(modules):
        mine = modules == m
        order = np.lexsort((channels[mine], times[mine]))
        t, pmt = times[mine][order], channels[mine][order] % pmts
        i = 0
        while i < len(t):
            j = i
            while j < len(t) and t[j] <= t[i] + window:
                j += 1
            if len(set(pmt[i:j].tolist())) >= 2:
                rows.append((m, t[i], len(set(pmt[i:j].tolist()))))
            i = j
    return rows


@pytest.mark.parametrize(
    ("seed", "hits", "pmts", "window", "grid"),
    [
        (1, 200, 4, 10 * NS, 0.0),
        (2, 1000, 31, 20 * NS, 0.0),
        (3, 3000, 7, 15 * NS, 5 * NS),  # times on a 5 ns grid: ties and hits exactly window apart
        (6, 4000, 31, 20 * NS, 10 * NS),
        (4, 500, 1, 10 * NS, 0.0),
        (5, 0, 31, 10 * NS, 0.0),
    ],
)
def test_find_follows_the_run_rule(seed, hits, pmts, window, grid):
    rng = np.random.default_rng(seed)
    channels = rng.integers(0, 3 * pmts, hits).astype(np.int32)
    times = rng.uniform(0.0, hits * 10 * NS, hits)
    if grid:
        times = np.round(times / grid) * grid
    found = coincidences.find(times, channels, pmts, window)
    assert found.dtype.names == ("module", "time", "multiplicity")
    got = [(int(m), float(t), int(k)) for m, t, k in found.tolist()]
    assert got == find_by_hand(times, channels, pmts, window)
    # The input order does not matter: shuffled, by channel then time (as the sources give
    # it), by time then channel, and by time with ties against channel order.
    for order in (
        rng.permutation(hits),
        np.lexsort((times, channels)),
        np.lexsort((channels, times)),
        np.lexsort((-channels, times)),
    ):
        np.testing.assert_array_equal(coincidences.find(times[order], channels[order], pmts, window), found)


def test_find_takes_record_fields_and_other_dtypes_alike():
    # Fields of a packed table (strided, unaligned), 64-bit channels and float32 times are
    # read as the plain arrays are.
    rng = np.random.default_rng(10)
    n = 2000
    table = np.zeros(n, dtype=np.dtype([("time", "f8"), ("channel", "i4"), ("tot", "f8"), ("adc", "u2")], align=False))
    table["channel"] = np.sort(rng.integers(0, 62, n))
    table["time"] = np.round(rng.uniform(0.0, 20e-6, n) / NS) * NS
    table.sort(order=["channel", "time"])
    plain = coincidences.find(table["time"].copy(), table["channel"].copy(), 31, 20 * NS)
    assert len(plain) > 0
    np.testing.assert_array_equal(coincidences.find(table["time"], table["channel"], 31, 20 * NS), plain)
    np.testing.assert_array_equal(
        coincidences.find(table["time"], table["channel"].astype(np.int64), 31, 20 * NS), plain
    )
    np.testing.assert_array_equal(
        coincidences.find(table["time"].tolist(), table["channel"].tolist(), 31, 20 * NS), plain
    )
    single = table["time"].astype(np.float32)
    np.testing.assert_array_equal(
        coincidences.find(single, table["channel"], 31, 20 * NS),
        coincidences.find(single.astype(np.float64), table["channel"], 31, 20 * NS),
    )


# --- slice_counts and pair_time_differences against NumPy --------------------------------------------------


def test_slice_counts_against_numpy():
    rng = np.random.default_rng(6)
    n = 2000
    table = np.zeros(n, dtype=[("module", "i4"), ("time", "f8"), ("multiplicity", "i4")])
    table["module"] = rng.integers(0, 5, n)
    table["time"] = rng.uniform(-0.05, 0.95, n)
    table["multiplicity"] = rng.integers(2, 8, n)
    counts = coincidences.slice_counts(table, slice_length=0.1, min_multiplicity=3, max_multiplicity=5)
    assert counts.shape == (5, 10, 3) and counts.dtype == np.int64
    expected = np.zeros((5, 10, 3), dtype=np.int64)
    slices = np.floor(table["time"] / 0.1).astype(int)
    keep = (table["time"] >= 0.0) & (table["multiplicity"] >= 3) & (table["multiplicity"] <= 5)
    np.add.at(expected, (table["module"][keep], slices[keep], table["multiplicity"][keep] - 3), 1)
    np.testing.assert_array_equal(counts, expected)
    fixed = coincidences.slice_counts(table, 0.25, num_modules=2, num_slices=2, start=-0.05)
    assert fixed.shape == (2, 2, 30)
    inside = (table["module"] < 2) & (table["time"] < 0.45)
    assert fixed.sum() == inside.sum()
    assert coincidences.slice_counts(table[:0]).shape == (0, 0, 30)
    # One record's fields count as contiguous, and the time of a packed record is not aligned.
    for i in range(4):
        one = coincidences.slice_counts(table[i : i + 1], 0.1, num_slices=10)
        np.testing.assert_array_equal(one, coincidences.slice_counts(table[i : i + 1].copy(), 0.1, num_slices=10))
        assert one.sum() == (table["time"][i] >= 0.0)


@pytest.mark.parametrize(("seed", "window", "bins"), [(7, 20 * NS, 41), (8, 5 * NS, 4), (9, 30 * NS, 1)])
def test_pair_time_differences_against_numpy(seed, window, bins):
    rng = np.random.default_rng(seed)
    pmts, n = 5, 600
    channels = rng.integers(0, 2 * pmts, n)
    times = np.round(rng.uniform(0.0, n * 5 * NS, n) / NS) * NS  # ties and differences exactly at the window
    counts, edges = coincidences.pair_time_differences(times, channels, pmts, window=window, bins=bins)
    assert counts.shape == (2, pmts * (pmts - 1) // 2, bins)
    np.testing.assert_allclose(edges, np.linspace(-window, window, bins + 1), rtol=0, atol=1e-24)
    expected = np.zeros_like(counts)
    pairs = [(a, b) for a in range(pmts) for b in range(a + 1, pmts)]
    for m in range(2):
        for p, (a, b) in enumerate(pairs):
            ta = times[channels == m * pmts + a]
            tb = times[channels == m * pmts + b]
            dt = (tb[None, :] - ta[:, None]).ravel()
            expected[m, p] = np.histogram(dt[np.abs(dt) <= window], bins=edges)[0]
    np.testing.assert_array_equal(counts, expected)


# --- refused inputs ----------------------------------------------------------------------------------

TABLE = np.zeros(1, dtype=[("module", "i4"), ("time", "f8"), ("multiplicity", "i4")])


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: coincidences.find([0.0], [-1], 31, 10 * NS), ValueError, "channels must be >= 0"),
        (lambda: coincidences.find([0.0], [0], 0, 10 * NS), ValueError, "pmts_per_module"),
        (lambda: coincidences.find([0.0], [0], 31, 0.0), ValueError, "window must be finite and > 0"),
        (lambda: coincidences.find([0.0], [0], 31, np.inf), ValueError, "window must be finite and > 0"),
        (lambda: coincidences.find([np.nan], [0], 31, 1.0), ValueError, "times must be finite"),
        (lambda: coincidences.find([0.0, 1.0], [0], 31, 1.0), ValueError, "differ in length"),
        (lambda: coincidences.find([0.0], [0.5], 31, 1.0), TypeError, "channels must be integers"),
        (lambda: coincidences.slice_counts(TABLE, slice_length=0.0), ValueError, "slice_length"),
        (lambda: coincidences.slice_counts(TABLE, min_multiplicity=1), ValueError, "multiplicities"),
        (lambda: coincidences.slice_counts(TABLE, num_slices=-1), ValueError, "num_slices must be >= 0"),
        (lambda: coincidences.slice_counts(TABLE[["module", "time"]]), ValueError, "field 'multiplicity'"),
        (lambda: coincidences.pair_time_differences([0.0], [0], 31, bins=0), ValueError, "bins must be >= 1"),
        (lambda: coincidences.pair_time_differences([0.0], [0], 31, window=-1.0), ValueError, "window"),
    ],
)
def test_coincidences_refuse_bad_inputs(call, error, message):
    with pytest.raises(error, match=message):
        call()
