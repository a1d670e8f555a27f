"""The command line: help with defaults and units, a dark-noise run and `info` from an empty
folder, a run repeated from its file alone, and the messages for what cannot be done."""

from __future__ import annotations

import hashlib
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
    "dark-noise": {
        "--seconds": "in s",
        "--rate": "in Hz",
        "--block-seconds": "in s",
        "--threads": "all cores",
        "--afterpulses": "per PE",
        "--gain-spread": "fraction of the mean",
        "--background": "K40",
        "--window": "in s",
        "--slice-seconds": "in s",
    },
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
    assert not {"afterpulses", "gain_spread", "pulses"} & set(second.attrs)  # off, as in the file
    assert [p.name for p in folder.iterdir()] == ["again.h5"]


SMALL_RUN = ("dark-noise", "--seconds", "0.01", "--pmts", "70", "--rate", "2e4", "--block-seconds", "0.004")
SMALL_RUN += ("--seed", "5", "--no-progress")


def hdf5_tree(path: Path) -> dict[str, Any]:
    """Every dataset's bytes and every attribute of a file, by path."""
    tree: dict[str, Any] = {}

    def visit(name: str, item: Any) -> None:
        tree.update({f"{name}@{key}": np.asarray(value).tobytes() for key, value in item.attrs.items()})
        if isinstance(item, h5py.Dataset):
            tree[name] = item[()].tobytes()

    with h5py.File(path, "r") as f:
        visit("/", f)
        f.visititems(visit)
    return tree


def test_without_the_new_options_a_run_writes_the_file_it_always_wrote(tmp_path: Path) -> None:
    """The hits and shards of a small run as the code before afterpulses and gain spread
    wrote them (their SHA-256), its attributes, and the same file when both are given
    switched off."""
    absent, off = tmp_path / "absent.h5", tmp_path / "off.h5"
    assert deravirazev(*SMALL_RUN, "--output", str(absent)).returncode == 0
    assert deravirazev(*SMALL_RUN, "--no-afterpulses", "--gain-spread", "0", "--output", str(off)).returncode == 0
    # The dark background named, and coincidence settings without --coincidences: the same file.
    named = tmp_path / "named.h5"
    args = ("--background", "dark", "--no-coincidences", "--window", "3e-8", "--slice-seconds", "0.5")
    assert deravirazev(*SMALL_RUN, *args, "--output", str(named)).returncode == 0
    digest = hashlib.sha256()
    with h5py.File(absent, "r") as f:
        for group in ("hits", "shards"):
            for name in sorted(f[group]):
                digest.update(f"{group}/{name}".encode() + f[group][name][:].tobytes())
        assert sorted(f.attrs) == sorted(
            "block_seconds blocks camera command complete format format_version hits library_version pes pmts "
            "pmts_per_module program rate_hz seconds seed seeding shard_layout shards shards_written".split()
        )
        assert f.attrs["seeding"].endswith("which is added to the hit times")
    assert digest.hexdigest() == "03bb6e6922fe3c3300598f1c4cd8ca9f987f3acbf36d799a21b034c04661eeb5"
    first = hdf5_tree(absent)
    for other in (hdf5_tree(off), hdf5_tree(named)):
        assert other.keys() == first.keys()
        assert [key for key in first if first[key] != other[key]] == ["/@command"]


def test_a_run_with_afterpulses_and_gain_spread_repeats_from_its_file(tmp_path: Path) -> None:
    first, again = tmp_path / "first.h5", tmp_path / "again.h5"
    done = deravirazev(*SMALL_RUN, "--afterpulses", "--gain-spread", "0.2", "--output", str(first))
    assert done.returncode == 0, done.stderr
    assert re.search(r"afterpulses  [\d,]+ \(with late pulses and prepulses\)", done.stdout), done.stdout
    done = deravirazev("dark-noise", "--repeat", str(first), "--output", str(again), "--no-progress")
    assert done.returncode == 0, done.stderr
    before, after = hdf5_tree(first), hdf5_tree(again)
    # The stored files are those --repeat wrote out: other paths.
    changed = [key for key in before if before[key] != after[key] and not key.endswith(("@path", "@sha256"))]
    assert after.keys() == before.keys() and changed == ["/@command"]
    stored = io.read(again, records=False)
    assert stored.attrs["afterpulses"] is True and stored.attrs["gain_spread"] == 0.2
    assert stored.attrs["pulses"] == stored.shards["pulses"].sum() > 0

    info = deravirazev("info", str(again))
    assert info.returncode == 0, info.stderr
    pulses = f"{stored.attrs['pes']:,} PEs and {stored.attrs['pulses']:,} afterpulses"
    assert f"  hits         {stored.count:,} from {pulses}" in info.stdout.splitlines()
    parameters = next(line for line in info.stdout.splitlines() if line.startswith("  parameters"))
    assert "afterpulses=True" in parameters.split() and "gain_spread=0.2" in parameters.split()
    assert "spawn_key=(k, 1, i, part)" in info.stdout and "channel_spread" in info.stdout

    # Options given with --repeat override the file's: off again is the plain run.
    plain = tmp_path / "plain.h5"
    done = deravirazev(
        "dark-noise", "--repeat", str(first), "--no-afterpulses", "--gain-spread", "0", "--output", str(plain)
    )
    assert done.returncode == 0, done.stderr
    assert not {"afterpulses", "gain_spread", "pulses"} & set(io.read(plain, records=False).attrs)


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
        *(
            (("dark-noise", "--gain-spread", sigma, "--output", str(tmp_path / "o.h5")), 2, "--gain-spread must be")
            for sigma in ("-0.1", "nan", "inf")
        ),
        *(
            (("dark-noise", option, value, "--background", "k40", "--output", str(tmp_path / "o.h5")), 2, message)
            for option, message in (("--window", "--window must be"), ("--slice-seconds", "--slice-seconds must be"))
            for value in ("0", "-1e-9", "nan", "inf")
        ),
        (("dark-noise", "--background", "cosmic", "--output", str(tmp_path / "o.h5")), 2, "invalid choice"),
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
