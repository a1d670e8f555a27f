"""The command line: help with defaults and units, a dark-noise run and `info` from an empty
folder, a run repeated from its file alone, and the messages for what cannot be done."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import pytest

import deravirazev as dz
from deravirazev import cli, dark_noise, io

BUILD = str(Path(dz.__file__).resolve().parents[1])


def deravirazev(*args: str, cwd: Path | None = None, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "deravirazev", *args],
        cwd=cwd,
        env={**os.environ, "PYTHONPATH": BUILD, **env},
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )


def help_entries(text: str) -> dict[str, str]:
    """Option (or positional) -> its help text, from the sections of an argparse help."""
    entries: dict[str, str] = {}
    name = None
    for line in text.splitlines():
        start = re.match(r"^  (\S+)", line)
        if start:
            name = start.group(1).rstrip(",")
            entries[name] = line
        elif name is not None and line.startswith("    "):
            entries[name] += " " + line.strip()
        else:
            name = None
    return {key: " ".join(value.split()) for key, value in entries.items()}


def test_help_lists_the_commands() -> None:
    done = deravirazev("--help")
    assert done.returncode == 0, done.stderr
    assert all(command in done.stdout for command in ("dark-noise", "demo", "info"))
    assert deravirazev("--version").stdout.strip() == f"deravirazev {dz.__version__}"


UNITS = {
    "dark-noise": {"--seconds": "in s", "--rate": "in Hz", "--block-seconds": "in s", "--threads": "all cores"},
    "demo": {"--bias-budget": "PEs", "--out": "PNG"},
    "info": {"FILE": "HDF5"},
}


@pytest.mark.parametrize("command", UNITS)
def test_each_command_help_gives_every_option_with_default_and_unit(command: str) -> None:
    done = deravirazev(command, "--help")
    assert done.returncode == 0, done.stderr
    entries = help_entries(done.stdout)
    _, parsers = cli.build_parser()
    actions = [a for a in parsers[command]._actions if a.help != "==SUPPRESS==" and a.dest != "help"]
    for action in actions:
        name = action.option_strings[0] if action.option_strings else action.metavar
        assert name in entries, name
        if action.option_strings:
            assert "default:" in entries[name], entries[name]
    for name, unit in UNITS[command].items():
        assert unit in entries[name], entries[name]
    assert "--interrupt-after" not in done.stdout


def test_dark_noise_and_info_from_an_empty_folder(tmp_path: Path) -> None:
    folder = tmp_path / "empty"
    folder.mkdir()
    run = deravirazev(
        "dark-noise", "--seconds", "0.05", "--pmts", "62", "--output", "f.h5", "--no-progress", cwd=folder
    )
    assert run.returncode == 0, run.stderr
    assert [p.name for p in folder.iterdir()] == ["f.h5"]
    stored = io.read(folder / "f.h5")
    assert stored.complete and stored.shards_written == 2 and stored.count > 0
    assert f"hits         {stored.count:,}" in run.stdout
    assert stored.attrs["command"] == "deravirazev dark-noise --seconds 0.05 --pmts 62 --output f.h5 --no-progress"
    assert set(stored.files) == {"time_spectrum", "amplitude_spectrum", "tot_pulse_shape", "adc_pulse_shape"}

    info = deravirazev("info", "f.h5", cwd=folder)
    assert info.returncode == 0, info.stderr
    lines = info.stdout.splitlines()
    assert lines[0].startswith("f.h5: deravirazev record file of MultiPMT hits")
    assert "  state        complete: 2 of 2 shards" in lines
    assert f"  hits         {stored.count:,} from {int(stored.shards['pes'].sum()):,} PEs" in lines
    assert "  modules      2 modules, channels 0 to 61, 31 channels each" in lines
    assert any(line.split()[:3] == ["time", "float64", "s"] and "transit delay" in line for line in lines)
    assert any(line.split()[:3] == ["tot_dead_time", "5e-09", "s"] for line in lines)


@pytest.fixture
def first_run(multipmt_kwargs: dict[str, Any], tmp_path: Path) -> Path:
    """A dark-noise file whose camera read files that are gone once it is written: three
    modules over three blocks."""
    data = tmp_path / "data"
    data.mkdir()
    camera = {key: value for key, value in multipmt_kwargs.items() if key != "seed"}
    for key in io.FILE_SETTINGS:
        if key in camera:
            camera[key] = shutil.copy(camera[key], data / f"{key}.txt")
    path = tmp_path / "first.h5"
    opts = dark_noise.RunOptions(
        seconds=0.01, pmts=70, rate_hz=2e4, block_seconds=0.004, seed=5, output=path, progress=False, camera=camera
    )
    assert dark_noise.run(opts).complete
    shutil.rmtree(data)
    return path


def test_a_run_repeats_from_its_file_alone(first_run: Path, tmp_path: Path) -> None:
    folder = tmp_path / "empty"
    folder.mkdir()
    again = deravirazev("dark-noise", "--repeat", str(first_run), "--output", "again.h5", "--no-progress", cwd=folder)
    assert again.returncode == 0, again.stderr
    first, second = io.read(first_run), io.read(folder / "again.h5")
    assert second.count > 0 and second.shards_written == 9
    for name, column in first.records.items():
        assert second.records[name].tobytes() == column.tobytes(), name
    for name, values in first.shards.items():
        assert second.shards[name].tobytes() == values.tobytes(), name
    assert second.settings == first.settings
    for key, stored in first.files.items():
        assert second.files[key].data.tobytes() == stored.data.tobytes()
    for key in ("seconds", "pmts", "rate_hz", "block_seconds", "seed"):
        assert second.attrs[key] == first.attrs[key], key
    assert [p.name for p in folder.iterdir()] == ["again.h5"]


def test_options_given_with_repeat_override_the_file(first_run: Path, tmp_path: Path) -> None:
    out = tmp_path / "shorter.h5"
    done = deravirazev(
        "dark-noise",
        "--repeat",
        str(first_run),
        "--seconds",
        "0.004",
        "--output",
        str(out),
        "--no-progress",
        "--data-folder",
        str(tmp_path / "files"),
    )
    assert done.returncode == 0, done.stderr
    first, shorter = io.read(first_run), io.read(out)
    assert (shorter.attrs["seconds"], shorter.attrs["seed"], shorter.attrs["pmts"]) == (0.004, 5, 70)
    # One block: the first three shards of the first run.
    end = first.shards["first_hit"][3]
    assert shorter.records["time"].tobytes() == first.records["time"][:end].tobytes()
    assert sorted(p.name for p in (tmp_path / "files").iterdir()) == sorted(f"{key}.txt" for key in first.files)


def test_info_tells_an_incomplete_file(multipmt_kwargs: dict[str, Any], tmp_path: Path) -> None:
    camera = dz.MultiPMT(**multipmt_kwargs)
    writer = io.RecordWriter(tmp_path / "cut.h5", camera, camera.settings, attrs={"shards": 4})
    writer.add_shard(camera.simulate([1e-6, 2e-6], channel=1).to_numpy())
    writer.close(complete=False)
    done = deravirazev("info", str(tmp_path / "cut.h5"))
    assert done.returncode == 0, done.stderr
    assert "INCOMPLETE: 1 of 4 shards written" in done.stdout


def test_what_cannot_be_done_is_said_without_traceback(tmp_path: Path) -> None:
    plain = tmp_path / "plain.h5"
    with h5py.File(plain, "w") as f:
        f["x"] = np.arange(3)
    cases = [
        (("info", str(tmp_path / "missing.h5")), 1, "missing.h5"),
        (("info", str(plain)), 1, "not a deravirazev record file"),
        (("dark-noise", "--repeat", str(plain), "--output", str(tmp_path / "o.h5")), 2, "--repeat:"),
        (("dark-noise", "--seconds", "0", "--output", str(tmp_path / "o.h5")), 2, "--seconds must be positive"),
        (("dark-noise", "--output", str(plain)), 2, "pass --overwrite"),
        (("dark-noise", "--data-folder", str(tmp_path), "--output", str(tmp_path / "o.h5")), 2, "goes with --repeat"),
    ]
    for args, status, message in cases:
        done = deravirazev(*args)
        assert done.returncode == status and message in done.stderr, (args, done.stderr)
        assert "Traceback" not in done.stderr
    assert not (tmp_path / "o.h5").exists()


def test_the_command_line_imports_the_extras_only_when_used(tmp_path: Path) -> None:
    """Help and parsing need NumPy alone; without Matplotlib the demo says which extra to
    install."""
    code = (
        "import sys\nfrom deravirazev import cli\ncli.build_parser()\n"
        "print(sorted(m for m in ('h5py', 'matplotlib', 'tqdm', 'distributed') if m in sys.modules))"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": BUILD}, capture_output=True, text=True
    )
    assert done.returncode == 0 and done.stdout.split() == ["[]"], done.stderr

    blocker = tmp_path / "no-matplotlib" / "matplotlib"
    blocker.mkdir(parents=True)
    (blocker / "__init__.py").write_text("raise ImportError('no Matplotlib here')\n")
    env = {"PYTHONPATH": os.pathsep.join([str(blocker.parent), BUILD])}
    done = deravirazev("demo", "--out", str(tmp_path / "figures"), **env)
    assert done.returncode == 1 and "pip install 'deravirazev[demo]'" in done.stderr, done.stderr
    assert not (tmp_path / "figures").exists()
