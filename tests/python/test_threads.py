"""Cameras simulating without the interpreter lock: threads, inputs shared with Python code
that runs meanwhile, and Ctrl-C."""

import signal
import sys
import threading

import numpy as np
import pytest
from support import alarm, interrupt_child, run_together, slow_flashcam_kwargs

import deravirazev as d


@pytest.fixture
def make_slow(tmp_path):
    kwargs = slow_flashcam_kwargs(tmp_path)
    return lambda seed=5: d.FlashCam(**{**kwargs, "seed": seed})


def pes(seed, n=1500):
    # About 10 overlapping boxes at any time.
    return np.random.default_rng(seed).uniform(0.0, n * 1e-6, n)


def table(records):
    return records.to_numpy().tobytes()


# --- several threads -------------------------------------------------------------------------


def test_two_cameras_on_two_threads_give_the_serial_records(make_slow):
    a, b = pes(1), pes(2)
    serial = [table(make_slow(1).simulate(a, 1)), table(make_slow(2).simulate(b, 2))]
    assert all(len(t) > 0 for t in serial)
    cam_a, cam_b = make_slow(1), make_slow(2)
    together = run_together(lambda: cam_a.simulate(a, 1), lambda: cam_b.simulate(b, 2))
    assert [table(r) for r in together] == serial


@pytest.mark.parametrize("second", ["simulate", "simulate_pe_list", "simulate_pe_arrays", "calibrate_delay"])
def test_two_threads_on_one_camera_give_a_serial_order(make_slow, make_flashcam, second):
    # Bursts make no record on the slow camera's box pulse; calibrate on an ordinary one.
    make = make_flashcam if second == "calibrate_delay" else make_slow
    a, b = pes(3), pes(4, n=800)
    first_call = lambda cam: table(cam.simulate(a, 7))  # noqa: E731
    pe_list = d.PEListVector([(1, b[:300].tolist()), (2, b[300:].tolist())])
    channels = np.repeat([1, 2], [300, len(b) - 300])
    second_call = {
        "simulate": lambda cam: table(cam.simulate(b, 8)),
        "simulate_pe_list": lambda cam: table(cam.simulate_pe_list(pe_list)),
        "simulate_pe_arrays": lambda cam: table(cam.simulate_pe_arrays(channels, b)),
        "calibrate_delay": lambda cam: cam.calibrate_delay(20, 200),
    }[second]

    def serial(order):
        cam = make()
        out = {}
        for name in order:
            out[name] = first_call(cam) if name == "first" else second_call(cam)
        return out["first"], out["second"]

    orders = {serial(["first", "second"]), serial(["second", "first"])}
    assert len(orders) == 2  # the order shows in the records
    cam = make()
    assert tuple(run_together(lambda: first_call(cam), lambda: second_call(cam))) in orders


def test_python_runs_while_a_camera_simulates_and_the_inputs_were_copied(make_slow):
    # With a long switch interval, a thread that holds the interpreter lock keeps it: the
    # main thread gets to run during the call only if the call released the lock.
    times = pes(5)
    expected = table(make_slow().simulate(times))
    cam, shared = make_slow(), d.DoubleVector(times)
    started, done = threading.Event(), threading.Event()
    result = []

    def work():
        started.set()
        result.append(cam.simulate(shared))
        done.set()

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        during = not done.is_set()
        # Changed while the camera reads its own copy.
        shared.clear()
        shared.extend([1e-6] * 1000)
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert during
    assert table(result[0]) == expected


def test_pe_list_changed_by_another_thread_during_the_call(make_slow):
    # The entries are read one by one, each with the lock held: whatever the other thread
    # does in between, the call sees whole entries of the list as it was at that moment.
    pe_list = d.PEListVector([(c, pes(c, n=150).tolist()) for c in range(10)])
    cam = make_slow()
    stop = threading.Event()
    result = []

    def churn():
        while not stop.is_set():
            pe_list.append((99, [1e-6] * 50))
            del pe_list[-1]
            pe_list[0] = (98, [2e-6])

    other = threading.Thread(target=churn)
    other.start()
    try:
        result.append(cam.simulate_pe_list(pe_list))
    finally:
        stop.set()
        other.join()
    assert type(result[0]) is d.FlashCamTriggerVector
    assert set(result[0].to_numpy()["channel"].tolist()) <= set(range(10)) | {98, 99}


def test_a_signal_handler_may_simulate_another_camera_but_not_the_busy_one(make_slow):
    # Handlers run in the middle of a simulation on the main thread, when it checks for
    # signals; the same camera would wait there for its own lock.
    cam, other = make_slow(), make_slow(seed=9)
    small, long = pes(9, n=50), pes(6, n=200_000)  # the long call outlasts many timer periods
    outcomes = []

    def busy_call():
        return cam.simulate(long, 2)

    def handler(signum, frame):
        # A tick that lands before the busy call has started (the machine may be slow to get
        # there) waits for the next one.
        if frame is None or frame.f_code is not busy_call.__code__:
            return
        signal.setitimer(signal.ITIMER_REAL, 0)  # once
        outcomes.append(table(other.simulate(small, 1)))
        try:
            cam.simulate(small, 1)
            outcomes.append("the busy camera ran")
        except RuntimeError as exc:
            outcomes.append(str(exc))

    # An interval timer keeps firing until the handler has run, so the signal lands inside
    # the busy call however fast the machine is.
    with alarm(handler, 0.005, 0.005):
        records = busy_call()
    assert outcomes == [
        table(make_slow(seed=9).simulate(small, 1)),
        "the camera is already simulating on this thread (called from a signal handler or finalizer during its "
        "own simulation)",
    ]
    assert table(records) == table(make_slow().simulate(long, 2))


# --- Ctrl-C -------------------------------------------------------------------------------------

# Each call would take a minute or more; a SIGINT must stop it within a fraction of that.
INTERRUPTED_CALLS = {
    "simulate": "cam.simulate(times, 3)",
    "simulate_pe_list": "cam.simulate_pe_list(pe_list)",
    "simulate_pe_arrays": "cam.simulate_pe_arrays(channels, times)",
    "calibrate_delay": "cam.calibrate_delay(50, 100_000)",
}

# Built for every call, so that all of them start alike.
PE_LIST = "pe_list = dz.PEListVector([(c, times[c * 1000:(c + 1) * 1000].tolist()) for c in range(n // 1000)])"


@pytest.mark.parametrize("call", INTERRUPTED_CALLS)
def test_ctrl_c_stops_a_long_call_and_the_camera_stays_usable(tmp_path, call):
    interrupt_child(tmp_path, INTERRUPTED_CALLS[call], setup=PE_LIST)
