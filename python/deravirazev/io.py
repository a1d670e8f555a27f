"""Record files: the hits of a MultiPMT run or the records of a FlashCam run in one HDF5
file that holds everything needed to repeat the run.

A file is written shard by shard (`RecordWriter`) and read back with `read(path)`. Besides
the records it holds the library version, the camera settings with the contents of every
spectrum and pulse-shape file, the seeds and the shard layout, the unit and meaning of
every column, the channel-to-module map where there are modules, and whether the run
completed. `camera_settings(path, folder)` writes the stored files into a folder and
returns the camera's keyword arguments, so a later run needs the file alone.

Layout (MultiPMT: group `hits`, one entry per hit; FlashCam: group `records`):

- `/hits/time`, `/hits/channel`, `/hits/time_over_threshold`, `/hits/adc_sample` (float64,
  int32, float64, uint16), or `/records/channel`, `trigger_time_s`, `trigger_time_ticks`,
  `baseline`, `intsum`, `waveform` (a 2-D uint16 dataset, one row per record), each with
  the attributes `unit` and `meaning`;
- `/shards/first_hit` (`first_record`): the records of shard k are entries first[k] to
  first[k + 1]; further per-shard datasets (PEs, seeds, layout) given by the writer's
  caller, with `unit` and `meaning`;
- `/settings`: the camera's numeric settings as attributes (`units`: their units as JSON),
  and `/settings/files/<keyword>`: each spectrum and pulse shape as an (n, 2) float64
  dataset with its original `path`, the `sha256` of that file and the meaning of its
  columns;
- `/modules/channel`, `/modules/module` where the channels form modules;
- the file's attributes: `format`, `format_version`, `library_version`, `camera`,
  `complete`, `shards_written`, the record count (`hits` or `records`), and the run's own
  parameters.

A file is written in HDF5's single-writer mode once its first shard ends: a process killed
at any moment leaves a file whose committed shards (`/committed_shards`, removed at close)
are intact. Such an unclean file cannot be opened normally; `read` and `describe` open it
as a single-writer reader and present the committed shards (`RecordFile.unclean`), and
`RecordWriter.resume` continues it.

h5py is imported when a file is opened: `import deravirazev.io` needs NumPy alone.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import math
import os
import re
import shutil
import time
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from . import spectra
from ._core import __version__

RecordArray = npt.NDArray[np.void]

FORMAT = "deravirazev records"
FORMAT_VERSION = 1
CAMERAS = ("MultiPMT", "FlashCam")
# Records per HDF5 chunk: whole chunks are written as they fill, so nothing is compressed
# twice. A chunk is stored whole even when the run ends in it, so the default follows the
# first records appended, between these bounds.
CHUNK_RECORDS = 1 << 18
MIN_CHUNK_RECORDS = 1 << 10
# A chunk of the widest column stays below this (FlashCam waveforms).
CHUNK_BYTES = 4 << 20
# Shards ended are committed (kept by a kill) at most this often: a commit writes the
# partial chunk of every column, which the next one rewrites.
COMMIT_SECONDS = 2.0
# The number of shards a killed file keeps, updated after their data are flushed.
MARKER = "committed_shards"


@dataclass(frozen=True)
class Column:
    """A column of the records: dtype, whether it is compressed, unit and meaning."""

    dtype: str
    compressed: bool
    unit: str
    meaning: str


# Times are float64 with nearly random low mantissa bits: deflate saves 6 % of them (29 %
# after shuffling) for 100 to 220 ns of CPU per hit, so they stay uncompressed. Channels
# come in long runs (200 times smaller), the ToT takes a few hundred distinct values (5
# times) and the ADC samples about a hundred (1.9 times), for a few ns to 50 ns per hit
# with deflate level 1, which any HDF5 reads.
TRANSIT = "includes the PMT transit delay (the delays of the time spectrum)"
MULTIPMT_COLUMNS = {
    "time": Column("<f8", False, "s", f"start of the time over threshold, on the TDC grid; {TRANSIT}"),
    "channel": Column("<i4", True, "1", "channel (PMT number) the PEs were given with"),
    "time_over_threshold": Column("<f8", True, "s", "end minus start of the time over threshold, both on the TDC grid"),
    "adc_sample": Column(
        "<u2", True, "LSB", "ADC sample at time + sample_delay; 0 where the ADC stored no sample (a marker)"
    ),
}
FLASHCAM_COLUMNS = {
    "channel": Column("<i4", True, "1", "channel (pixel number) the PEs were given with"),
    "trigger_time_s": Column("<u4", True, "s", f"whole seconds of the readout window start; {TRANSIT}"),
    "trigger_time_ticks": Column(
        "<u4", False, "4 ns", "rest of the window start after the whole seconds, in ticks of 4 ns (below 250,000,000)"
    ),
    "baseline": Column("<f4", True, "LSB", "the ADC offset"),
    "intsum": Column("<f4", False, "LSB", "sum of (sample - baseline) over the window"),
    "waveform": Column("<u2", True, "LSB", "ADC samples of the window, one per adc_step from its start (one row each)"),
}

# Units of the settings, shown by `deravirazev info` and stored with them.
SETTING_UNITS = {
    "pmt_time_step": "s",
    "adc_step": "s",
    "tot_step": "s",
    "jitter": "PMT time steps",
    "adc_jitter": "PMT time steps",
    "gain": "LSB per amplitude unit",
    "adc_gain": "LSB per amplitude unit",
    "offset": "LSB",
    "adc_offset": "LSB",
    "preamp_clip": "LSB",
    "noise": "LSB",
    "adc_noise": "LSB",
    "clip": "LSB",
    "adc_clip": "LSB",
    "waveform_samples": "ADC samples",
    "retrigger_offset": "ADC samples",
    "trigger_kernel": "per ADC sample",
    "adc_threshold": "LSB",
    "trigger_norm": "1",
    "trigger_offset": "ADC steps",
    "tot_threshold": "amplitude units",
    "tot_dead_time": "s",
    "tot_noise": "amplitude units",
    "tot_jitter": "s",
    "sample_delay": "s",
    "seed": "1",
    "early_handling": "",
}
# The keywords that name files, and what their two columns hold.
FILE_SETTINGS = {
    "time_spectrum": "x: PMT delay (s); y: relative density",
    "amplitude_spectrum": "x: PE amplitude (amplitude units, normalised); y: relative density",
    "pulse_shape": "x: time (s), spaced by pmt_time_step; y: response per amplitude unit",
    "adc_pulse_shape": "x: time (s), spaced by pmt_time_step; y: response per amplitude unit",
    "tot_pulse_shape": "x: time (s), spaced by tot_step; y: response per amplitude unit",
}


# --- writing ------------------------------------------------------------------------------------


@dataclass(frozen=True)
class ShardField:
    """A per-shard value that the writer's caller gives with every shard."""

    dtype: str
    unit: str
    meaning: str


def _h5py() -> Any:
    try:
        import h5py  # type: ignore[import-untyped]  # no stubs
    except ImportError as exc:
        raise ImportError(
            "deravirazev.io needs h5py to read and write record files: pip install 'deravirazev[hdf5]'"
        ) from exc
    return h5py


def _camera_name(camera: object) -> str:
    name = camera if isinstance(camera, str) else type(camera).__name__
    if name not in CAMERAS:
        raise ValueError(f"camera must be one of {', '.join(CAMERAS)}, not {name!r}")
    return name


def _attribute(value: object) -> object:
    """A value as an HDF5 attribute: numbers, bools and text as they are, a path as text, an
    enum member by its name, a sequence as an array."""
    if isinstance(value, (bool, int, float, str, np.generic)):
        return value
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, (list, tuple, np.ndarray)):
        return np.asarray(value)
    name = getattr(value, "name", None)
    if isinstance(name, str):
        return name
    raise TypeError(f"cannot store a value of type {type(value).__name__}")


def _write_settings(group: Any, settings: Mapping[str, Any]) -> None:
    files = group.create_group("files", track_order=True)
    units = {}
    for key, value in settings.items():
        if key in FILE_SETTINGS:
            path = Path(value)
            raw = path.read_bytes()
            data = np.column_stack(spectra.read(path))
            if len(data) < 2:
                raise ValueError(f"{key}: {path} holds fewer than two data points")
            dataset = files.create_dataset(key, data=data, track_times=False)
            dataset.attrs.update(path=str(value), sha256=hashlib.sha256(raw).hexdigest(), columns=FILE_SETTINGS[key])
        else:
            group.attrs[key] = _attribute(value)
            units[key] = SETTING_UNITS.get(key, "")
    group.attrs["units"] = json.dumps(units)


class WriteError(OSError):
    """Writing a record file failed (a full disk, say): the message names the file and the
    free space of its filesystem. The file keeps the shards committed before; the writer
    can only be abandoned (HDF5 cannot close such a file cleanly: a command-line program
    should leave with os._exit after reporting it)."""


def _write_error(path: Path, exc: BaseException) -> WriteError:
    try:
        free = f"{shutil.disk_usage(path.resolve().parent).free / 2**30:,.2f} GB free"
    except OSError:
        free = "free space unknown"
    reason = " ".join(str(exc).split())
    found = re.search(r"error message = '([^']*)'", reason)
    if found:
        reason = found.group(1)
    return WriteError(f"cannot write {path}: {reason} ({free} on its filesystem)")


class RecordWriter:
    """Streams records into a new file, shard by shard, in whole chunks.

    `append(records)` adds `to_numpy()` records of the current shard (any number of times),
    `end_shard(**values)` closes the shard with its per-shard values (the names of
    `shard_fields`). `close(complete)` writes the shard index and the completion flag; it is
    safe to call from a `finally` after an interrupt, and the file then holds the shards
    ended so far with `complete` false.

    From the end of the first shard on the file is in HDF5's single-writer mode, and the
    shards ended are committed every `commit_seconds` (at the end of a shard; 0: every
    shard): a process killed at any moment leaves a file that `read` opens with the shards
    committed, and that `RecordWriter.resume` continues. No dataset can be made from then
    on: make those of `create_dataset` before the first `end_shard`. A failed write raises
    `WriteError`.

    `settings` are the camera's keyword arguments (`camera.settings`, with or without the
    seed): the files they name are read and stored. `attrs` are the run's own parameters,
    `modules` a pair of arrays (channel, module) where the channels form modules.
    `chunk_records`: records per HDF5 chunk (default: the power of two at or above the
    number of records first appended, 1024 to 262,144).
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        camera: object,
        settings: Mapping[str, Any],
        *,
        attrs: Mapping[str, Any] | None = None,
        shard_fields: Mapping[str, ShardField] | None = None,
        modules: tuple[npt.ArrayLike, npt.ArrayLike] | None = None,
        chunk_records: int | None = None,
        overwrite: bool = False,
        commit_seconds: float = COMMIT_SECONDS,
    ) -> None:
        self._open(Path(path), _camera_name(camera), shard_fields, chunk_records, overwrite, commit_seconds)
        try:
            self.file.attrs.update(
                format=FORMAT,
                format_version=FORMAT_VERSION,
                library_version=__version__,
                camera=self.camera,
                complete=False,
                shards_written=0,
            )
            self.file.attrs[self.group_name] = 0
            self.file.attrs.update({key: _attribute(value) for key, value in (attrs or {}).items()})
            _write_settings(self.file.create_group("settings", track_order=True), settings)
            if modules is not None:
                self._write_modules(*modules)
            self.group = self.file.create_group(self.group_name, track_order=True)
        except BaseException:
            self.file.close()
            self.path.unlink(missing_ok=True)
            raise

    def _open(
        self,
        path: Path,
        camera: str,
        shard_fields: Mapping[str, ShardField] | None,
        chunk_records: int | None,
        overwrite: bool,
        commit_seconds: float,
    ) -> None:
        h5py = _h5py()
        self.camera = camera
        self.columns = MULTIPMT_COLUMNS if self.camera == "MultiPMT" else FLASHCAM_COLUMNS
        self.group_name = "hits" if self.camera == "MultiPMT" else "records"
        self.shard_fields = dict(shard_fields or {})
        self.chunk = CHUNK_RECORDS if chunk_records is None else max(1, chunk_records)
        self.auto_chunk = chunk_records is None
        self.commit_seconds = commit_seconds
        self.path = Path(path)
        # The file that this one replaces once it holds the kept shards (resume).
        self.replaces: Path | None = None
        self.file = h5py.File(self.path, "w" if overwrite else "x", track_order=True, libver="latest")
        # Datasets are made with the first records: a FlashCam waveform's length is known then.
        self.datasets: dict[str, Any] = {}
        self.buffers: dict[str, npt.NDArray[Any]] = {}
        self.filled = 0  # records in the buffers
        self.stored = 0  # records in the datasets
        self.first = [0]
        self.values: dict[str, list[Any]] = {name: [] for name in self.shard_fields}
        self.closed = False
        self.failed = False
        self.swmr = False
        self.committed = 0  # shards
        self.committed_at = -math.inf
        self.kept = 0  # shards copied from the file resumed

    @classmethod
    def resume(
        cls,
        path: str | os.PathLike[str],
        *,
        settings: Mapping[str, Any] | None = None,
        attrs: Mapping[str, Any] | None = None,
        commit_seconds: float = COMMIT_SECONDS,
    ) -> RecordWriter:
        """A writer that continues the incomplete file `path` (killed, interrupted or failed).

        It writes a new file beside `path` with the metadata of `path` (its attributes,
        settings and modules) and the same chunking; the caller makes its own datasets again
        (`create_dataset`: those of `path` are not copied, they may hold contributions of
        shards that were lost), then calls `copy_kept`, which copies the committed shards,
        commits them and puts the new file in the place of `path`. `path` is thus the most
        complete valid file at every moment, and a resume can itself be killed and resumed.
        Further shards are added as to a new writer; `kept` says how many were copied.

        Parameters
        ----------
        path
            A record file whose attribute `complete` is false, or that a killed process left.
        settings, attrs
            Where given, the camera settings and run parameters that the continuation uses:
            they must equal what `path` holds (the named files by their contents).
        commit_seconds
            As for a new writer.

        Raises
        ------
        ValueError
            If `path` is complete, not a record file, or holds other settings or parameters
            (the message names them).
        OSError
            If `path` cannot be opened at all (killed before its first shard ended).
        """
        source = Path(path)
        with _open_any(source) as (f, _):
            stored = _header(f, source)
            if stored.get("complete"):
                raise ValueError(f"{source} is complete: there is nothing to resume")
            camera = str(stored["camera"])
            differs = _differences(f, settings, attrs)
            if differs:
                raise ValueError(f"{source} was written with other settings: {'; '.join(differs)}")
            group = f["hits" if camera == "MultiPMT" else "records"]
            chunks = [group[name].chunks for name in group]
            first_name = f"first_{group.name[1:-1]}"
            fields = (
                {
                    name: ShardField(
                        dataset.dtype.str, str(_python(dataset.attrs["unit"])), str(_python(dataset.attrs["meaning"]))
                    )
                    for name, dataset in f["shards"].items()
                    if name != first_name
                }
                if "shards" in f
                else {}
            )
            temp = source.with_name(f".{source.name}.resume")
            writer = cls.__new__(cls)
            writer._open(temp, camera, fields, chunks[0][0] if chunks else None, True, commit_seconds)
            try:
                for key, value in f.attrs.items():
                    writer.file.attrs[key] = value
                writer.file.attrs.update(complete=False, shards_written=0)
                writer.file.attrs[writer.group_name] = 0
                for name in ("settings", "modules"):
                    if name in f:
                        _copy(f[name], writer.file, name)
                writer.group = writer.file.create_group(writer.group_name, track_order=True)
            except BaseException:
                writer.file.close()
                temp.unlink(missing_ok=True)
                raise
        writer.replaces = source
        return writer

    def copy_kept(self, on_shard: Callable[[int, RecordArray, dict[str, Any]], None] | None = None) -> int:
        """Copies the committed shards of the file resumed, commits them and puts this file in
        its place; returns their number. `on_shard(k, records, values)` sees each shard
        copied (to refill the caller's datasets)."""
        if self.replaces is None:
            raise ValueError("copy_kept continues a file: make the writer with RecordWriter.resume")
        with _open_any(self.replaces) as (f, unclean):
            group = f[self.group_name]
            n, first, values = _committed(f, self.group_name, unclean)
            names = [name for name in self.columns if name in group]
            dtype = np.dtype([(name, group[name].dtype, group[name].shape[1:]) for name in names])
            for k in range(n):
                records: RecordArray = np.empty(
                    int(first[k + 1] - first[k]), dtype=dtype if names else self._empty_dtype()
                )
                for name in names:
                    records[name] = group[name][first[k] : first[k + 1]]
                shard = {name: column[k] for name, column in values.items()}
                self.append(records)
                self._end_shard(shard)
                if on_shard is not None:
                    on_shard(k, records, shard)
        self.kept = n
        self.commit()
        os.replace(self.path, self.replaces)
        self.path, self.replaces = self.replaces, None
        return n

    def create_dataset(self, name: str, *, unit: str, meaning: str, **options: Any) -> Any:
        """A dataset of the caller's beside the records (tables reduced from them, say), made
        now with h5py's `options` (shape, dtype, data, chunks), compressed, with `unit` and
        `meaning`. The h5py dataset is returned; it may be written until close. Datasets are
        made before the first shard ends (the file is then in single-writer mode)."""
        if self.closed:
            raise ValueError("the writer is closed")
        if self.swmr:
            raise ValueError("datasets are made before the first shard ends")
        dataset = self.file.create_dataset(name, track_times=False, compression="gzip", compression_opts=1, **options)
        dataset.attrs.update(unit=unit, meaning=meaning)
        return dataset

    def _write_modules(self, channels: npt.ArrayLike, modules: npt.ArrayLike) -> None:
        ch = np.asarray(channels, dtype=np.int32)
        mod = np.asarray(modules, dtype=np.int32)
        if ch.shape != mod.shape or ch.ndim != 1:
            raise ValueError("modules: channels and modules must be 1-D arrays of the same length")
        group = self.file.create_group("modules", track_order=True)
        group.attrs["meaning"] = "the module of every channel: channel[i] belongs to module[i]"
        group.create_dataset("channel", data=ch, track_times=False, compression="gzip", compression_opts=1)
        group.create_dataset("module", data=mod, track_times=False, compression="gzip", compression_opts=1)

    def _create(self, records: RecordArray) -> None:
        names = records.dtype.names or ()
        if set(names) != set(self.columns):
            raise ValueError(f"{self.camera} records need the fields {', '.join(self.columns)}, not {names}")
        if self.auto_chunk:
            self.chunk = min(CHUNK_RECORDS, max(MIN_CHUNK_RECORDS, 1 << max(len(records) - 1, 0).bit_length()))
        row_bytes = max(records.dtype[name].itemsize for name in self.columns)
        self.chunk = max(1, min(self.chunk, CHUNK_BYTES // row_bytes))
        for name, column in self.columns.items():
            shape = records.dtype[name].shape
            filters: dict[str, Any] = {"compression": "gzip", "compression_opts": 1} if column.compressed else {}
            dataset = self.group.create_dataset(
                name,
                shape=(0, *shape),
                maxshape=(None, *shape),
                dtype=column.dtype,
                chunks=(self.chunk, *shape),
                track_times=False,
                **filters,
            )
            dataset.attrs.update(unit=column.unit, meaning=column.meaning)
            self.datasets[name] = dataset
            self.buffers[name] = np.empty((self.chunk, *shape), dtype=column.dtype)

    @contextlib.contextmanager
    def _writing(self) -> Iterator[None]:
        """Turns a failed write into a WriteError, after which the file is left alone."""
        if self.failed:
            raise WriteError(f"{self.path}: an earlier write failed")
        try:
            yield
        except (OSError, RuntimeError) as exc:
            if isinstance(exc, WriteError):
                raise
            self.failed = True
            if self.replaces is not None:
                self.path.unlink(missing_ok=True)  # the file resumed stays as it is
            raise _write_error(self.path, exc) from exc

    def append(self, records: RecordArray) -> None:
        """Adds records of the current shard."""
        if self.closed:
            raise ValueError("the writer is closed")
        if not len(records):
            return
        with self._writing():
            if not self.datasets:
                self._create(records)
            start = 0
            while start < len(records):
                take = min(self.chunk - self.filled, len(records) - start)
                for name, buffer in self.buffers.items():
                    buffer[self.filled : self.filled + take] = records[name][start : start + take]
                self.filled += take
                start += take
                if self.filled == self.chunk:
                    self._flush()

    def end_shard(self, **values: Any) -> None:
        """Ends the current shard, with its per-shard values; commits the shards ended when
        the last commit is `commit_seconds` old."""
        self._end_shard(values)
        if self.replaces is None and time.monotonic() - self.committed_at >= self.commit_seconds:
            self.commit()

    def _end_shard(self, values: Mapping[str, Any]) -> None:
        if set(values) != set(self.shard_fields):
            raise ValueError(f"a shard needs the values {sorted(self.shard_fields)}, not {sorted(values)}")
        for name, value in values.items():
            self.values[name].append(value)
        self.first.append(self.stored + self.filled)

    def add_shard(self, records: RecordArray, **values: Any) -> None:
        self.append(records)
        self.end_shard(**values)

    def _flush(self) -> None:
        # Repeatable: an interrupted flush is simply done again.
        if not self.filled:
            return
        end = self.stored + self.filled
        for name, dataset in self.datasets.items():
            dataset.resize(end, axis=0)
            dataset[self.stored : end] = self.buffers[name][: self.filled]
        self.stored, self.filled = end, 0

    def _start_swmr(self) -> bool:
        """Makes the shard index and the marker and enters single-writer mode: no dataset
        can be made after it. False while the records' shape is unknown (no FlashCam record
        yet)."""
        if not self.datasets:
            if self.camera != "MultiPMT":
                return False
            self._create(np.zeros(0, dtype=self._empty_dtype()))
        self._make_shards(self.file)
        self.file.create_dataset(MARKER, data=np.zeros(1, dtype=np.int64), track_times=False)
        self.file.swmr_mode = True
        self.swmr = True
        return True

    def _make_shards(self, f: Any) -> None:
        """The shard index and values, empty: they grow as shards are committed."""
        shards = f.create_group("shards", track_order=True)
        shards.attrs["meaning"] = f"the {self.group_name} of shard k are entries first[k] to first[k + 1]"
        first = shards.create_dataset(
            self._first_name, shape=(1,), maxshape=(None,), chunks=(1024,), dtype="<i8", track_times=False
        )
        first.attrs.update(unit="1", meaning=f"index of the shard's first entry in /{self.group_name}; one more")
        for name, kind in self.shard_fields.items():
            dataset = shards.create_dataset(
                name, shape=(0,), maxshape=(None,), chunks=(1024,), dtype=kind.dtype, track_times=False
            )
            dataset.attrs.update(unit=kind.unit, meaning=kind.meaning)

    @property
    def _first_name(self) -> str:
        return f"first_{self.group_name[:-1]}"

    def _write_shards(self, f: Any, n: int) -> None:
        """The shard index and values of the first n shards ended, from the last committed."""
        shards = f["shards"]
        low = min(self.committed, n)
        for name, values in [(self._first_name, self.first), *self.values.items()]:
            dataset = shards[name]
            size = n + 1 if name == self._first_name else n
            dtype = dataset.dtype
            dataset.resize(size, axis=0)
            if size > low:
                dataset[low:size] = np.asarray(values[low:size], dtype=dtype)

    def commit(self) -> None:
        """Makes the shards ended so far survive a kill: their records and shard values are
        flushed, then the marker that says how many there are."""
        if self.closed:
            raise ValueError("the writer is closed")
        with self._writing():
            if not self.swmr and not self._start_swmr():
                return
            n = self.shards_written
            end = self.first[-1]
            # The partial chunk, rewritten when it fills.
            for name, dataset in self.datasets.items():
                if dataset.shape[0] < end:
                    dataset.resize(end, axis=0)
                    dataset[self.stored : end] = self.buffers[name][: end - self.stored]
            self._write_shards(self.file, n)
            self.file.flush()
            self.file[MARKER][0] = n
            self.file.flush()
        self.committed = n
        self.committed_at = time.monotonic()

    @property
    def shards_written(self) -> int:
        return len(self.first) - 1

    @property
    def records(self) -> int:
        return self.stored + self.filled

    def close(self, complete: bool, attrs: Mapping[str, Any] | None = None) -> None:
        """Writes the last chunk, the shard index and `attrs` (totals of the run) and closes
        the file. Records appended after the last end_shard are left out: the file holds
        whole shards. After a failed write it does nothing (the file keeps its committed
        shards)."""
        if self.closed:
            return
        self.closed = True
        if self.failed:
            return
        with self._writing():
            if self.replaces is not None:
                # Resumed but never committed: the file resumed stays.
                self.file.close()
                self.path.unlink(missing_ok=True)
                return
            try:
                if not self.datasets:
                    self._create(np.zeros(0, dtype=self._empty_dtype()))
                self._flush()
            finally:
                self.file.close()
            h5py = _h5py()
            with h5py.File(self.path, "r+", libver="latest") as f:
                end = self.first[-1]
                group = f[self.group_name]
                for name in self.columns:
                    if group[name].shape[0] != end:
                        group[name].resize(end, axis=0)
                self.stored = end
                if "shards" not in f:
                    self._make_shards(f)
                self._write_shards(f, self.shards_written)
                if MARKER in f:
                    del f[MARKER]
                f.attrs.update({key: _attribute(value) for key, value in (attrs or {}).items()})
                f.attrs.update(shards_written=self.shards_written, complete=bool(complete))
                f.attrs[self.group_name] = end

    def _empty_dtype(self) -> np.dtype[np.void]:
        # No records at all: a FlashCam waveform of length 0.
        return np.dtype([(name, column.dtype) for name, column in self.columns.items()])

    def __enter__(self) -> RecordWriter:
        return self

    def __exit__(self, kind: object, *_: object) -> None:
        self.close(complete=kind is None)


def _copy(source: Any, parent: Any, name: str) -> None:
    """A group of settings or modules, as the writer made it."""
    group = parent.create_group(name, track_order=True)
    for key, value in source.attrs.items():
        group.attrs[key] = value
    for key, item in source.items():
        if hasattr(item, "dtype"):
            filters = {"compression": item.compression, "compression_opts": item.compression_opts}
            dataset = group.create_dataset(
                key, data=item[()], chunks=item.chunks, track_times=False, **(filters if item.compression else {})
            )
            for attr, value in item.attrs.items():
                dataset.attrs[attr] = value
        else:
            _copy(item, group, key)


def _differences(f: Any, settings: Mapping[str, Any] | None, attrs: Mapping[str, Any] | None) -> list[str]:
    """What differs between the given settings and parameters and those of file f."""
    found = []
    for key, value in (attrs or {}).items():
        stored = _python(f.attrs.get(key))
        if key not in f.attrs or not np.array_equal(np.asarray(_python(_attribute(value))), np.asarray(stored)):
            found.append(f"{key} {_python(_attribute(value))!r} (the file: {stored!r})")
    if settings is not None:
        group = f["settings"]
        for key, value in settings.items():
            if key == "seed" and "seed" not in group.attrs:
                continue
            if key in FILE_SETTINGS:
                same = key in group["files"] and np.array_equal(
                    np.column_stack(spectra.read(Path(value))), group["files"][key][()]
                )
                if not same:
                    found.append(f"{key} {value} (not the contents stored in the file)")
            elif key not in group.attrs or not np.array_equal(
                np.asarray(_python(_attribute(value))), np.asarray(_python(group.attrs[key]))
            ):
                found.append(f"{key} {_python(_attribute(value))!r} (the file: {_python(group.attrs.get(key))!r})")
    return found


# --- reading ------------------------------------------------------------------------------------


@dataclass
class StoredFile:
    """A spectrum or pulse-shape file as stored: its pairs, its original path and hash."""

    data: npt.NDArray[np.float64]
    path: str
    sha256: str
    columns: str


@dataclass
class RecordFile:
    """What a record file holds. `records` maps each column to its array (those read; empty
    where not read), `count` is the number of records in the file."""

    path: Path
    camera: str
    library_version: str
    complete: bool
    shards_written: int
    count: int
    records: dict[str, npt.NDArray[Any]]
    units: dict[str, str]
    meanings: dict[str, str]
    shards: dict[str, npt.NDArray[Any]]
    settings: dict[str, Any]
    setting_units: dict[str, str]
    files: dict[str, StoredFile]
    modules: dict[str, npt.NDArray[np.int32]] | None
    attrs: dict[str, Any] = field(default_factory=dict)
    # The datasets of /coincidences where the run wrote them (dark-noise with coincidences);
    # None in an unclean file, whose tables may hold shards that were lost.
    coincidences: dict[str, npt.NDArray[Any]] | None = None
    # Left by a killed writer (or one still writing): the records, shards and counts are
    # those committed, and the totals of the run are missing.
    unclean: bool = False

    @property
    def group(self) -> str:
        return "hits" if self.camera == "MultiPMT" else "records"

    def table(self) -> RecordArray:
        """The records as one structured array, as the camera's to_numpy() gives them."""
        known = MULTIPMT_COLUMNS if self.camera == "MultiPMT" else FLASHCAM_COLUMNS
        names = [name for name in known if name in self.records]
        dtype = np.dtype([(name, self.records[name].dtype, self.records[name].shape[1:]) for name in names])
        out = np.empty(len(self.records[names[0]]), dtype=dtype)
        for name in names:
            out[name] = self.records[name]
        return out

    def camera_settings(self, folder: str | os.PathLike[str]) -> dict[str, Any]:
        """The camera's keyword arguments, with the stored files written into `folder` (made
        if missing) as <keyword>.txt: `MultiPMT(**settings)` (with a seed where the file has
        none) builds a camera that draws the same records."""
        out = Path(folder)
        out.mkdir(parents=True, exist_ok=True)
        settings: dict[str, Any] = {}
        for key, value in self.settings.items():
            if key == "early_handling":
                from . import _core

                settings[key] = getattr(_core.EarlyHandling, str(value))
            else:
                settings[key] = value
        for key, stored in self.files.items():
            path = out / f"{key}.txt"
            spectra.write(path, stored.data[:, 0], stored.data[:, 1])
            settings[key] = path
        return settings


def _python(value: Any) -> Any:
    """An attribute as a plain Python value."""
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


@contextlib.contextmanager
def _open_any(path: Path) -> Iterator[tuple[Any, bool]]:
    """The file for reading, and whether it is unclean: a killed writer left it in
    single-writer mode, so it is opened as a single-writer reader."""
    h5py = _h5py()
    try:
        f = h5py.File(path, "r")
        unclean = False
    except OSError as exc:
        # Left open for write, or shorter than its superblock says after a failed write: a
        # single-writer reader opens it where the writer was in that mode (another file
        # would keep the reader retrying its reads for minutes).
        if not _swmr_written(path):
            raise
        try:
            f = h5py.File(path, "r", swmr=True)
        except OSError:
            raise exc from None
        unclean = True
    with f:
        yield f, unclean or MARKER in f


def _swmr_written(path: Path) -> bool:
    """Whether the superblock (version 3) says a single-writer process has the file open:
    the bit of its file consistency flags that only such a writer sets."""
    try:
        with path.open("rb") as raw:
            head = raw.read(12)
    except OSError:
        return False
    return len(head) == 12 and head[:8] == b"\x89HDF\r\n\x1a\n" and head[8] >= 3 and bool(head[11] & 0x04)


def _header(f: Any, path: Path) -> dict[str, Any]:
    attrs = {key: _python(value) for key, value in f.attrs.items()}
    if attrs.get("format") != FORMAT:
        raise ValueError(f"{path} is not a deravirazev record file (no attribute format={FORMAT!r})")
    if int(attrs.get("format_version", 0)) > FORMAT_VERSION:
        raise ValueError(
            f"{path} has format version {attrs['format_version']}, newer than this deravirazev reads "
            f"({FORMAT_VERSION}): update deravirazev"
        )
    return attrs


def _committed(
    f: Any, group_name: str, unclean: bool
) -> tuple[int, npt.NDArray[np.int64], dict[str, npt.NDArray[Any]]]:
    """The shards a file holds: their number, the index of their first records (one more)
    and their values. An unclean file holds those of its marker."""
    first_name = f"first_{group_name[:-1]}"
    if "shards" not in f:
        return 0, np.zeros(1, dtype=np.int64), {}
    n = int(f[MARKER][0]) if unclean else len(f["shards"][first_name]) - 1
    shards = f["shards"]
    first = shards[first_name][: n + 1]
    return n, first, {name: shards[name][:n] for name in shards if name != first_name}


def read(
    path: str | os.PathLike[str],
    records: bool | Sequence[str] = True,
    entries: slice | None = None,
    coincidences: bool | Sequence[str] = True,
) -> RecordFile:
    """Reads a record file: its records as NumPy arrays and all its metadata.

    `records`: all columns (True), none (False: the metadata alone, for files larger than
    the memory) or the named ones; `entries`: the records of this slice only (the records of
    shard k: slice(first[k], first[k + 1]) of its shards["first_hit"]); `coincidences`: the
    datasets of /coincidences to read, where the file has them (True: all, e.g. counts,
    pair_dt, pair_dt_edges, pairs, multiplicity; None without the group)."""
    with _open_any(Path(path)) as (f, unclean):
        attrs = _header(f, Path(path))
        camera = str(attrs["camera"])
        group_name = "hits" if camera == "MultiPMT" else "records"
        group = f[group_name]
        wanted = set(group) if records is True else set() if records is False else set(records)
        if not wanted <= set(group):
            raise ValueError(f"{path} has no column {', '.join(sorted(wanted - set(group)))}")
        kept, first, shards = _committed(f, group_name, unclean)
        if "shards" in f:
            shards = {f"first_{group_name[:-1]}": first, **shards}
        part = slice(None) if entries is None else entries
        if unclean:
            # Only the committed records: those after them may be half written.
            attrs.update(shards_written=kept)
            attrs[group_name] = int(first[-1])
            taken = range(int(first[-1]))[part]
            part = slice(taken.start, taken.stop, taken.step)
        columns = {
            name: group[name][part] if name in wanted else np.zeros((0, *group[name].shape[1:]), group[name].dtype)
            for name in group
        }
        units = {name: str(_python(group[name].attrs.get("unit", ""))) for name in group}
        meanings = {name: str(_python(group[name].attrs.get("meaning", ""))) for name in group}
        settings_group = f["settings"]
        settings = {key: _python(value) for key, value in settings_group.attrs.items() if key != "units"}
        setting_units = json.loads(_python(settings_group.attrs.get("units", "{}")))
        files = {
            key: StoredFile(
                data=dataset[:],
                path=str(_python(dataset.attrs["path"])),
                sha256=str(_python(dataset.attrs["sha256"])),
                columns=str(_python(dataset.attrs.get("columns", ""))),
            )
            for key, dataset in settings_group["files"].items()
        }
        modules = {name: f["modules"][name][:] for name in f["modules"]} if "modules" in f else None
        tables = None
        if "coincidences" in f and not unclean:
            group = f["coincidences"]
            names = set(group) if coincidences is True else set() if coincidences is False else set(coincidences)
            tables = {name: group[name][()] for name in group if name in names}
    own = {key: attrs.pop(key, None) for key in ("format", "format_version", "library_version", "camera", "complete")}
    return RecordFile(
        path=Path(path),
        camera=camera,
        library_version=str(own["library_version"]),
        complete=bool(own["complete"]),
        shards_written=int(attrs.pop("shards_written", 0)),
        count=int(attrs.pop(group_name, 0)),
        records=columns,
        units=units,
        meanings=meanings,
        shards=shards,
        settings=settings,
        setting_units=setting_units,
        files=files,
        modules=modules,
        attrs=attrs,
        coincidences=tables,
        unclean=unclean,
    )


# --- description --------------------------------------------------------------------------------


def _number(value: Any) -> str:
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, list):
        return "[" + ", ".join(_number(v) for v in value) + "]"
    return str(value)


def _unit(unit: str) -> str:
    return "" if unit == "1" else unit  # dimensionless


def _mb(size: int) -> str:
    return f"{size / 2**20:,.1f} MB ({size:,} bytes)"


def _coincidence_summary(f: RecordFile, counts: npt.NDArray[np.int64]) -> str:
    """Coincidence rates per whole module by multiplicity 2 to 5 and 6 or more."""
    seconds = float(f.attrs.get("seconds", 0.0))
    window = float(f.attrs.get("coincidence_window", 0.0))
    size = int(f.attrs.get("pmts_per_module", counts.shape[2] + 1))
    if f.modules is not None and len(f.modules["module"]):
        whole = np.bincount(f.modules["module"], minlength=len(counts)) == size
    else:
        whole = np.ones(len(counts), dtype=bool)
    text = f"  coincidences window {window * 1e9:g} ns, {counts.shape[1]} slices of {f.attrs.get('slice_seconds')} s"
    if not whole.any() or not seconds > 0:
        return text + "; no whole module"
    per = counts[whole].sum(axis=(0, 1)) / (np.count_nonzero(whole) * seconds)
    shown = [*per[:4], per[4:].sum()]
    rates = ", ".join(f"{m}: {v:.4g}" for m, v in zip(("2", "3", "4", "5", "6+"), shown, strict=True))
    return text + f"; per whole module ({np.count_nonzero(whole)}), Hz by multiplicity: {rates}"


def resume_hint(f: RecordFile) -> str:
    """How an incomplete file is continued."""
    if f.attrs.get("program") == "deravirazev dark-noise":
        return f"`deravirazev dark-noise --resume {f.path}`"
    return "RecordWriter.resume"


def describe(path: str | os.PathLike[str]) -> str:
    """What a record file holds, as text (`deravirazev info`): camera, completeness, size,
    counts, the run's parameters, columns, settings and stored files."""
    f = read(path, records=False, coincidences=["counts"])
    size = os.stat(path).st_size
    noun = f.group
    planned = f.attrs.get("shards")
    of = f" of {planned}" if isinstance(planned, int) else ""
    shards = f"{f.shards_written}{of} shard{'s' * (f.shards_written != 1 or bool(of))}"
    state = (
        f"complete: {shards}"
        if f.complete
        else f"INCOMPLETE: {shards} written (the run was interrupted or failed); {resume_hint(f)} continues it"
    )
    if f.unclean:
        state = (
            f"unclean file (the run was killed, or still writes it): {shards}, {f.count:,} {noun} readable; the "
            f"{noun} after shard {f.shards_written} were lost; {resume_hint(f)} continues it"
        )
    per = f", {size / f.count:,.1f} bytes per {noun[:-1]}" if f.count else ""
    lines = [
        f"{f.path}: deravirazev record file of {f.camera} {noun}, written by deravirazev {f.library_version}",
        f"  state        {state}",
        f"  size         {_mb(size)}{per}",
        f"  {noun:<12} {f.count:,}"
        + (f" from {int(f.attrs['pes']):,} PEs" if "pes" in f.attrs else "")
        + (f" and {int(f.attrs['pulses']):,} afterpulses" if "pulses" in f.attrs else ""),
    ]
    described = {"pes", "pulses", "shard_layout", "seeding", "command", "program"}
    if "program" in f.attrs:
        lines.append(f"  program      {f.attrs['program']}")
    if f.attrs.get("command"):
        lines.append(f"  command      {f.attrs['command']}")
    params = [f"{key}={_number(value)}" for key, value in f.attrs.items() if key not in described]
    if params:
        lines.append(f"  parameters   {' '.join(params)}")
    for key in ("shard_layout", "seeding"):
        if key in f.attrs:
            lines.append(f"  {key.replace('_', ' '):<12} {f.attrs[key]}")
    if f.modules is not None and len(f.modules["module"]):
        modules, channels = f.modules["module"], f.modules["channel"]
        sizes = np.unique(modules, return_counts=True)[1]
        each = f"{sizes[0]}" if sizes.min() == sizes.max() else f"{sizes.min()} to {sizes.max()}"
        lines.append(
            f"  modules      {len(sizes)} modules, channels {channels.min()} to {channels.max()}, {each} channels each"
        )
    if f.coincidences is not None and "counts" in f.coincidences:
        lines.append(_coincidence_summary(f, f.coincidences["counts"]))
    lines.append("  columns")
    for name, dataset in f.records.items():
        shape = "x".join(str(n) for n in dataset.shape[1:])
        kind = f"{dataset.dtype}[{shape}]" if shape else str(dataset.dtype)
        lines.append(f"    {name:<20} {kind:<12} {_unit(f.units[name]):<6} {f.meanings[name]}")
    if f.shards:
        lines.append("  per shard    " + ", ".join(f.shards))
    lines.append("  settings")
    for key, value in f.settings.items():
        lines.append(f"    {key:<20} {_number(value)} {_unit(f.setting_units.get(key, ''))}".rstrip())
    lines.append("  files (stored in the file)")
    for key, stored in f.files.items():
        x = stored.data[:, 0]
        lines.append(
            f"    {key:<20} {len(stored.data)} points, x from {x[0]:g} to {x[-1]:g}; was {stored.path} "
            f"(sha256 {stored.sha256[:12]})"
        )
    return "\n".join(lines)
