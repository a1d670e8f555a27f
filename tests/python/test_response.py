"""Camera settings handed back, and the response numbers derived from them, against NumPy
integrals of the example data files."""

from pathlib import Path

import numpy as np
import pytest

import deravirazev as dz

DATA = dz.presets.DATA
QUICKSTART = dict(
    time_spectrum=DATA / "time_spectrum.txt", amplitude_spectrum=DATA / "amplitude_spectrum.txt",
    pmt_time_step=0.25e-9, adc_step=4e-9, pulse_shape=DATA / "flashcam_pulse_shape.txt", jitter=-1,
    gain=16.0, offset=400.0, preamp_clip=4000.0, noise=3.0, clip=4095.0, waveform_samples=25,
    retrigger_offset=25, trigger_kernel=[1, 1, 1, 1], adc_threshold=500, trigger_norm=4, trigger_offset=-6, seed=1,
)  # fmt: skip
RATE = 0.3e9


def density_moments(path, points=2_000_001):
    """Mean, variance and second moment of the piecewise-linear density of a spectrum file, on a fine grid."""
    x, y = dz.spectra.read(path)
    grid = np.linspace(x[0], x[-1], points)
    f = np.interp(grid, x, y)
    mass = np.trapezoid(f, grid)
    mean = np.trapezoid(grid * f, grid) / mass
    variance = np.trapezoid((grid - mean) ** 2 * f, grid) / mass
    return mean, variance, variance + mean * mean


@pytest.mark.parametrize("camera", ["flashcam", "multipmt"])
def test_settings_rebuild_the_camera(camera, make_flashcam, make_multipmt, flashcam_kwargs, multipmt_kwargs):
    """The keyword arguments in constructor order, as given; a camera built from them draws the same."""
    make, given = (make_flashcam, flashcam_kwargs) if camera == "flashcam" else (make_multipmt, multipmt_kwargs)
    original = make(seed=7)
    settings = original.settings
    expected = {**given, "seed": 7} | ({"early_handling": dz.WARN} if camera == "flashcam" else {})
    assert list(settings) == list(expected)
    for name, value in expected.items():
        assert settings[name] == (Path(value) if isinstance(value, str) else value), name
    assert type(settings["seed"]) is int and type(settings["pmt_time_step"]) is float
    times = np.linspace(1e-6, 3e-6, 40)
    assert np.array_equal(original.simulate(times).to_numpy(), type(original)(**settings).simulate(times).to_numpy())
    settings["seed"] = 99  # a new dict every time
    assert original.settings["seed"] == 7


def test_settings_keep_the_flashcam_policy_and_kernel(make_flashcam):
    settings = make_flashcam(trigger_kernel=dz.IntVector([2, -1]), early_handling=dz.THROW).settings
    assert settings["trigger_kernel"] == [2, -1] and type(settings["trigger_kernel"]) is list
    assert settings["early_handling"] == dz.THROW


def test_flashcam_response_from_the_files():
    camera = dz.FlashCam(**QUICKSTART)
    delay_mean, delay_variance, _ = density_moments(QUICKSTART["time_spectrum"])
    a1, a_var, a2 = density_moments(QUICKSTART["amplitude_spectrum"])
    kernel = dz.spectra.read(QUICKSTART["pulse_shape"])[1]
    step, adc_step, gain = QUICKSTART["pmt_time_step"], QUICKSTART["adc_step"], QUICKSTART["gain"]
    area = kernel.sum() * step
    # The filter sums 4 ADC samples 16 PMT steps apart: its single-PE output at each offset.
    filtered = sum(np.pad(kernel, (16 * j, 16 * (3 - j))) for j in range(4))
    expected = {
        dz.transit_delay: delay_mean,
        dz.transit_delay_spread: np.sqrt(delay_variance),
        dz.pulse_area: area,
        dz.single_pe_charge: gain * a1 * area / adc_step,
        dz.excess_noise_factor: 1.0 + a_var / a1**2,
        dz.trigger_peak: gain * a1 * filtered.max() / 4,
    }
    for function, value in expected.items():
        assert function(camera) == pytest.approx(value, rel=1e-6), function.__name__
    assert dz.baseline(camera, RATE) == pytest.approx(400.0 + gain * RATE * a1 * area, rel=1e-9)
    assert dz.baseline_variance(camera, RATE) == pytest.approx(
        gain**2 * RATE * step * a2 * (kernel**2).sum() + 9.0 + 1.0 / 12.0, rel=1e-6
    )
    assert dz.background_pes(camera, RATE) == pytest.approx(30.0)
    assert dz.background_pes(camera, RATE, window=1e-6) == pytest.approx(300.0)
    # What the README's numbers are: 43.75 LSB per PE, a pulse area of 10.94 ns, ENF 1.233.
    assert (round(dz.single_pe_charge(camera), 2), round(dz.pulse_area(camera) * 1e9, 2)) == (43.75, 10.94)
    assert round(dz.excess_noise_factor(camera), 3) == 1.233


def test_multipmt_response_uses_its_adc(make_multipmt, multipmt_kwargs):
    camera = make_multipmt(adc_noise=0.0)
    kernel = dz.spectra.read(multipmt_kwargs["adc_pulse_shape"])[1]
    area = kernel.sum() * multipmt_kwargs["pmt_time_step"]
    a1 = density_moments(multipmt_kwargs["amplitude_spectrum"])[0]
    assert dz.pulse_area(camera) == pytest.approx(area)
    assert dz.single_pe_charge(camera) == pytest.approx(15.0 * a1 * area / multipmt_kwargs["adc_step"], rel=1e-6)
    assert dz.baseline_variance(camera, 0.0) == pytest.approx(1.0 / 12.0)
    assert dz.transit_delay(camera) == pytest.approx(0.5e-15)


@pytest.mark.parametrize("function", [dz.trigger_peak, dz.background_pes])
def test_flashcam_only_numbers_refuse_a_multipmt(function, make_multipmt):
    with pytest.raises(TypeError):
        function(make_multipmt(), *([RATE] if function is dz.background_pes else []))


def test_response_module_holds_the_same_functions():
    from deravirazev import response

    # hit_efficiency is the module's own (Python, from the settings' files): not top-level.
    own = [name for name in response.__all__ if getattr(response, name).__module__ == response.__name__]
    assert own == ["hit_efficiency"] and not hasattr(dz, "hit_efficiency")
    core = [name for name in response.__all__ if name not in own]
    assert core and all(getattr(response, name) is getattr(dz, name) for name in core)


HIT_EFFICIENCY_CASES = [
    # amplitude density (x, y), ToT pulse peak, threshold: the fraction of single PEs at or above
    # threshold / peak, by hand
    (([0.0, 2.0], [1.0, 1.0]), 1.0, 0.5, 0.75),  # flat over [0, 2]: 1 - 0.5 / 2
    (([0.0, 2.0], [1.0, 1.0]), 4.0, 2.0, 0.75),  # the peak scales the threshold
    (([0.0, 1.0], [0.0, 2.0]), 1.0, 0.5, 0.75),  # rising line: F(a) = a^2
    (([0.0, 1.0, 2.0], [0.0, 1.0, 0.0]), 1.0, 1.0, 0.5),  # symmetric triangle, cut at the middle
    (([0.5, 1.5], [1.0, 1.0]), 1.0, 0.2, 1.0),  # below the spectrum: every PE
    (([0.5, 1.5], [1.0, 1.0]), 1.0, 1.6, 0.0),  # above it: none
]


@pytest.mark.parametrize(("spectrum", "peak", "threshold", "expected"), HIT_EFFICIENCY_CASES)
def test_hit_efficiency_from_the_amplitude_spectrum(tmp_path, multipmt_kwargs, spectrum, peak, threshold, expected):
    from deravirazev import response

    settings = {
        **multipmt_kwargs,
        "amplitude_spectrum": dz.spectra.write(tmp_path / "amplitudes.txt", *spectrum),
        "tot_pulse_shape": dz.spectra.write(tmp_path / "tot.txt", [0.0, 1e-9, 2e-9, 3e-9], [0.0, peak, peak / 2, 0.0]),
        "tot_threshold": threshold,
    }
    assert response.hit_efficiency(settings) == pytest.approx(expected, abs=1e-12)


def test_hit_efficiency_of_a_camera_is_that_of_its_settings(make_multipmt):
    from deravirazev import response

    camera = make_multipmt()
    assert 0.0 < response.hit_efficiency(camera) == response.hit_efficiency(camera.settings) < 1.0
