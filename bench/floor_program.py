"""The floor program (bench/floor.cpp, deravirazev_floor in a build folder): its inputs, and
a running program that answers timing requests.

The program reads a configuration file (`camera`, `mode` and the camera's keywords, one
`key value` a line) and a file of calls (little-endian: the number of calls, then per call
its channel, its number of PE times and the times as float64; then the external trigger
times and the readout window). It prints the draws it counted as one JSON line, then
replays them for every request line ("all", "piecewise" or "normal") and prints the
seconds they took.
"""

from __future__ import annotations

import json
import os
import struct
import subprocess
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

FloatArray = npt.NDArray[np.float64]


def write_inputs(
    folder: Path,
    name: str,
    camera: str,
    mode: str,
    config: Mapping[str, Any],
    calls: Iterable[tuple[int, npt.ArrayLike]],
    trigger_times: npt.ArrayLike = (),
    readout_window: float = 0.0,
) -> tuple[Path, Path]:
    """Writes NAME.cfg and NAME.calls into `folder` and returns their paths. `camera` is
    "flashcam" or "multipmt", `mode` how the module is called ("simulate", "pe_list" or
    "external"), `config` the camera's keywords (the trigger kernel is left out: the
    trigger draws nothing), `calls` the (channel, PE times) pairs in call order."""
    folder.mkdir(parents=True, exist_ok=True)
    config_path = folder / f"{name}.cfg"
    lines = [f"camera {camera}", f"mode {mode}"]
    for key, value in config.items():
        if key != "trigger_kernel":
            # Floats in their shortest exact form, so that the program rebuilds the very camera.
            lines.append(f"{key} {float(value)!r}" if isinstance(value, float) else f"{key} {value}")
    config_path.write_text("\n".join(lines) + "\n")
    calls_list = list(calls)
    calls_path = folder / f"{name}.calls"
    with calls_path.open("wb") as out:
        out.write(struct.pack("<Q", len(calls_list)))
        for channel, times in calls_list:
            data = np.ascontiguousarray(times, dtype="<f8")
            out.write(struct.pack("<qQ", channel, len(data)))
            out.write(data.tobytes())
        triggers = np.ascontiguousarray(trigger_times, dtype="<f8")
        out.write(struct.pack("<Q", len(triggers)))
        out.write(triggers.tobytes())
        out.write(struct.pack("<d", readout_window))
    return config_path, calls_path


class Floor:
    """The floor program on one pair of inputs, kept running to answer timing requests.
    `counts` holds the draws it counted."""

    def __init__(self, program: Path, config: Path, calls: Path) -> None:
        self.process = subprocess.Popen(
            [str(program), str(config), str(calls)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )
        # On the caller's CPUs: the two take turns, and neither migrates between caches.
        os.sched_setaffinity(self.process.pid, os.sched_getaffinity(0))
        assert self.process.stdout is not None
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"{program} failed (exit status {self.process.wait()})")
        self.counts: dict[str, int] = {key: int(value) for key, value in json.loads(line).items()}

    def time(self, part: str = "all") -> float:
        """Seconds that one replay of the counted draws takes (`part`: "all", "piecewise"
        or "normal" with the standard library's engine and distributions, "project" all of
        them with the project's)."""
        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(part + "\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        self.process.wait()

    def __enter__(self) -> Floor:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
