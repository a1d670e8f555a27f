"""Long runs that lose nothing: a dark-noise run killed at any moment, or stopped by a full
disk or a Ctrl-C, leaves a file that opens with its committed shards, and `--resume` ends it
as the file of the run never stopped, dataset by dataset. Settings that cannot run are
refused before any file is made.

DERAVIRAZEV_KILL_MOMENTS sets how many kill moments are tried: 4 by default, up to 34 (20 for
a long check: `DERAVIRAZEV_KILL_MOMENTS=20 pytest tests/python/test_resume.py`)."""

from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import pytest

import deravirazev as dz
from deravirazev import dark_noise, io

BUILD = str(Path(dz.__file__).resolve().parents[1])
# 7 modules (the last of 14 PMTs) over 5 blocks: 35 shards, with coincidences across blocks.
RUN = ("dark-noise", "--seconds", "0.02", "--pmts", "200", "--rate", "2e4", "--block-seconds", "0.004")
RUN += ("--seed", "3", "--background", "k40", "--threads", "2", "--no-progress")
SHARDS = 35
MOMENTS = int(os.environ.get("DERAVIRAZEV_KILL_MOMENTS", "4"))


def deravirazev(*args: str, prefix: str = "") -> subprocess.CompletedProcess[str]:
    """The command line in a process of its own; `prefix` is run before it (limits, say)."""
    code = f"import sys\n{prefix}\nfrom deravirazev.cli import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env={**os.environ, "PYTHONPATH": BUILD},
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


def datasets(path: Path) -> dict[str, tuple[str, bytes]]:
    """Every dataset of a file: dtype and bytes, by path."""
    found: dict[str, tuple[str, bytes]] = {}

    def visit(name: str, item: Any) -> None:
        if isinstance(item, h5py.Dataset):
            found[name] = (item.dtype.str, item[()].tobytes())

    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return found


@pytest.fixture(scope="module")
def reference(tmp_path_factory: pytest.TempPathFactory) -> Path:
    path = tmp_path_factory.mktemp("reference") / "run.h5"
    done = deravirazev(*RUN, "--output", str(path))
    assert done.returncode == 0, done.stderr
    return path


def assert_resumes_to(path: Path, reference: Path, kept: int) -> None:
    """The unclean file holds the reference's first `kept` shards; --resume ends it as the
    reference."""
    got, want = io.read(path), io.read(reference)
    assert got.unclean and not got.complete and got.coincidences is None
    assert got.shards_written == kept and got.count == want.shards["first_hit"][kept]
    assert got.table().tobytes() == want.table()[: got.count].tobytes()
    assert {name: list(values) for name, values in got.shards.items()} == {
        name: list(values[: kept + (name == "first_hit")]) for name, values in want.shards.items()
    }
    info = deravirazev("info", str(path))
    assert info.returncode == 0, info.stderr
    assert f"unclean file (the run was killed, or still writes it): {kept} of {SHARDS} shards" in info.stdout
    assert f"--resume {path}" in info.stdout

    done = deravirazev("dark-noise", "--resume", str(path))
    assert done.returncode == 0, done.stderr
    assert datasets(path) == datasets(reference)
    resumed = io.read(path, records=False)
    assert resumed.complete and not resumed.unclean
    assert [p.name for p in path.parent.iterdir() if p.suffix == ".resume"] == []


def moments() -> list[tuple[int, float]]:
    """(shards written at the kill, seconds between commits): every shard committed, or only
    the first (the shards after it were written but not committed)."""
    draw = random.Random(20261213)
    # Drawn in full and cut: the default moments are the first of the long form's.
    return [(after, draw.choice([0.0, 1e9])) for after in draw.sample(range(1, SHARDS), SHARDS - 1)][:MOMENTS]


@pytest.mark.parametrize("after, commit_seconds", moments())
def test_a_killed_run_opens_and_resumes_to_the_run_never_stopped(
    reference: Path, tmp_path: Path, after: int, commit_seconds: float
) -> None:
    path = tmp_path / "killed.h5"
    done = deravirazev(*RUN, "--output", str(path), "--kill-after", str(after), "--commit-seconds", str(commit_seconds))
    assert done.returncode == -signal.SIGKILL, done.stderr
    with pytest.raises(OSError):
        h5py.File(path, "r")  # as HDF5 sees it
    assert_resumes_to(path, reference, after if commit_seconds == 0 else 1)


def start_run(path: Path) -> subprocess.Popen[bytes]:
    """The run in a process of its own, returned once its file exists (or it ended)."""
    code = "import sys\nfrom deravirazev.cli import main\nsys.exit(main(sys.argv[1:]))"
    process = subprocess.Popen(
        [sys.executable, "-c", code, *RUN, "--output", str(path), "--commit-seconds", "0"],
        env={**os.environ, "PYTHONPATH": BUILD},
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    while not path.exists() and process.poll() is None:
        time.sleep(0.005)
    return process


def test_a_run_killed_from_outside_at_random_moments_opens_and_resumes(reference: Path, tmp_path: Path) -> None:
    """SIGKILL from outside at moments drawn over the run's writing, so that kills land inside
    HDF5's writes too: each file opens with the shards it committed and resumes to the
    reference; a kill before the first commit leaves a file that says it keeps nothing."""
    process = start_run(tmp_path / "timed.h5")
    started = time.perf_counter()
    assert process.wait(timeout=300) == 0
    length = time.perf_counter() - started  # sets the moments only; nothing is asserted on it
    draw = random.Random(1213)
    for trial in range(MOMENTS):
        path = tmp_path / f"killed-{trial}.h5"
        process = start_run(path)
        time.sleep(draw.uniform(0.0, 1.0) * length)
        process.send_signal(signal.SIGKILL)
        if process.wait(timeout=300) == 0:
            continue  # finished first: nothing to resume
        try:
            found = io.read(path, records=False)
        except OSError:
            refused = deravirazev("dark-noise", "--resume", str(path))
            assert refused.returncode != 0 and "keeps nothing" in refused.stderr, refused.stderr
            continue
        if found.complete:
            continue  # killed while it exited
        assert_resumes_to(path, reference, found.shards_written)


def test_a_full_disk_is_reported_in_a_line_and_resumed(reference: Path, tmp_path: Path) -> None:
    """A file size limit makes the writes fail (EFBIG) part way, as a full disk does."""
    path = tmp_path / "full.h5"
    # Past the settings and a few shards of the file in the making, short of the whole run.
    limit = reference.stat().st_size - 120_000
    prefix = (
        "import resource, signal\nsignal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))"
    )
    done = deravirazev(*RUN, "--output", str(path), "--commit-seconds", "0", prefix=prefix)
    assert done.returncode == 1, done.stderr
    line = done.stderr.strip().splitlines()[-1]
    assert line.startswith(f"deravirazev dark-noise: cannot write {path}: File too large (")
    assert "GB free on its filesystem" in line and f"--resume {path}" in line
    assert "Traceback" not in done.stderr and "Assertion" not in done.stderr
    kept = io.read(path, records=False).shards_written
    assert 0 < kept < SHARDS
    assert_resumes_to(path, reference, kept)


def test_an_interrupted_run_resumes_once_with_its_own_options(reference: Path, tmp_path: Path) -> None:
    path = tmp_path / "cut.h5"
    done = deravirazev(*RUN, "--output", str(path), "--interrupt-after", "5")
    assert done.returncode == 130, done.stderr
    cut = path.read_bytes()
    refused = [
        (("--seed", "4"), "--seed 4 (the file: 3)"),
        (("--seconds", "0.03", "--pmts", "201"), "--seconds 0.03 (the file: 0.02), --pmts 201 (the file: 200)"),
        (("--no-coincidences",), "--coincidences False (the file: True)"),
        (("--output", str(tmp_path / "other.h5")), "--output"),
        (("--repeat", str(path)), "--repeat and --resume exclude each other"),
    ]
    for args, message in refused:
        done = deravirazev("dark-noise", "--resume", str(path), *args)
        assert done.returncode == 2 and message in done.stderr, (args, done.stderr)
    assert path.read_bytes() == cut

    # The file's own options given again are accepted.
    done = deravirazev("dark-noise", "--resume", str(path), "--seed", "3", "--threads", "1", "--no-progress")
    assert done.returncode == 0, done.stderr
    assert datasets(path) == datasets(reference)
    whole = path.read_bytes()
    done = deravirazev("dark-noise", "--resume", str(path))
    assert done.returncode == 0 and "is complete (35 shards): nothing to resume" in done.stdout, done.stderr
    assert path.read_bytes() == whole


EARLY = """
import os, signal
import deravirazev as dz
from deravirazev import io
camera = dz.presets.multipmt(seed=1)
writer = io.RecordWriter({path!r}, camera, camera.settings, attrs={{"program": "deravirazev dark-noise"}})
writer.file.flush()
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_run_killed_before_its_first_shard_ended_keeps_nothing(tmp_path: Path) -> None:
    path = tmp_path / "early.h5"
    done = subprocess.run(
        [sys.executable, "-c", EARLY.format(path=str(path))], env={**os.environ, "PYTHONPATH": BUILD}, check=False
    )
    assert done.returncode == -signal.SIGKILL and path.exists()
    with pytest.raises(OSError):
        io.read(path)
    done = deravirazev("dark-noise", "--resume", str(path))
    assert done.returncode == 2 and "it keeps nothing: run again" in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


# --- through deravirazev.io ------------------------------------------------------------------

PES = [(3, [1e-6, 2e-6, 2.5e-6]), (7, [1e-6] * 30), (11, [4e-6, 4.001e-6]), (5, [1e-6, 3e-6])]
PES_FIELD = {"pes": io.ShardField("<i8", "1", "PEs of the shard")}


def write(kind: str, kwargs: dict[str, Any], path: Path, shards: int, *, end: bool = True) -> io.RecordWriter:
    """The first `shards` shards of PES (one camera, chunks of 2 records), the writer left open."""
    camera = getattr(dz, kind)(**kwargs)
    writer = io.RecordWriter(
        path, camera, camera.settings, attrs={"run": "test"}, shard_fields=PES_FIELD, chunk_records=2, commit_seconds=0
    )
    for channel, times in PES[:shards]:
        writer.add_shard(camera.simulate(times, channel=channel).to_numpy(), pes=len(times))
    if not end:
        writer.append(camera.simulate(*PES[shards][1:], channel=PES[shards][0]).to_numpy())
    return writer


KILLED = """
import os, signal, sys
from pathlib import Path
sys.path.insert(0, {tests!r})
import test_resume
test_resume.write({kind!r}, {kwargs!r}, Path({path!r}), 2, end=False)
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("kind", ["MultiPMT", "FlashCam"])
def test_a_writer_killed_mid_shard_is_resumed_through_io(
    kind: str, multipmt_kwargs: dict[str, Any], flashcam_kwargs: dict[str, Any], tmp_path: Path
) -> None:
    """A writer killed within its third shard: the file reads with two, and a resume that
    adds the rest (from a new camera, whose records are the same draws again) gives the file
    written at once."""
    kwargs = multipmt_kwargs if kind == "MultiPMT" else flashcam_kwargs
    straight = tmp_path / "straight.h5"
    write(kind, kwargs, straight, len(PES)).close(complete=True)
    path = tmp_path / "killed.h5"
    script = KILLED.format(tests=str(Path(__file__).parent), kind=kind, kwargs=kwargs, path=str(path))
    done = subprocess.run(
        [sys.executable, "-c", script], env={**os.environ, "PYTHONPATH": BUILD}, capture_output=True, text=True
    )
    assert done.returncode == -signal.SIGKILL, done.stderr
    f = io.read(path)
    assert (f.unclean, f.complete, f.shards_written, list(f.shards["pes"])) == (True, False, 2, [3, 30])
    assert f.table().tobytes() == io.read(straight).table()[: f.count].tobytes()
    assert "unclean file (the run was killed, or still writes it): 2 shards" in io.describe(path)

    camera = getattr(dz, kind)(**kwargs)
    writer = io.RecordWriter.resume(path, settings=camera.settings, attrs={"run": "test"}, commit_seconds=0)
    seen: list[tuple[int, int]] = []
    assert writer.copy_kept(lambda k, records, values: seen.append((k, int(values["pes"])))) == 2
    assert seen == [(0, 3), (1, 30)] and writer.kept == 2
    for k, (channel, times) in enumerate(PES):
        records = camera.simulate(times, channel=channel).to_numpy()
        if k >= 2:
            writer.add_shard(records, pes=len(times))
    writer.close(complete=True)
    assert datasets(path) == datasets(straight)
    assert io.read(path, records=False).complete

    with pytest.raises(ValueError, match="is complete: there is nothing to resume"):
        io.RecordWriter.resume(path)


def test_a_resume_refuses_other_settings(multipmt_kwargs: dict[str, Any], tmp_path: Path) -> None:
    path = tmp_path / "cut.h5"
    write("MultiPMT", multipmt_kwargs, path, 1).close(complete=False)
    before = path.read_bytes()
    camera = dz.MultiPMT(**{**multipmt_kwargs, "tot_threshold": 0.3})
    with pytest.raises(ValueError, match=r"run 'other' \(the file: 'test'\); tot_threshold 0.3 \(the file: "):
        io.RecordWriter.resume(path, settings=camera.settings, attrs={"run": "other"})
    assert path.read_bytes() == before
    assert not [p for p in tmp_path.iterdir() if p.name.endswith(".resume")]


# --- refusals before anything is written -------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (("--rate", "0"), "--rate must be finite and positive"),
        (("--rate", "-5"), "--rate must be finite and positive"),
        (("--seconds", "-1"), "--seconds must be positive"),
        (("--block-seconds", "0"), "--block-seconds must be positive"),
        (("--pmts", "0"), "--pmts and --threads must be at least 1"),
        (("--threads", "0"), "--pmts and --threads must be at least 1"),
        (("--seed", "-1"), "--seed must not be negative"),
        (("--background", "k40", "--block-seconds", "1e-8", "--window", "2e-8"), "--window must not be longer"),
        (("--coincidences", "--seconds", "1e-8", "--window", "2e-8"), "--window must not be longer"),
        (("--output", "{tmp}/missing/run.h5"), "no folder"),
        (("--output", "{tmp}"), "is a folder"),
        (("--json", "{tmp}/missing/run.json"), "--json"),
        (("--resume", "{tmp}/missing.h5"), "--resume:"),
    ],
)
def test_settings_that_cannot_run_are_refused_before_any_file(
    tmp_path: Path, args: tuple[str, ...], message: str
) -> None:
    output = [] if "--output" in args else ["--output", str(tmp_path / "run.h5")]
    done = deravirazev("dark-noise", *output, *(arg.replace("{tmp}", str(tmp_path)) for arg in args))
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "spectrum, message",
    [
        (None, "cannot read"),  # no such file
        ("0 1\n", "holds 1 pairs of numbers"),
        ("x y\n1 2\n", "holds 0 pairs of numbers"),
    ],
)
def test_spectrum_files_that_cannot_be_read_are_refused_before_any_file(
    tmp_path: Path, spectrum: str | None, message: str
) -> None:
    bad = tmp_path / "time.txt"
    if spectrum is not None:
        bad.write_text(spectrum)
    camera = {**dark_noise.default_camera(), "time_spectrum": bad}
    with pytest.raises(ValueError, match=f"time_spectrum: .*{message}"):
        dark_noise.RunOptions(seconds=0.001, pmts=31, output=tmp_path / "run.h5", camera=camera)
    assert sorted(p.name for p in tmp_path.iterdir()) == (["time.txt"] if spectrum else [])


@pytest.mark.parametrize(
    "options, message",
    [
        ({"rate_hz": 0.0}, "rate_hz must be finite and positive"),
        ({"seconds": float("nan")}, "seconds must be finite and positive"),
        ({"block_seconds": -1.0}, "block_seconds must be finite and positive"),
        ({"pmts": 0}, "pmts must be at least 1"),
        ({"seed": -2}, "seed must be at least 0"),
        ({"chunk_hits": 0}, "chunk_hits must be at least 1"),
        ({"coincidences": True, "window": 0.5, "block_seconds": 0.1}, "must not be longer than a block"),
    ],
)
def test_run_options_that_cannot_run_are_refused(options: dict[str, Any], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        dark_noise.RunOptions(**options)


def test_reading_picks_entries_of_the_committed_records(reference: Path, tmp_path: Path) -> None:
    path = tmp_path / "killed.h5"
    done = deravirazev(*RUN, "--output", str(path), "--kill-after", "9", "--commit-seconds", "0")
    assert done.returncode == -signal.SIGKILL, done.stderr
    full = io.read(path).records["time"]
    assert len(full) == io.read(reference).shards["first_hit"][9]
    for part in (slice(5, 50), slice(None, None, 7), slice(-10, None), slice(len(full) - 3, len(full) + 100)):
        got = io.read(path, records=["time"], entries=part).records["time"]
        assert np.array_equal(got, full[part]), part
