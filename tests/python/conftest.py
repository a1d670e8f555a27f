import os
import re
import subprocess
import sys
import textwrap

import pytest


def _run_python(code, **extra_env):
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


def _rendered_doc(func, *docstrings):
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


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture
def rendered_doc():
    return _rendered_doc


PMT_STEP = 0.25e-9
ADC_STEP = 4e-9


def _write_pairs(path, pairs):
    path.write_text("".join(f"{x!r} {y!r}\n" for x, y in pairs))
    return path


@pytest.fixture
def data_files(tmp_path):
    """Small spectrum and pulse-shape files.

    The time spectrum is a spike at zero delay, the narrow amplitude spectrum a spike at 1;
    the wide one spreads amplitudes so that the order of the draws shows in the records.
    The pulse shape is a 10 ns triangle on the PMT step.
    """
    triangle = [min(i, 40 - i) / 20 for i in range(41)]
    return {
        "time": _write_pairs(tmp_path / "time.txt", [(0.0, 1.0), (1e-15, 1.0)]),
        "narrow": _write_pairs(tmp_path / "narrow.txt", [(0.999, 1.0), (1.001, 1.0)]),
        "wide": _write_pairs(tmp_path / "wide.txt", [(0.2, 1.0), (3.0, 1.0)]),
        "pulse": _write_pairs(tmp_path / "pulse.txt", [(i * PMT_STEP, v) for i, v in enumerate(triangle)]),
        "tot_pulse": _write_pairs(
            tmp_path / "tot_pulse.txt", [(i * 1e-9, v) for i, v in enumerate([0, 0.5, 1, 0.5, 0])]
        ),
    }


@pytest.fixture
def flashcam_kwargs(data_files):
    """Every FlashCam keyword but early_handling; noisy, with a random sampling phase."""
    return dict(
        time_spectrum=str(data_files["time"]),
        amplitude_spectrum=str(data_files["wide"]),
        pmt_time_step=PMT_STEP,
        adc_step=ADC_STEP,
        pulse_shape=str(data_files["pulse"]),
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


@pytest.fixture
def make_flashcam(flashcam_kwargs):
    import deravirazev

    def make(**overrides):
        return deravirazev.FlashCam(**{**flashcam_kwargs, **overrides})

    return make


@pytest.fixture
def multipmt_kwargs(data_files):
    return dict(
        time_spectrum=str(data_files["time"]),
        amplitude_spectrum=str(data_files["wide"]),
        pmt_time_step=PMT_STEP,
        tot_step=1e-9,
        tot_pulse_shape=str(data_files["tot_pulse"]),
        tot_threshold=0.5,
        tot_dead_time=10e-9,
        tot_noise=0.05,
        tot_jitter=0.2e-9,
        adc_step=ADC_STEP,
        adc_pulse_shape=str(data_files["pulse"]),
        adc_jitter=-1,
        adc_gain=15.0,
        adc_offset=400.0,
        adc_noise=3.0,
        adc_clip=4095.0,
        sample_delay=8e-9,
        seed=1,
    )


@pytest.fixture
def make_multipmt(multipmt_kwargs):
    import deravirazev

    def make(**overrides):
        return deravirazev.MultiPMT(**{**multipmt_kwargs, **overrides})

    return make


def fields(records):
    """Plain tuples of all fields of a vector of records, for comparisons."""
    out = []
    for r in records:
        if hasattr(r, "waveform"):
            out.append((r.channel, r.trigger_time_s, r.trigger_time_ticks, r.baseline, r.intsum, tuple(r.waveform)))
        else:
            out.append((r.time, r.channel, r.time_over_threshold, r.adc_sample))
    return out


@pytest.fixture
def as_fields():
    return fields


# Separate single PEs: each gives one record, and the wide amplitude spectrum makes every
# record depend on which draw went to which PE.
SPREAD_PES = [1e-6 * (k + 1) for k in range(6)]


@pytest.fixture
def spread_pes():
    return list(SPREAD_PES)
