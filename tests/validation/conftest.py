"""Physics validation: the records against what the input files imply.

Every check compares one measurement with an expectation derived from the example files
and the reference cameras of deravirazev.presets with NumPy (validation_model.py) and
passes within a tolerance of a few standard errors. Each adds a row to a table that is
printed at the end of the run and written as Markdown to $VALIDATION_REPORT when that is
set.

    pytest tests/validation                    # quick form (make test)
    pytest tests/validation --validation-full  # more statistics (make validate)
    pytest tests/validation --plant gain       # build the cameras with a planted fault

A planted fault changes how the cameras are built (gain x 1.1, time spectrum 3 ns later,
noise x 2, or per-PE weights ignored), or the afterpulse components handed to the sources
(probability x 2, delay table 5 ns later), or the multi-PMT module's coincidences (a pair
weight that falls more slowly with the angle, a window 2 ns longer in find, or a decay that
lights one PMT twice), while the expectations stay those of the true
inputs, so the check that watches that effect must fail.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import pytest
from validation_model import (
    AMPLITUDE_SPECTRUM,
    FLASHCAM,
    MULTIPMT,
    NS,
    SIGMAS,
    TIME_SPECTRUM,
    SampledPulse,
    Spectrum,
)

import deravirazev as dz
from deravirazev import spectra

PLANTS = (
    "gain",
    "time",
    "noise",
    "weights",
    "afterpulse-probability",
    "delay-shift",
    "pair-weight",
    "window-step",
    "double-pmt",
)
PLANTED_DELAY = 3.0 * NS
PLANTED_TABLE_SHIFT = 5.0 * NS
PLANTED_WINDOW_STEP = 2.0 * NS
# exp(p1 + p2 c + p3 c^2 + p4 c^3) through 12.7, 1.8, 0.49 and 0.008 Hz at c = 1, 0.5, 0, -1.
PAIR_RATE_COEFFICIENTS = np.linalg.solve(
    np.vander([1.0, 0.5, 0.0, -1.0], 4, increasing=True), np.log([12.7, 1.8, 0.49, 0.008])
)


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("validation")
    group.addoption(
        "--validation-full",
        action="store_true",
        default=False,
        help="run the physics validation with full statistics (also VALIDATION_FULL=1)",
    )
    group.addoption(
        "--plant",
        choices=PLANTS,
        default=None,
        help="build the cameras with a planted fault; the matching checks must fail",
    )


# --- the table --------------------------------------------------------------------------------


@dataclass
class Row:
    test: str
    check: str
    measured: str
    expected: str
    tolerance: str
    passed: bool


@dataclass
class Table:
    mode: str
    plant: str | None
    rows: list[Row] = field(default_factory=list)
    seconds: dict[str, float] = field(default_factory=dict)

    def markdown(self) -> str:
        title = f"Physics validation ({self.mode}" + (f", planted fault: {self.plant}" if self.plant else "") + ")"
        lines = [
            f"## {title}",
            "",
            "| Check | Measured | Expected | Tolerance | Result | Time s |",
            "|---|---:|---:|---:|---|---:|",
        ]
        shown: set[str] = set()
        for row in self.rows:
            seconds = "" if row.test in shown else f"{self.seconds.get(row.test, 0.0):.2f}"
            shown.add(row.test)
            result = "pass" if row.passed else "**FAIL**"
            lines.append(f"| {row.check} | {row.measured} | {row.expected} | {row.tolerance} | {result} | {seconds} |")
        failed = sum(not r.passed for r in self.rows)
        lines += [
            "",
            f"{len(self.rows) - failed} of {len(self.rows)} checks passed; "
            f"{sum(self.seconds.values()):.1f} s in the validation tests; tolerance {SIGMAS:g} standard "
            "errors unless stated.",
        ]
        return "\n".join(lines) + "\n"


TABLE_KEY = pytest.StashKey[Table]()


class TablePlugin:
    """Times the tests and shows and writes the table at the end."""

    def __init__(self, table: Table) -> None:
        self.table = table

    def pytest_runtest_logreport(self, report: pytest.TestReport) -> None:
        # Setup counts: a module fixture's simulation is timed with the first test using it.
        if report.when in ("setup", "call"):
            self.table.seconds[report.nodeid] = self.table.seconds.get(report.nodeid, 0.0) + report.duration

    def pytest_terminal_summary(self, terminalreporter: pytest.TerminalReporter) -> None:
        if not self.table.rows:
            return
        text = self.table.markdown()
        terminalreporter.write_sep("=", "physics validation")
        terminalreporter.write(text)
        target = os.environ.get("VALIDATION_REPORT")
        if target:
            Path(target).parent.mkdir(parents=True, exist_ok=True)
            Path(target).write_text(text)
            terminalreporter.write_line(f"validation report written to {target}")


def pytest_configure(config: pytest.Config) -> None:
    full = config.getoption("--validation-full") or os.environ.get("VALIDATION_FULL", "") not in ("", "0")
    table = Table(mode="full" if full else "quick", plant=config.getoption("--plant"))
    config.stash[TABLE_KEY] = table
    config.pluginmanager.register(TablePlugin(table), "validation-table")


@pytest.fixture(scope="session")
def validation_table(pytestconfig: pytest.Config) -> Table:
    return pytestconfig.stash[TABLE_KEY]


def _number(value: float, unit: str) -> str:
    return f"{value:.5g}{(' ' + unit) if unit else ''}"


class Checker:
    """Adds rows for one test; the test ends with verify(), which fails on any failed row."""

    def __init__(self, test: str, table: Table) -> None:
        self.test = test
        self.table = table
        self.failed: list[str] = []
        self.verified = False

    def _add(self, check: str, measured: str, expected: str, tolerance: str, passed: bool) -> bool:
        self.table.rows.append(Row(self.test, check, measured, expected, tolerance, passed))
        if not passed:
            self.failed.append(f"{check}: measured {measured}, expected {expected} within {tolerance}")
        return passed

    def near(self, check: str, measured: float, expected: float, tolerance: float, unit: str = "") -> bool:
        passed = bool(abs(measured - expected) <= tolerance)
        return self._add(
            check, _number(measured, unit), _number(expected, unit), "± " + _number(tolerance, unit), passed
        )

    def within(self, check: str, measured: float, expected: float, standard_error: float, unit: str = "") -> bool:
        """Passes within SIGMAS standard errors."""
        return self.near(check, measured, expected, SIGMAS * standard_error, unit)

    def at_least(self, check: str, measured: float, bound: float, unit: str = "") -> bool:
        return self._add(check, _number(measured, unit), ">= " + _number(bound, unit), "exact", bool(measured >= bound))

    def verify(self) -> None:
        self.verified = True
        assert not self.failed, "\n".join(self.failed)


@pytest.fixture
def check(request: pytest.FixtureRequest, validation_table: Table) -> Iterator[Checker]:
    checker = Checker(request.node.nodeid, validation_table)
    yield checker
    if not checker.verified and checker.failed:
        pytest.fail("\n".join(checker.failed))


# --- sizes, seeds, inputs -----------------------------------------------------------------------


@pytest.fixture(scope="session")
def full(validation_table: Table) -> bool:
    return validation_table.mode == "full"


@pytest.fixture(scope="session")
def size(full: bool) -> Callable[[int, int], int]:
    """size(quick, full): a sample size for the mode of this run."""
    return lambda quick, many: many if full else quick


@pytest.fixture
def rng(request: pytest.FixtureRequest) -> np.random.Generator:
    # One fixed stream per test (not per run order), from the test's name.
    return np.random.default_rng(list(request.node.nodeid.encode()))


@dataclass(frozen=True)
class Inputs:
    amplitudes: Spectrum
    delays: Spectrum
    pulse: SampledPulse  # the FlashCam pulse as its ADC samples it
    tot_kernel: np.ndarray  # the MultiPMT discriminator pulse on its TDC grid


@pytest.fixture(scope="session")
def inputs() -> Inputs:
    return Inputs(
        amplitudes=Spectrum.read(AMPLITUDE_SPECTRUM),
        delays=Spectrum.read(TIME_SPECTRUM),
        pulse=SampledPulse.read(FLASHCAM["pulse_shape"], FLASHCAM["pmt_time_step"], FLASHCAM["adc_step"]),
        tot_kernel=spectra.read(MULTIPMT["tot_pulse_shape"])[1],
    )


# --- cameras, with the planted fault if asked for ---------------------------------------------------


class Planter:
    def __init__(self, plant: str | None, folder: Path) -> None:
        self.plant = plant
        self.folder = folder

    def _later(self, path: Path | str) -> Path:
        x, y = spectra.read(path)
        target = self.folder / f"{Path(path).stem}_later.txt"
        return spectra.write(target, x + PLANTED_DELAY, y)

    def flashcam(self, kwargs: dict) -> dict:
        if self.plant == "gain":
            kwargs["gain"] *= 1.1
        elif self.plant == "noise":
            kwargs["noise"] *= 2.0
        elif self.plant == "time":
            kwargs["time_spectrum"] = self._later(kwargs["time_spectrum"])
        return kwargs

    def afterpulse(self, component: dz.sources.Afterpulse) -> dz.sources.Afterpulse:
        """The component as handed to the sources: the expectations keep the true one."""
        probability, times = component.probability, component.delay_times
        if self.plant == "afterpulse-probability":
            probability *= 2.0
        elif self.plant == "delay-shift":
            times = times + PLANTED_TABLE_SHIFT
        return dz.sources.Afterpulse(probability, times, component.delay_density, component.weight)

    def window(self, window: float) -> float:
        """The window handed to coincidences.find."""
        return window + PLANTED_WINDOW_STEP if self.plant == "window-step" else window

    def pair_rate(self, cosines: np.ndarray) -> np.ndarray:
        """The pair rate handed to the sources: the template, or one too flat."""
        rate = np.exp(np.polyval(PAIR_RATE_COEFFICIENTS[::-1], cosines))
        return rate**0.8 if self.plant == "pair-weight" else rate

    def decays(self, channels: np.ndarray, times: np.ndarray, pmts: int) -> tuple[np.ndarray, np.ndarray]:
        """Decays as the sources gave them; planted, the last hit of each moves to the PMT of its
        first (decays are told apart by gaps over 1 us in a module)."""
        if self.plant != "double-pmt":
            return channels, times
        module = channels // pmts
        order = np.lexsort((times, module))
        t, m = times[order], module[order]
        first = np.flatnonzero(np.r_[True, (np.diff(t) > 1e-6) | (np.diff(m) != 0)])
        last = np.r_[first[1:], len(t)] - 1
        moved = channels[order].copy()
        moved[last] = moved[first]
        return moved, t

    def multipmt(self, kwargs: dict) -> dict:
        if self.plant == "gain":
            kwargs["adc_gain"] *= 1.1
        elif self.plant == "noise":
            kwargs["adc_noise"] *= 2.0
            kwargs["tot_noise"] *= 2.0
        elif self.plant == "time":
            kwargs["time_spectrum"] = self._later(kwargs["time_spectrum"])
        return kwargs


class WeightsIgnored(dz.FlashCam):
    """The planted fault "weights": a FlashCam that drops the weights of every PE."""

    def simulate_pe_arrays(self, channels, times, weights=None):
        return super().simulate_pe_arrays(channels, times)

    def simulate_events(self, channels, times, trigger, num_pixels, weights=None):
        return super().simulate_events(channels, times, trigger, num_pixels)


@pytest.fixture(scope="session")
def planter(validation_table: Table, tmp_path_factory: pytest.TempPathFactory) -> Planter:
    return Planter(validation_table.plant, tmp_path_factory.mktemp("planted"))


@pytest.fixture(scope="session")
def flashcam(planter: Planter) -> Callable[..., dz.FlashCam]:
    """flashcam(**changes): the README camera with some parameters changed (and the plant)."""

    def make(**changes: object) -> dz.FlashCam:
        camera = WeightsIgnored if planter.plant == "weights" else dz.FlashCam
        return camera(**planter.flashcam({**FLASHCAM, **changes}))

    return make


@pytest.fixture(scope="session")
def reference() -> dz.FlashCam:
    """The README camera as it is, never planted: what the expectations are derived from."""
    return dz.FlashCam(**FLASHCAM)


@pytest.fixture(scope="session")
def multipmt(planter: Planter) -> Callable[..., dz.MultiPMT]:
    def make(**changes: object) -> dz.MultiPMT:
        return dz.MultiPMT(**planter.multipmt({**MULTIPMT, **changes}))

    return make
