"""Record files: what goes in comes back, the settings stored in a file build a camera that
draws the same records once the original files are gone, and a file closed early says so."""

from __future__ import annotations

import json
import shutil
from pathlib import Path
from typing import Any

import h5py
import numpy as np
import pytest

import deravirazev as dz
from deravirazev import io

# Spread single PEs and a burst on three channels: each channel gives records, and the wide
# amplitude spectrum makes them depend on every draw.
PES = [(3, [1e-6, 2e-6, 2.5e-6]), (7, [1e-6] * 30), (11, [4e-6, 4.001e-6])]
SPREAD = [1e-6 * (k + 1) for k in range(6)]


def shards_of(camera: Any) -> list[Any]:
    """One to_numpy() array per channel of PES, from one camera (the engine runs on)."""
    return [camera.simulate(times, channel=channel).to_numpy() for channel, times in PES]


def moved_data(kwargs: dict[str, Any], folder: Path) -> dict[str, Any]:
    """The camera keywords with every file copied into `folder`, so that a test can remove them."""
    folder.mkdir()
    out = dict(kwargs)
    for key in io.FILE_SETTINGS:
        if key in out:
            out[key] = folder / f"{key}-original.txt"
            shutil.copyfile(kwargs[key], out[key])
    return out


@pytest.fixture(params=["MultiPMT", "FlashCam"])
def camera_kwargs(request: pytest.FixtureRequest, multipmt_kwargs: Any, flashcam_kwargs: Any, tmp_path: Path) -> Any:
    kwargs = multipmt_kwargs if request.param == "MultiPMT" else flashcam_kwargs
    return request.param, moved_data(kwargs, tmp_path / "data")


def write(path: Path, kind: str, kwargs: dict[str, Any], chunk: int) -> list[Any]:
    camera = getattr(dz, kind)(**kwargs)
    parts = shards_of(camera)
    with io.RecordWriter(
        path,
        camera,
        camera.settings,
        attrs={"run": "test", "rate_hz": 2.5, "kernel": [1, 2]},
        shard_fields={"pes": io.ShardField("<i8", "1", "PEs of the shard")},
        modules=([3, 7, 11], [0, 0, 1]),
        chunk_records=chunk,
    ) as writer:
        for records, (_, times) in zip(parts, PES, strict=True):
            # Two appends per shard: a shard may come in parts.
            writer.append(records[:1])
            writer.append(records[1:])
            writer.end_shard(pes=len(times))
    return parts


# A chunk of 2 records ends inside shards; one of 4096 holds the whole run.
@pytest.mark.parametrize("chunk", [2, 4096])
def test_round_trip_gives_the_records_and_metadata_back(camera_kwargs: Any, tmp_path: Path, chunk: int) -> None:
    kind, kwargs = camera_kwargs
    path = tmp_path / "run.h5"
    parts = write(path, kind, kwargs, chunk)
    expected = np.concatenate(parts)

    f = io.read(path)
    assert (f.camera, f.complete, f.shards_written, f.count) == (kind, True, 3, len(expected))
    assert f.library_version == dz.__version__
    assert f.table().dtype == expected.dtype
    assert f.table().tobytes() == expected.tobytes()
    for name in expected.dtype.names:
        assert f.records[name].tobytes() == np.ascontiguousarray(expected[name]).tobytes(), name
        assert f.units[name] and f.meanings[name], name
    first = "first_hit" if kind == "MultiPMT" else "first_record"
    assert list(f.shards[first]) == list(np.cumsum([0, *map(len, parts)]))
    assert list(f.shards["pes"]) == [len(times) for _, times in PES]
    assert f.attrs == {"run": "test", "rate_hz": 2.5, "kernel": [1, 2]}
    assert f.modules is not None
    assert (list(f.modules["channel"]), list(f.modules["module"])) == ([3, 7, 11], [0, 0, 1])

    settings = getattr(dz, kind)(**kwargs).settings
    files = {key: settings.pop(key) for key in io.FILE_SETTINGS if key in settings}
    if kind == "FlashCam":
        settings["early_handling"] = settings["early_handling"].name
    assert f.settings == settings
    assert set(f.setting_units) == set(settings)
    assert set(f.files) == set(files)
    for key, original in files.items():
        assert f.files[key].path == str(original)
        assert f.files[key].data.tobytes() == np.loadtxt(original, ndmin=2).tobytes()


def test_hit_columns_keep_their_names_types_and_compression(multipmt_kwargs: Any, tmp_path: Path) -> None:
    """What readers of earlier hit files rely on: /hits/<column> with these dtypes, times
    uncompressed, and the shard index."""
    write(tmp_path / "run.h5", "MultiPMT", multipmt_kwargs, 4096)
    with h5py.File(tmp_path / "run.h5", "r") as f:
        hits = f["hits"]
        assert {name: (hits[name].dtype.str, hits[name].compression) for name in hits} == {
            "time": ("<f8", None),
            "channel": ("<i4", "gzip"),
            "time_over_threshold": ("<f8", "gzip"),
            "adc_sample": ("<u2", "gzip"),
        }
        assert "transit delay" in hits["time"].attrs["meaning"]
        assert f["shards/first_hit"].dtype == np.int64
        assert f.attrs["hits"] == len(hits["time"]) and f.attrs["complete"]
        assert json.loads(f["settings"].attrs["units"])["tot_dead_time"] == "s"


def test_waveforms_are_one_row_per_record(flashcam_kwargs: Any, tmp_path: Path) -> None:
    parts = write(tmp_path / "run.h5", "FlashCam", flashcam_kwargs, 3)
    with h5py.File(tmp_path / "run.h5", "r") as f:
        waveform = f["records/waveform"]
        assert waveform.dtype == np.uint16 and waveform.shape == (sum(map(len, parts)), 16)
        assert waveform[:].tobytes() == np.concatenate([p["waveform"] for p in parts]).tobytes()


def test_chunks_follow_the_first_records_unless_given(flashcam_kwargs: Any, tmp_path: Path) -> None:
    """A chunk is stored whole: a run of a few records must not take chunks sized for
    millions (a FlashCam record of 4096 chunk rows per column took 700 kB)."""
    camera = dz.FlashCam(**flashcam_kwargs)
    records = camera.simulate(SPREAD, channel=1).to_numpy()
    for chunk, rows in ((None, 1024), (3, 3)):
        path = tmp_path / f"chunk{chunk}.h5"
        with io.RecordWriter(path, camera, camera.settings, chunk_records=chunk) as writer:
            writer.add_shard(records)
        with h5py.File(path, "r") as f:
            assert {f["records"][name].chunks[0] for name in f["records"]} == {rows}
    assert (tmp_path / "chunkNone.h5").stat().st_size < 100_000


def test_settings_from_the_file_alone_repeat_the_records(camera_kwargs: Any, tmp_path: Path) -> None:
    """The original spectrum and pulse-shape files are removed; the camera built from the
    settings that the file holds draws the same records with the same seed, and its
    response numbers are those of the original."""
    kind, kwargs = camera_kwargs
    path = tmp_path / "run.h5"
    parts = write(path, kind, kwargs, 4096)
    original = getattr(dz, kind)(**kwargs)
    delay, spread = dz.transit_delay(original), dz.transit_delay_spread(original)
    charge, enf = dz.single_pe_charge(original), dz.excess_noise_factor(original)
    shutil.rmtree(tmp_path / "data")

    settings = io.read(path, records=False).camera_settings(tmp_path / "rebuilt")
    assert all(Path(settings[key]).parent == tmp_path / "rebuilt" for key in io.FILE_SETTINGS if key in settings)
    camera = getattr(dz, kind)(**settings)
    assert np.concatenate(shards_of(camera)).tobytes() == np.concatenate(parts).tobytes()
    assert (dz.transit_delay(camera), dz.transit_delay_spread(camera)) == (delay, spread)
    assert (dz.single_pe_charge(camera), dz.excess_noise_factor(camera)) == (charge, enf)
    if kind == "FlashCam":
        assert settings["early_handling"] == dz.EarlyHandling.WARN
        assert settings["trigger_kernel"] == [1, 1, 1, 1]


# File contents that stop the camera's reader early or read differently from a plain split,
# with the pairs the camera reads: the file must store those, and they must read back the same.
SPECTRA = {
    "plain": ("0 1\n1e-15 1\n", 2),
    "comment after the data": ("0 1\n1e-15 2\n# then\n3e-15 5\n", 2),
    "odd count": ("0 1 1e-15 2 2e-15", 2),
    "letter after a number": ("0 1\n1e-15 2\n2e-15 3x\n3e-15 4\n", 3),
    "exponent without digits": ("0 1\n1e-15 2\n2e-15 3e\n", 2),
    "two decimal points": ("0 1\n1e-15 2.5.5\n", 2),
    "signs and bare points": ("+0 1.\n.1e-14 +2\n", 2),
    "overflow": ("0 1\n1e-15 2\n2e-15 1e999\n", 2),
    "nan": ("0 1\n1e-15 2\n2e-15 nan\n3e-15 1\n", 2),
    "awkward doubles": ("0 0.1\n3.3333333333333335e-16 0.30000000000000004\n7e-16 1e-300\n", 3),
}


@pytest.mark.parametrize(("text", "pairs"), SPECTRA.values(), ids=SPECTRA.keys())
def test_stored_spectrum_is_what_the_camera_read(multipmt_kwargs: Any, tmp_path: Path, text: str, pairs: int) -> None:
    spectrum = tmp_path / "time.txt"
    spectrum.write_text(text)
    original = dz.MultiPMT(**{**multipmt_kwargs, "time_spectrum": spectrum})
    path = tmp_path / "run.h5"
    with io.RecordWriter(path, original, original.settings) as writer:
        writer.add_shard(original.simulate([1e-6, 3e-6]).to_numpy())
    stored = io.read(path)
    data = stored.files["time_spectrum"].data
    assert data.shape == (pairs, 2) and np.all(np.isfinite(data))
    rebuilt = dz.MultiPMT(**stored.camera_settings(tmp_path / "rebuilt"))
    assert (dz.transit_delay(rebuilt), dz.transit_delay_spread(rebuilt)) == (
        dz.transit_delay(original),
        dz.transit_delay_spread(original),
    )


def test_a_file_closed_early_holds_the_whole_shards_and_says_so(multipmt_kwargs: Any, tmp_path: Path) -> None:
    camera = dz.MultiPMT(**multipmt_kwargs)
    parts = shards_of(camera)
    path = tmp_path / "run.h5"
    writer = io.RecordWriter(path, camera, camera.settings, attrs={"shards": 3}, chunk_records=2)
    writer.add_shard(parts[0])
    writer.add_shard(parts[1])
    writer.append(parts[2])  # a shard cut short: left out
    writer.close(complete=False)

    f = io.read(path)
    assert (f.complete, f.shards_written, f.count) == (False, 2, len(parts[0]) + len(parts[1]))
    assert f.table().tobytes() == np.concatenate(parts[:2]).tobytes()
    assert "INCOMPLETE: 2 of 3 shards written" in io.describe(path)


def test_an_error_inside_the_writer_leaves_an_incomplete_file(multipmt_kwargs: Any, tmp_path: Path) -> None:
    camera = dz.MultiPMT(**multipmt_kwargs)
    records = camera.simulate([1e-6]).to_numpy()
    with pytest.raises(KeyboardInterrupt), io.RecordWriter(tmp_path / "run.h5", camera, camera.settings) as writer:
        writer.add_shard(records)
        raise KeyboardInterrupt
    f = io.read(tmp_path / "run.h5")
    assert (f.complete, f.shards_written, f.count) == (False, 1, len(records))


def test_a_run_without_records_reads_back_empty(multipmt_kwargs: Any, flashcam_kwargs: Any, tmp_path: Path) -> None:
    for kind, kwargs in (("MultiPMT", multipmt_kwargs), ("FlashCam", flashcam_kwargs)):
        camera = getattr(dz, kind)(**kwargs)
        path = tmp_path / f"{kind}.h5"
        with io.RecordWriter(path, camera, camera.settings) as writer:
            writer.end_shard()
        f = io.read(path)
        assert (f.count, f.shards_written, f.complete) == (0, 1, True)
        assert all(len(column) == 0 for column in f.records.values())
        assert f.table().dtype.names == tuple(io.MULTIPMT_COLUMNS if kind == "MultiPMT" else io.FLASHCAM_COLUMNS)


def test_refusals(multipmt_kwargs: Any, tmp_path: Path) -> None:
    camera = dz.MultiPMT(**multipmt_kwargs)
    path = tmp_path / "run.h5"
    with io.RecordWriter(path, camera, camera.settings, shard_fields={"pes": io.ShardField("<i8", "1", "")}) as w:
        with pytest.raises(ValueError, match="shard needs the values"):
            w.end_shard()
        w.end_shard(pes=0)
    with pytest.raises(FileExistsError):
        io.RecordWriter(path, camera, camera.settings)
    with pytest.raises(ValueError, match="camera must be one of"):
        io.RecordWriter(tmp_path / "other.h5", "Camera", camera.settings)

    plain = tmp_path / "plain.h5"
    with h5py.File(plain, "w") as f:
        f["x"] = [1]
    with pytest.raises(ValueError, match="not a deravirazev record file"):
        io.read(plain)
    with h5py.File(path, "a") as f:
        f.attrs["format_version"] = io.FORMAT_VERSION + 1
    with pytest.raises(ValueError, match="update deravirazev"):
        io.read(path)
