"""What the tests of tests/python share: small input files and the cameras built from them,
records as plain tuples, child interpreters (with allocator checks, or stopped with Ctrl-C),
threads released together and signals that arrive during a call. conftest.py makes the
fixtures of it; a child interpreter imports it from this folder."""

import contextlib
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import deravirazev as dz
from deravirazev import spectra

HERE = os.path.dirname(os.path.abspath(__file__))
PMT_STEP = 0.25e-9
ADC_STEP = 4e-9

# Separate single PEs: each gives one record, and the wide amplitude spectrum makes every
# record depend on which draw went to which PE.
SPREAD_PES = [1e-6 * (k + 1) for k in range(6)]


# --- input files and cameras ------------------------------------------------------------------


def write_data_files(folder):
    """Small spectrum and pulse-shape files.

    The time spectrum is a spike at zero delay, the narrow amplitude spectrum a spike at 1;
    the wide one spreads amplitudes so that the order of the draws shows in the records.
    The pulse shape is a 10 ns triangle on the PMT step.
    """
    folder = Path(folder)
    triangle = [min(i, 40 - i) / 20 for i in range(41)]
    return {
        "time": spectra.write(folder / "time.txt", [0.0, 1e-15], [1.0, 1.0]),
        "narrow": spectra.write(folder / "narrow.txt", [0.999, 1.001], [1.0, 1.0]),
        "wide": spectra.write(folder / "wide.txt", [0.2, 3.0], [1.0, 1.0]),
        "pulse": spectra.write(folder / "pulse.txt", [i * PMT_STEP for i in range(41)], triangle),
        "tot_pulse": spectra.write(folder / "tot_pulse.txt", [i * 1e-9 for i in range(5)], [0, 0.5, 1, 0.5, 0]),
    }


def flashcam_kwargs(files):
    """Every FlashCam keyword but early_handling; noisy, with a random sampling phase."""
    return dict(
        time_spectrum=str(files["time"]),
        amplitude_spectrum=str(files["wide"]),
        pmt_time_step=PMT_STEP,
        adc_step=ADC_STEP,
        pulse_shape=str(files["pulse"]),
        jitter=-1,
        gain=15.0,
        offset=400.0,
        preamp_clip=4095.0,
        noise=3.0,
        clip=4095.0,
        waveform_samples=16,
        retrigger_offset=16,
        trigger_kernel=[1, 1, 1, 1],
        adc_threshold=60,
        trigger_norm=4,
        trigger_offset=-4,
        seed=1,
    )


def multipmt_kwargs(files):
    return dict(
        time_spectrum=str(files["time"]),
        amplitude_spectrum=str(files["wide"]),
        pmt_time_step=PMT_STEP,
        tot_step=1e-9,
        tot_pulse_shape=str(files["tot_pulse"]),
        tot_threshold=0.5,
        tot_dead_time=10e-9,
        tot_noise=0.05,
        tot_jitter=0.2e-9,
        adc_step=ADC_STEP,
        adc_pulse_shape=str(files["pulse"]),
        adc_jitter=-1,
        adc_gain=15.0,
        adc_offset=400.0,
        adc_noise=3.0,
        adc_clip=4095.0,
        sample_delay=8e-9,
        seed=1,
    )


LONG_PULSE_POINTS = 40_000  # 10 us: every PE costs on the order of 0.1 ms


def slow_flashcam_kwargs(folder):
    """A FlashCam whose 10 us box pulse makes every PE expensive, so that a few thousand PEs
    keep it busy for a while; overlapping boxes cross the threshold now and then."""
    folder = Path(folder)
    box = [1.0 if 0 < i < LONG_PULSE_POINTS - 1 else 0.0 for i in range(LONG_PULSE_POINTS)]
    files = {
        "time": spectra.write(folder / "slow_time.txt", [0.0, 1e-9], [1.0, 1.0]),
        "wide": spectra.write(folder / "slow_amplitude.txt", [0.2, 3.0], [1.0, 1.0]),
        "pulse": spectra.write(folder / "box.txt", [i * PMT_STEP for i in range(LONG_PULSE_POINTS)], box),
    }
    return flashcam_kwargs(files) | dict(
        gain=3.0,
        noise=1.0,
        retrigger_offset=4000,  # longer than the box: one record per burst, for calibrate_delay
        trigger_kernel=[1],
        adc_threshold=445,
        trigger_norm=1,
        trigger_offset=0,
        seed=5,
        early_handling=dz.IGNORE,
    )


def fields(records):
    """Plain tuples of all fields of a vector of records, for comparisons."""
    out = []
    for r in records:
        if hasattr(r, "waveform"):
            out.append((r.channel, r.trigger_time_s, r.trigger_time_ticks, r.baseline, r.intsum, tuple(r.waveform)))
        else:
            out.append((r.time, r.channel, r.time_over_threshold, r.adc_sample))
    return out


def rendered_doc(func, *docstrings):
    """The __doc__ pybind11 builds from the declared docstrings of a function's overloads.

    pybind11 puts each overload's signature line in front of its docstring; the signature
    lines are taken from the function itself, the docstrings are the ones declared.
    """
    name = func.__name__
    signatures = re.findall(rf"^(?:\d+\. )?({re.escape(name)}\(.*\) -> .*)$", func.__doc__, flags=re.MULTILINE)
    assert len(signatures) == len(docstrings), func.__doc__
    if len(docstrings) == 1:
        return f"{signatures[0]}\n\n{docstrings[0]}\n"
    return f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(
        f"{k}. {signature}\n\n{doc}\n"
        for k, (signature, doc) in enumerate(zip(signatures, docstrings, strict=True), start=1)
    )


# --- threads and signals ------------------------------------------------------------------------


def run_together(*calls):
    """Runs the calls on threads released at the same moment; returns their results."""
    barrier = threading.Barrier(len(calls))
    results = [None] * len(calls)
    errors = []

    def run(k, call):
        try:
            barrier.wait()
            results[k] = call()
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(k, call)) for k, call in enumerate(calls)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    return results


@contextlib.contextmanager
def alarm(handler, delay, interval=0.0):
    """SIGALRM goes to `handler` `delay` seconds into the block, then every `interval`
    seconds (0: once) until the block ends; the previous handler comes back after it."""
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, delay, interval)
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# --- child interpreters -------------------------------------------------------------------------


def run_python(code, **extra_env):
    """Runs code in a fresh interpreter with allocator checks switched on.

    Freed Python memory is poisoned by the debug allocator and freed C++ memory by glibc's
    perturb tunable, so reading through a dangling pointer shows up as wrong values or a crash,
    and a crash fails only the test that caused it. Returns the standard output.
    """
    env = dict(os.environ)
    env.update(
        PYTHONMALLOC="debug",
        PYTHONFAULTHANDLER="1",
        GLIBC_TUNABLES="glibc.malloc.perturb=165",
    )
    env.update(extra_env)
    result = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    return result.stdout


# The slow camera with 400,000 PEs on 400 channels, every channel's within 0.1 s (working
# memory grows with the span of a channel's times): any long call takes a minute or more.
CTRL_C_CHILD = """\
import sys, time
from pathlib import Path
import numpy as np
import deravirazev as dz
sys.path.insert(0, {here!r})
from support import slow_flashcam_kwargs

cam = dz.FlashCam(**slow_flashcam_kwargs(Path({folder!r})))
n = 400_000
times = np.arange(n) % 1000 * 1e-4 + np.arange(n) // 1000 * 1e-7
channels = np.arange(n) // 1000
{setup}
print("ready", flush=True)
start = time.monotonic()
try:
    {call}
    print("finished")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start)
# The camera, its lock and the module still work.
records = {after}
print("after", type(records).__name__, flush=True)
"""


def interrupt_child(folder, call, setup="", after="cam.simulate([1e-6, 2e-6], 0)"):
    """Runs `call` on the slow camera `cam` (with `times`, `channels` and what `setup` makes)
    in a child interpreter, sends it Ctrl-C half a second into the call, and checks that
    the call stopped within 15 s with KeyboardInterrupt and that `after`, a call on the same
    camera, then gave a FlashCamTriggerVector."""
    code = CTRL_C_CHILD.format(here=HERE, folder=str(folder), setup=setup, call=call, after=after)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        threading.Event().wait(0.5)  # into the call
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        child.kill()
    assert child.returncode == 0, err
    interrupted, after_line = out.splitlines()
    word, seconds = interrupted.split()
    assert word == "interrupted" and float(seconds) < 15.0
    assert after_line == "after FlashCamTriggerVector"
