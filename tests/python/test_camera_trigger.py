"""The camera as a whole: PatchTrigger, FlashCam.simulate_events and neighbour_patches.

Most cameras here make the samples derivable by hand: no noise, no sampling jitter, PE
delays within 1e-15 s and amplitudes within 0.1 % of 1. The 10 ns triangle pulse is sampled
every 16 PMT steps, so k PEs at time 4q ns give the ADC samples 400 (offset), 400 + 80k and
400 + 40k at the indices q, q + 1 and q + 2; with the trigger kernel [1] and norm 1 a patch's
value at an index is the sum of its pixels' (sample - 400), each at most pixel_clip.
"""

import math
import os
import resource

import numpy as np
import pytest
from support import ADC_STEP, alarm, interrupt_child, run_together, slow_flashcam_kwargs

import deravirazev as dz

Q0 = 250  # ADC index of the flashes at 1 us
T0 = Q0 * ADC_STEP


@pytest.fixture
def make_camera(make_flashcam, data_files):
    def make(**overrides):
        settings = dict(
            amplitude_spectrum=str(data_files["narrow"]),
            jitter=0,
            noise=0.0,
            gain=100.0,
            trigger_kernel=[1],
            trigger_norm=1,
            early_handling=dz.IGNORE,
        )
        return make_flashcam(**{**settings, **overrides})

    return make


def pes(*flashes):
    """Channel and time arrays for flashes given as (pixel, number of PEs, ADC index)."""
    channels = [pixel for pixel, n, _ in flashes for _ in range(n)]
    times = [q * ADC_STEP for _, n, q in flashes for _ in range(n)]
    return np.array(channels, dtype=np.int32), np.array(times)


def hexagon():
    """Seven pixels: a centre and its ring, 1 apart."""
    angles = np.arange(6) * np.pi / 3
    return np.concatenate(([0.0], np.cos(angles))), np.concatenate(([0.0], np.sin(angles)))


def window(start_index, lit=None, size=16):
    """The hand-derived waveform of a window starting at an ADC index: 400 everywhere,
    and the samples of k PEs at Q0 for lit = k."""
    samples = [400] * size
    if lit:
        for q, value in ((Q0 + 1, 400 + 80 * lit), (Q0 + 2, 400 + 40 * lit)):
            if 0 <= q - start_index < size:
                samples[q - start_index] = value
    return samples


def test_bright_image_triggers_and_reads_every_pixel_over_one_window(make_camera):
    x, y = hexagon()
    patches = dz.neighbour_patches(x, y)
    trigger = dz.PatchTrigger(patches, pixel_clip=150.0, threshold=400.0)
    records, triggers = make_camera().simulate_events(*pes((0, 3, Q0), (1, 3, Q0), (2, 3, Q0)), trigger, 9)

    # Three pixels of 240 each, clipped to 150: 450 in the centre patch (the first in list
    # order of those that contain all three) at Q0 + 1, 360 at Q0 + 2.
    assert triggers.dtype == np.dtype([("time", "<f8"), ("patch", "<i4"), ("first_record", "<i8")])
    assert triggers.tolist() == [((Q0 + 1) * ADC_STEP, 0, 0)]
    table = records.to_numpy()
    assert table["channel"].tolist() == list(range(9))  # pixels 7 and 8 are in no patch, but read out
    start = (Q0 + 1) * ADC_STEP - 4 * ADC_STEP  # trigger_offset -4
    assert set(table["trigger_time_s"]) == {0}
    assert set(table["trigger_time_ticks"]) == {round(start / dz.FlashCamTrigger.SECONDS_PER_TICK)}
    expected = [window(Q0 - 3, lit=3 if pixel < 3 else None) for pixel in range(9)]
    assert table["waveform"].tolist() == expected
    assert table["intsum"].tolist() == [360.0] * 3 + [0.0] * 6
    assert set(table["baseline"]) == {400.0}


@pytest.mark.parametrize(
    ("flashes", "triggered"),
    [
        ([(0, 9, Q0)], False),  # 720 in one pixel counts 150
        ([(0, 3, Q0), (1, 3, Q0), (2, 3, Q0)], True),  # the same charge over three pixels: 450
        ([(3, 9, Q0), (0, 2, Q0)], False),  # 150 + 160 on the border of the patch
    ],
)
def test_pixel_clip_keeps_one_bright_pixel_below_the_patch_threshold(make_camera, flashes, triggered):
    trigger = dz.PatchTrigger([[0, 1, 2, 3]], pixel_clip=150.0, threshold=400.0)
    records, triggers = make_camera().simulate_events(*pes(*flashes), trigger, 4)
    assert (len(triggers), len(records)) == ((1, 4) if triggered else (0, 0))


@pytest.mark.parametrize(
    ("patches", "flashes", "expected"),
    [
        # Two patches cross at once: the first in list order.
        ([[2, 3], [1, 2], [0, 1, 2]], [(1, 3, Q0), (2, 3, Q0)], [(Q0 + 1, 1)]),
        ([[0, 1, 2], [1, 2], [2, 3]], [(1, 3, Q0), (2, 3, Q0)], [(Q0 + 1, 0)]),
        # A patch later in the list that crosses earlier in time.
        ([[0, 1], [1, 2]], [(1, 3, Q0), (2, 3, Q0), (0, 3, Q0 + 40), (1, 3, Q0 + 40)], [(Q0 + 1, 1), (Q0 + 41, 0)]),
        # Overlapping patches share a pixel: each counts it.
        ([[0, 1], [1, 2]], [(1, 4, Q0)], [(Q0 + 1, 0)]),
    ],
)
def test_overlapping_patches_report_the_first_patch_that_crossed(make_camera, patches, flashes, expected):
    trigger = dz.PatchTrigger(patches, pixel_clip=1000.0, threshold=300.0)
    _, triggers = make_camera().simulate_events(*pes(*flashes), trigger, 4)
    assert triggers[["time", "patch"]].tolist() == [(q * ADC_STEP, patch) for q, patch in expected]


@pytest.mark.parametrize(
    ("baseline", "triggered"),
    [(None, False), (320.0, True), ([320.0, 400.0], True), (np.array([400.0, 320.0]), False), (330, False)],
)
def test_baseline_is_what_the_trigger_subtracts(make_camera, baseline, triggered):
    # Two PEs in pixel 0: 560 at Q0 + 1, so 160 above the ADC offset and 240 above 320.
    trigger = dz.PatchTrigger([[0]], pixel_clip=1000.0, threshold=235.0, baseline=baseline)
    _, triggers = make_camera().simulate_events(*pes((0, 2, Q0)), trigger, 2)
    assert len(triggers) == triggered


@pytest.mark.parametrize(
    ("kernel", "norm", "threshold", "expected"),
    [
        ([1, 1], 2, 119.5, [Q0 + 2]),  # (160 + 80) / 2 = 120 at Q0 + 2
        ([1, 1], 2, 120.0, []),  # strictly greater
        ([1, 1], 7, 34.2, [Q0 + 2]),  # 240 / 7 = 34.29 in floating point (34 when truncated)
        ([1, 1], -2, -120.5, [Q0]),  # 0 > -120.5, but only from the first sample on
        ([0, 0, 1], 1, 150.0, [Q0 + 3]),  # the filter delays the sum by its taps
    ],
)
def test_patch_sum_goes_through_the_trigger_filter(make_camera, kernel, norm, threshold, expected):
    trigger = dz.PatchTrigger([[0, 1]], pixel_clip=1000.0, threshold=threshold)
    camera = make_camera(trigger_kernel=kernel, trigger_norm=norm, retrigger_offset=100, waveform_samples=100)
    _, triggers = camera.simulate_events(*pes((0, 2, Q0)), trigger, 2)
    assert triggers["time"].tolist() == [q * ADC_STEP for q in expected]


def test_night_sky_background_rate_does_not_rise_with_the_threshold(make_flashcam):
    # Noisy cameras with one seed draw the same samples whatever the threshold, and with
    # retrigger_offset >= waveform_samples a higher threshold keeps a subset of the triggers.
    rng = np.random.default_rng(5)
    n_pixels, duration = 19, 20e-6
    channels = rng.integers(0, n_pixels, 19 * 4000).astype(np.int32)
    times = 1e-6 + rng.uniform(0.0, duration, channels.size)  # no window before time 0
    x, y = dz_hexagon_with_two_rings()
    patches = dz.neighbour_patches(x, y)
    counts = []
    for threshold in (100.0, 150.0, 200.0, 300.0, 3000.0):
        trigger = dz.PatchTrigger(patches, pixel_clip=80.0, threshold=threshold)
        records, triggers = make_flashcam(seed=3).simulate_events(channels, times, trigger, n_pixels)
        assert len(records) == n_pixels * len(triggers)
        counts.append(len(triggers))
    assert counts == sorted(counts, reverse=True)
    assert counts[0] > 10 and counts[-1] == 0


def dz_hexagon_with_two_rings():
    pitch = 1.0
    xs, ys = [], []
    for q in range(-2, 3):
        for r in range(-2, 3):
            if abs(q + r) <= 2:
                xs.append(pitch * (q + r / 2))
                ys.append(pitch * r * math.sqrt(3) / 2)
    return np.array(xs), np.array(ys)


def test_window_placement_follows_the_retrigger_rule(make_camera):
    trigger = dz.PatchTrigger([[0]], pixel_clip=1000.0, threshold=100.0)
    camera = make_camera(retrigger_offset=4, waveform_samples=16, trigger_offset=-2)
    # Candidates at Q0 + 1 (triggers), Q0 + 3 (within retrigger_offset: ignored), Q0 + 11
    # (deferred to Q0 + 17, one window later) and Q0 + 41 (placed where it is).
    flashes = [(0, 2, Q0), (0, 2, Q0 + 2), (0, 2, Q0 + 10), (0, 2, Q0 + 40)]
    records, triggers = camera.simulate_events(*pes(*flashes), trigger, 2)
    placed = [Q0 + 1, Q0 + 17, Q0 + 41]
    assert triggers["time"].tolist() == [q * ADC_STEP for q in placed]
    table = records.to_numpy()
    ticks = [round((q - 2) * ADC_STEP / dz.FlashCamTrigger.SECONDS_PER_TICK) for q in placed]
    assert table["trigger_time_ticks"].tolist() == [t for t in ticks for _ in range(2)]
    assert table["channel"].tolist() == [0, 1] * 3
    assert [w[2] for w in table["waveform"][::2].tolist()] == [560, 400, 560]  # the window's trigger sample


@pytest.mark.parametrize("policy", [dz.IGNORE, dz.WARN, dz.ZERO, dz.THROW])
def test_early_windows_follow_early_handling_for_all_pixels(make_camera, capfd, policy):
    trigger = dz.PatchTrigger([[0]], pixel_clip=1000.0, threshold=100.0)
    camera = make_camera(early_handling=policy)
    channels, times = pes((0, 2, 1), (0, 2, 100))  # windows from ADC index -2 and 97
    if policy == dz.THROW:
        with pytest.raises(RuntimeError, match=r"^Early trigger at -0\.000000s\.$"):
            camera.simulate_events(channels, times, trigger, 3)
        return
    records, triggers = camera.simulate_events(channels, times, trigger, 3)
    assert triggers["time"].tolist() == [2 * ADC_STEP, 101 * ADC_STEP]
    table = records.to_numpy()
    late = round(97 * ADC_STEP / dz.FlashCamTrigger.SECONDS_PER_TICK)
    if policy == dz.ZERO:
        assert table["trigger_time_ticks"].tolist() == [0, 0, 0, late, late, late]
        assert table["waveform"][0].tolist()[:6] == [400, 400, 400, 400, 560, 480]
    else:
        assert table["trigger_time_ticks"].tolist() == [late] * 3
    warning = "[Warning] Ignoring early trigger at -8e-09 s.\n"
    assert capfd.readouterr().err == (warning if policy == dz.WARN else "")


@pytest.mark.parametrize("policy", [dz.IGNORE, dz.WARN, dz.ZERO])
def test_first_record_pairs_each_trigger_with_its_records(make_camera, policy):
    # Pixel 0 triggers at ADC index 2 (window from -2: early), pixel 1 at 101 and pixel 0
    # again at 201 (windows from 97 and 197). Only ZERO reads the early window out.
    trigger = dz.PatchTrigger([[0], [1]], pixel_clip=1000.0, threshold=100.0)
    records, triggers = make_camera(early_handling=policy).simulate_events(
        *pes((0, 2, 1), (1, 2, 100), (0, 2, 200)), trigger, 3
    )
    assert triggers[["time", "patch"]].tolist() == [(2 * ADC_STEP, 0), (101 * ADC_STEP, 1), (201 * ADC_STEP, 0)]
    kept = policy == dz.ZERO
    assert triggers["first_record"].tolist() == ([0, 3, 6] if kept else [-1, 0, 3])
    assert len(records) == 3 * np.count_nonzero(triggers["first_record"] >= 0)
    table = records.to_numpy()
    for time, patch, first in triggers:
        if first < 0:
            continue
        start = max(0.0, time - 4 * ADC_STEP)  # trigger_offset -4; ZERO stamps the early window at 0
        event = table[first : first + 3]
        assert event["channel"].tolist() == [0, 1, 2]
        assert set(event["trigger_time_ticks"]) == {round(start / dz.FlashCamTrigger.SECONDS_PER_TICK)}
        assert [r.channel for r in records[first : first + 3]] == [0, 1, 2]
        if time - 4 * ADC_STEP >= 0:
            # The triggering pixel's window holds its pulse: 560 at the trigger sample.
            assert event["waveform"][patch][4] == 560
            assert event["waveform"][1 - patch][4] == 400


def test_filled_samples_are_digitised_like_samples_without_signal(make_camera):
    # No noise: the offset through the pre-amplifier bound and the digitiser bound, rounded
    # half away from zero (where the self trigger truncates the offset).
    trigger = dz.PatchTrigger([[0]], pixel_clip=1000.0, threshold=50.0, baseline=0.0)
    for offset, preamp_clip, clip, fill in [
        (400.5, 4095.0, 4095.0, 401),
        (400.0, 300.0, 4095.0, 300),
        (400.0, 4095.0, 350.0, 350),
        (-5.0, 4095.0, 4095.0, 0),
    ]:
        camera = make_camera(offset=offset, preamp_clip=preamp_clip, clip=clip)
        records, _ = camera.simulate_events(*pes((0, 1, Q0)), trigger, 2)
        assert records.to_numpy()["waveform"][1].tolist() == [fill] * 16


def test_one_sampling_phase_for_all_pixels(make_camera):
    # With a random phase per call, every pixel is sampled by the same clock: equal PEs give
    # equal samples in every pixel, call after call.
    camera = make_camera(jitter=-1)
    trigger = dz.PatchTrigger([list(range(20))], pixel_clip=1000.0, threshold=200.0)
    phases = set()
    for call in range(8):
        records, triggers = camera.simulate_events(*pes(*[(p, 1, Q0 + 5 * call) for p in range(20)]), trigger, 20)
        waveforms = records.to_numpy()["waveform"]
        assert len(triggers) == 1
        assert (waveforms == waveforms[0]).all()
        phases.add(tuple(waveforms[0]))
    assert len(phases) > 1  # the phase does change from call to call


def test_identically_seeded_cameras_give_identical_events(make_flashcam):
    rng = np.random.default_rng(8)
    channels = rng.integers(0, 7, 7000).astype(np.int32)
    times = rng.uniform(0.0, 10e-6, channels.size)
    trigger = dz.PatchTrigger(dz.neighbour_patches(*hexagon()), pixel_clip=60.0, threshold=120.0)
    first = make_flashcam(seed=4).simulate_events(channels, times, trigger, 7)
    second = make_flashcam(seed=4).simulate_events(channels, times, trigger, 7)
    assert len(first[1]) > 2
    assert first[1].tolist() == second[1].tolist()
    assert first[0].to_numpy().tobytes() == second[0].to_numpy().tobytes()


def test_readout_draws_pixel_by_pixel_within_each_trigger(make_camera):
    # The readout draws per trigger, pixel after pixel: a camera with more pixels draws the
    # same values for the first pixels of the first trigger, and other ones after that.
    trigger = dz.PatchTrigger([[0]], pixel_clip=1000.0, threshold=100.0)
    flashes = pes((0, 2, Q0), (0, 2, Q0 + 50))
    small, _ = make_camera(noise=3.0).simulate_events(*flashes, trigger, 3)
    large, _ = make_camera(noise=3.0).simulate_events(*flashes, trigger, 5)
    small, large = small.to_numpy()["waveform"], large.to_numpy()["waveform"]
    assert (small[:3] == large[:3]).all()
    assert (small[3:] != large[5:8]).any()


def test_engine_untouched_by_bad_input(make_flashcam):
    trigger = dz.PatchTrigger([[0, 1], [1, 2]], pixel_clip=60.0, threshold=100.0)
    good = (np.array([0, 1, 2] * 50, dtype=np.int32), np.linspace(0.0, 1e-6, 150))
    bad_calls = [
        ((np.array([0, 3]), np.zeros(2), trigger, 3), ValueError, "channel 3 is not a pixel"),
        ((np.array([0, -1]), np.zeros(2), trigger, 3), ValueError, "channel -1 is not a pixel"),
        ((np.array([0]), np.zeros(1), trigger, 2), ValueError, "a patch lists pixel 2"),
        ((np.array([0]), np.zeros(1), trigger, -1), ValueError, "num_pixels must not be negative"),
        (
            (np.array([0]), np.zeros(1), dz.PatchTrigger([[0]], 1.0, 1.0, baseline=[1.0, 2.0]), 3),
            ValueError,
            "baseline for 2 pixels",
        ),
        ((np.array([0, 1]), np.zeros(3), trigger, 3), ValueError, "length"),
        ((np.array([0, 1]), np.array([0.0, np.nan]), trigger, 3), ValueError, r"not finite.*: nan at position 1\.$"),
        ((np.array([0.0, 1.0]), np.zeros(2), trigger, 3), TypeError, "integers"),
        ((np.array([[0, 1]]), np.zeros(2), trigger, 3), ValueError, "one-dimensional"),
    ]
    camera, twin = make_flashcam(), make_flashcam()
    for args, error, match in bad_calls:
        with pytest.raises(error, match=match):
            camera.simulate_events(*args)
    trigger = dz.PatchTrigger([[0, 1], [1, 2]], pixel_clip=60.0, threshold=100.0)
    first = camera.simulate_events(*good, trigger, 3)
    second = twin.simulate_events(*good, trigger, 3)
    assert first[0].to_numpy().tobytes() == second[0].to_numpy().tobytes()


def memory_text():
    return f"{os.sysconf('SC_PHYS_PAGES') * os.sysconf('SC_PAGE_SIZE') / 1e9:.1f} GB of memory"


def peak_resident_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


# Every camera trigger reads out every pixel: 10^8 pixels of 16 samples take 9.6 GB a
# trigger (48-byte records, 48-byte heap blocks for the waveforms), a thousand triggers
# 9.6 TB. Refused once the triggers are known, before their records are allocated.
def test_readout_beyond_the_memory_fails_before_allocating(make_camera):
    trigger = dz.PatchTrigger([[0]], pixel_clip=150.0, threshold=50.0)
    flashes = pes(*((0, 1, 20 * k) for k in range(1000)))
    assert len(make_camera().simulate_events(*flashes, trigger, 1)[1]) == 1000
    before = peak_resident_kib()
    with pytest.raises(MemoryError) as info:
        make_camera().simulate_events(*flashes, trigger, 10**8)
    assert str(info.value) == (
        "simulate_events: 1000 camera triggers read out 100000000 pixels each, about 9600.0 GB, more than this "
        f"machine's {memory_text()}."
    )
    assert peak_resident_kib() - before < 500_000


# One readout that could not fit (2 MB a pixel for 2^31 - 1 pixels) is refused before
# anything is drawn, whether or not a trigger would come.
def test_one_readout_beyond_the_memory_fails_before_any_draw(make_camera):
    trigger = dz.PatchTrigger([[0]], pixel_clip=150.0, threshold=50.0)
    flashes = pes((0, 1, Q0))
    camera, twin = make_camera(noise=3.0, waveform_samples=2**20), make_camera(noise=3.0, waveform_samples=2**20)
    with pytest.raises(MemoryError) as info:
        camera.simulate_events(*flashes, trigger, 2**31 - 1)
    assert str(info.value) == (
        "simulate_events: one camera trigger reads out 2147483647 pixels, about 4503737.1 GB, more than this "
        f"machine's {memory_text()}."
    )
    first = camera.simulate_events(*flashes, trigger, 2)
    second = twin.simulate_events(*flashes, trigger, 2)
    assert first[0].to_numpy().tobytes() == second[0].to_numpy().tobytes()


def test_two_threads_on_one_camera_give_a_serial_order(tmp_path):
    # A camera whose 10 us pulse makes every PE expensive, so that the calls overlap in time.
    def make():
        return dz.FlashCam(**slow_flashcam_kwargs(tmp_path))

    rng = np.random.default_rng(6)
    channels = rng.integers(0, 4, 1200).astype(np.int32)
    times = rng.uniform(0.0, 1e-3, channels.size)
    trigger = dz.PatchTrigger([[0, 1], [2, 3]], pixel_clip=200.0, threshold=60.0)

    def events(cam):
        records, triggers = cam.simulate_events(channels, times, trigger, 4)
        return records.to_numpy().tobytes(), triggers.tobytes()

    def single(cam):
        return cam.simulate(times[:400], 9).to_numpy().tobytes()

    def serial(first, second):
        cam = make()
        return first(cam), second(cam)

    a_then_b = serial(events, single)
    b_then_a = serial(single, events)[::-1]
    assert a_then_b != b_then_a and len(a_then_b[0][1]) > 0
    cam = make()
    assert tuple(run_together(lambda: events(cam), lambda: single(cam))) in {a_then_b, b_then_a}


def test_a_signal_handler_may_not_start_events_on_the_busy_camera(tmp_path):
    # The handler runs in the middle of the busy camera's call, which holds its lock.
    cam, other = (dz.FlashCam(**slow_flashcam_kwargs(tmp_path)) for _ in range(2))
    trigger = dz.PatchTrigger([[0, 1]], pixel_clip=200.0, threshold=60.0)
    small = (np.array([0, 1] * 10, dtype=np.int32), np.linspace(0.0, 20e-6, 20))
    outcomes = []

    def handler(signum, frame):
        outcomes.append(len(other.simulate_events(*small, trigger, 2)[0]) % 2)
        try:
            cam.simulate_events(*small, trigger, 2)
            outcomes.append("the busy camera ran")
        except RuntimeError as exc:
            outcomes.append(str(exc))

    # The call takes some 0.4 s; the alarm comes 20 ms into it.
    with alarm(handler, 0.02):
        cam.simulate(np.random.default_rng(6).uniform(0.0, 0.02, 20_000), 2)
    assert outcomes == [
        0,
        "the camera is already simulating on this thread (called from a signal handler or finalizer during its "
        "own simulation)",
    ]


def test_ctrl_c_stops_a_long_call_and_the_camera_stays_usable(tmp_path):
    interrupt_child(
        tmp_path,
        "cam.simulate_events(channels, times, trigger, 400)",
        setup="trigger = dz.PatchTrigger([[0, 1, 2]], pixel_clip=100.0, threshold=50.0)",
        after="cam.simulate_events([0], [1e-6], trigger, 3)[0]",
    )


# --- PatchTrigger ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("args", "error", "match"),
    [
        (([], 1.0, 1.0), ValueError, "patches must not be empty"),
        (([[0], []], 1.0, 1.0), ValueError, "patch 1 is empty"),
        (([[0, 1, 0]], 1.0, 1.0), ValueError, "patch 0 lists pixel 0 twice"),
        (([[0, -3]], 1.0, 1.0), ValueError, r"patch 0 lists a negative pixel number \(-3\)"),
        (([[0, -(2**40)]], 1.0, 1.0), ValueError, "negative pixel number"),
        (([[2**31]], 1.0, 1.0), OverflowError, "does not fit"),
        (([[0]], 0.0, 1.0), ValueError, "pixel_clip must be a positive, finite number"),
        (([[0]], -1.0, 1.0), ValueError, "pixel_clip"),
        (([[0]], math.inf, 1.0), ValueError, "pixel_clip"),
        (([[0]], math.nan, 1.0), ValueError, "pixel_clip"),
        (([[0]], 1.0, math.nan), ValueError, "threshold must be finite"),
        (([[0]], 1.0, 1.0, math.inf), ValueError, "baseline must be finite"),
        (([[0]], 1.0, 1.0, [400.0, math.nan]), ValueError, "baseline of pixel 1 is not finite"),
        (([[0]], 1.0, 1.0, [[400.0]]), ValueError, "one-dimensional"),
        (([[0.0, 1.0]], 1.0, 1.0), TypeError, "integer pixel numbers"),
        (([[True]], 1.0, 1.0), TypeError, "integer pixel numbers"),
        (([0, 1], 1.0, 1.0), TypeError, "list of lists"),
        (("01", 1.0, 1.0), TypeError, "list of lists"),
    ],
)
def test_patch_trigger_refuses_bad_settings(args, error, match):
    with pytest.raises(error, match=match):
        dz.PatchTrigger(*args)


def test_patch_trigger_keeps_its_settings():
    trigger = dz.PatchTrigger(np.array([[3, 1], [1, 2]]), 75.5, -2.0)
    assert (trigger.patches, trigger.pixel_clip, trigger.threshold, trigger.baseline) == (
        [[3, 1], [1, 2]],
        75.5,
        -2.0,
        None,
    )
    assert dz.PatchTrigger([(0,)], 1.0, 1.0, baseline=398).baseline == 398.0
    levels = dz.PatchTrigger([[0]], 1.0, 1.0, baseline=(1, 2.5)).baseline
    assert levels.dtype == np.float64 and levels.tolist() == [1.0, 2.5]
    with pytest.raises(ValueError):
        levels[0] = 5.0  # a read-only copy
    assert repr(trigger) == "PatchTrigger(2 patches, pixel_clip=75.5, threshold=-2.0, baseline=None)"
    with pytest.raises(AttributeError):
        trigger.threshold = 1.0


# --- neighbour_patches -------------------------------------------------------------------


def brute_force_patches(x, y):
    d = np.hypot(x[:, None] - x[None, :], y[:, None] - y[None, :])
    smallest = d[~np.eye(len(x), dtype=bool)].min()
    return [[p] + [q for q in range(len(x)) if q != p and d[p, q] < 1.5 * smallest] for p in range(len(x))]


@pytest.mark.parametrize(
    "layout",
    ["square", "hexagonal", "shuffled"],
)
def test_neighbour_patches_match_brute_force(layout):
    if layout == "square":
        x, y = np.meshgrid(np.arange(6) * 2.0, np.arange(4) * 2.0)
        x, y = x.ravel(), y.ravel()
    else:
        x, y = dz_hexagon_with_two_rings()
        if layout == "shuffled":
            order = np.random.default_rng(2).permutation(len(x))
            x, y = x[order], y[order]
    patches = dz.neighbour_patches(x, y)
    assert patches == brute_force_patches(x, y)
    sizes = sorted({len(p) for p in patches})
    assert sizes[-1] == (9 if layout == "square" else 7)


def test_neighbour_patches_on_lists():
    assert dz.neighbour_patches([0.0, 1.0, 2.0], [0, 0, 0]) == [[0, 1], [1, 0, 2], [2, 1]]


@pytest.mark.parametrize(
    ("x", "y", "match"),
    [
        ([0.0, 1.0, 2.0], [0.0, 1.0], "differ in length"),
        ([0.0], [0.0], "at least 2 pixels"),
        ([0.0, math.nan], [0.0, 1.0], "pixel 1 is not finite"),
        ([0.0, 1.0], [math.inf, 1.0], "pixel 0 is not finite"),
        ([0.0, 1.0, 0.0], [0.0, 0.0, 0.0], "pixels 0 and 2 are at the same position"),
        ([[0.0, 1.0]], [[0.0, 1.0]], "one-dimensional"),
    ],
)
def test_neighbour_patches_refuse_bad_layouts(x, y, match):
    with pytest.raises(ValueError, match=match):
        dz.neighbour_patches(x, y)
