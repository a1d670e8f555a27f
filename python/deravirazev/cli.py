"""The command line: `deravirazev` (or `python -m deravirazev`) with the subcommands

- `dark-noise`: a supernova-length dark-noise run of MultiPMT modules into a record file
  (deravirazev.dark_noise; needs h5py, `pip install 'deravirazev[hdf5]'`);
- `demo`: a FlashCam camera and a MultiPMT module, a summary and figures in a folder
  (deravirazev.demo; needs Matplotlib, `[demo]`);
- `info FILE`: what a record file holds: settings, size, completeness, record counts.

`--help` on each lists every option with its default and unit.
"""

from __future__ import annotations

import argparse
import math
import os
import shlex
import shutil
import signal
import sys
import tempfile
import threading
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from ._core import __version__

PROG = "deravirazev"


class HelpFormatter(argparse.HelpFormatter):
    """Every option's help ends with its default (flags: off; options without one: none),
    unless the help says it already; numbers in their shortest form."""

    def __init__(self, prog: str) -> None:
        super().__init__(prog, max_help_position=32)

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        if "default" in text or not action.option_strings or action.default is argparse.SUPPRESS:
            return text
        if action.nargs == 0:
            return f"{text} (default: {'on' if action.default else 'off'})"
        if action.default is None:
            return f"{text} (default: none)"
        return f"{text} (default: %(default){'g' if isinstance(action.default, float) else 's'})"


# --- dark-noise -----------------------------------------------------------------------------


def add_dark_noise_arguments(parser: argparse.ArgumentParser) -> None:
    from . import dark_noise as dn
    from .io import COMMIT_SECONDS

    parser.add_argument("--seconds", type=float, default=dn.DEFAULT_SECONDS, help="length of the window, in s")
    parser.add_argument(
        "--pmts",
        type=int,
        default=dn.DEFAULT_PMTS,
        help=f"PMTs, in modules of {dn.PMTS_PER_MODULE} (the last: the rest)",
    )
    parser.add_argument(
        "--rate",
        type=float,
        help=f"dark rate per PMT, in Hz; with --background k40 the singles rate (default: {dn.DEFAULT_RATE_HZ:g}, "
        f"with k40 {dn.K40_RATE_HZ:g})",
    )
    parser.add_argument(
        "--background",
        choices=dn.BACKGROUNDS,
        default="dark",
        help="dark: Poisson dark noise at --rate on every PMT; k40: the deep-sea background of a module, Poisson "
        "singles at --rate on every PMT and the reference K40 decays (568, 49.1, 5.48 and 0.48 Hz per module at "
        "2 to 5 PMTs)",
    )
    parser.add_argument(
        "--coincidences",
        action=argparse.BooleanOptionalAction,
        help="find the coincidences of every module's hits and store their counts per 100 ms slice and "
        "multiplicity and the pair time differences in the file, with their rates in the summary (default: on "
        "with --background k40, off with dark)",
    )
    parser.add_argument(
        "--window",
        type=float,
        default=dn.DEFAULT_WINDOW,
        metavar="SECONDS",
        help="coincidence window, in s: a run takes the hits up to its first one's time plus the window",
    )
    parser.add_argument(
        "--slice-seconds",
        type=float,
        default=dn.DEFAULT_SLICE_SECONDS,
        help="time slice of the coincidence counts, in s",
    )
    parser.add_argument(
        "--block-seconds",
        type=float,
        default=dn.BLOCK_SECONDS,
        help="time per shard, in s: bounds the memory whatever --seconds",
    )
    parser.add_argument(
        "--threads",
        type=int,
        default=len(os.sched_getaffinity(0)),
        help="threads that run the shards (default: all cores, %(default)s here)",
    )
    parser.add_argument("--seed", type=int, default=dn.DEFAULT_SEED, help="base seed of the PEs and cameras")
    parser.add_argument(
        "--afterpulses",
        action=argparse.BooleanOptionalAction,
        default=False,
        help="add the reference afterpulses of deravirazev.sources to every PE: per PE 0.003 prepulses "
        "(-31.8 ns, 1/20 of the charge), 0.035 late pulses (25 to 71 ns) and 0.0593 afterpulses (0.3 to 11 us). "
        "A pulse is simulated in the block of time it lands in, also when its PE is in the block before or after "
        "(none lost or doubled at block edges); pulses before 0 s or after the end of the window are dropped",
    )
    parser.add_argument(
        "--gain-spread",
        type=float,
        default=0.0,
        metavar="SIGMA",
        help="relative gain spread between PMTs: standard deviation of log-normal gains of mean 1, as a "
        "fraction of the mean (0.1: 10 %%; 0: every gain 1), drawn once for the run from --seed",
    )
    parser.add_argument("--output", type=Path, default=dn.DEFAULT_OUTPUT, help="the HDF5 record file written")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing output file")
    parser.add_argument(
        "--repeat",
        type=Path,
        metavar="FILE",
        help="run again what FILE holds: its camera settings and files, window, PMTs, rate, blocks, seed, "
        "afterpulses, gain spread, background and coincidence settings (options given here override them)",
    )
    parser.add_argument(
        "--data-folder",
        type=Path,
        metavar="DIR",
        help="where --repeat writes the camera's spectrum and pulse-shape files (default: a temporary folder, "
        "removed after the run)",
    )
    parser.add_argument(
        "--resume",
        type=Path,
        metavar="FILE",
        help="continue the incomplete FILE (a run killed, interrupted or stopped by a full disk): keep its "
        "committed shards and simulate the rest, into the same FILE, which ends as the uninterrupted run's; the run "
        "parameters come from FILE (options given must equal them)",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS", help="run the shards on this Dask cluster (needs [dask])")
    where.add_argument(
        "--dask-local", type=int, metavar="N", help="run the shards on a local Dask cluster of N processes"
    )
    parser.add_argument(
        "--shard-folder",
        type=Path,
        metavar="DIR",
        help="the Dask workers (--scheduler, --dask-local; or the --threads threads) write each shard's hits into a "
        "file of its own in DIR (a folder every machine sees at the same path) and --output becomes a small master "
        "file that maps them (HDF5 virtual datasets; keep DIR beside it); a re-run with the same options and DIR "
        "(and --overwrite) "
        "reuses the shard files there",
    )
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.add_argument("--json", type=Path, metavar="FILE", help="also write the summary figures here, as JSON")
    # For the tests: a Ctrl-C of its own after N shards are written.
    parser.add_argument("--interrupt-after", type=int, help=argparse.SUPPRESS)
    # For the tests: a SIGKILL of its own after N shards are written, and the commits' interval.
    parser.add_argument("--kill-after", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--commit-seconds", type=float, default=COMMIT_SECONDS, help=argparse.SUPPRESS)


def repeat_defaults(path: Path) -> dict[str, Any]:
    """The run parameters of a dark-noise file, as defaults of the options."""
    from . import dark_noise as dn
    from . import io

    stored = io.read(path, records=False, coincidences=False)
    if stored.attrs.get("program") != dn.PROGRAM or stored.camera != "MultiPMT":
        raise ValueError(f"{path} was not written by {dn.PROGRAM}")
    names = {"seconds": "seconds", "pmts": "pmts", "rate": "rate_hz", "block_seconds": "block_seconds", "seed": "seed"}
    defaults = {option: stored.attrs[attr] for option, attr in names.items()}
    # Files from before these options have neither: both off.
    defaults["afterpulses"] = bool(stored.attrs.get("afterpulses", False))
    defaults["gain_spread"] = float(stored.attrs.get("gain_spread", 0.0))
    defaults["background"] = str(stored.attrs.get("background", "dark"))
    defaults["coincidences"] = "coincidence_window" in stored.attrs
    defaults["window"] = float(stored.attrs.get("coincidence_window", dn.DEFAULT_WINDOW))
    defaults["slice_seconds"] = float(stored.attrs.get("slice_seconds", dn.DEFAULT_SLICE_SECONDS))
    return defaults


def check_dark_noise(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Refuses what cannot be run, before anything is written; settles the defaults that
    follow the background."""
    from . import dark_noise as dn

    if not args.seconds > 0 or not math.isfinite(args.seconds):
        parser.error("--seconds must be positive")
    if not args.block_seconds > 0 or not math.isfinite(args.block_seconds):
        parser.error("--block-seconds must be positive")
    if args.pmts < 1 or args.threads < 1:
        parser.error("--pmts and --threads must be at least 1")
    if args.rate is None:
        args.rate = dn.K40_RATE_HZ if args.background == "k40" else dn.DEFAULT_RATE_HZ
    if args.coincidences is None:
        args.coincidences = args.background == "k40"
    if not args.rate > 0 or not math.isfinite(args.rate):
        parser.error("--rate must be finite and positive")
    if not args.window > 0 or not math.isfinite(args.window):
        parser.error("--window must be finite and positive")
    if not args.slice_seconds > 0 or not math.isfinite(args.slice_seconds):
        parser.error("--slice-seconds must be finite and positive")
    if not args.gain_spread >= 0 or not math.isfinite(args.gain_spread):
        parser.error("--gain-spread must be finite and not negative")
    if args.seed < 0:
        parser.error("--seed must not be negative")
    if args.coincidences and args.window > min(args.block_seconds, args.seconds):
        parser.error("--window must not be longer than a block (--block-seconds) nor the run (--seconds)")
    if args.dask_local is not None and args.dask_local < 1:
        parser.error("--dask-local must be at least 1")
    if args.data_folder is not None and args.repeat is None and args.resume is None:
        parser.error("--data-folder goes with --repeat or --resume")
    if args.shard_folder is not None and args.resume is not None:
        parser.error("--resume continues a record file; a run with --shard-folder continues when run again as before")
    if args.resume is not None:
        return
    if args.output.is_dir():
        parser.error(f"--output {args.output} is a folder")
    if not args.output.parent.is_dir():
        parser.error(f"--output {args.output}: no folder {args.output.parent}")
    if args.output.exists() and not args.overwrite:
        parser.error(f"{args.output} exists; pass --overwrite to replace it")
    if args.json is not None and not args.json.parent.is_dir():
        parser.error(f"--json {args.json}: no folder {args.json.parent}")


def run_dark_noise(args: argparse.Namespace, command: str) -> int:
    # With --repeat, the stored files are written into a folder that lives as long as the run.
    with tempfile.TemporaryDirectory(prefix="deravirazev-repeat-") as scratch:
        return _dark_noise(args, command, Path(args.data_folder or scratch))


def _dark_noise(args: argparse.Namespace, command: str, data_folder: Path) -> int:
    from . import dark_noise as dn
    from . import io

    me = f"{PROG} dark-noise"
    camera: dict[str, Any] | None = None
    source = args.repeat if args.resume is None else args.resume
    try:
        if source is not None:
            stored = io.read(source, records=False, coincidences=False)
            if args.resume is not None and stored.complete:
                print(f"{me}: {source} is complete ({stored.shards_written} shards): nothing to resume")
                return 0
            camera = stored.camera_settings(data_folder)
            if stored.library_version != __version__:
                print(
                    f"{me}: {source} was written by deravirazev {stored.library_version}, this is "
                    f"{__version__}: the records may differ",
                    file=sys.stderr,
                )
        opts = dn.RunOptions(
            seconds=args.seconds,
            pmts=args.pmts,
            rate_hz=args.rate,
            block_seconds=args.block_seconds,
            seed=args.seed,
            afterpulses=args.afterpulses,
            gain_spread=args.gain_spread,
            background=args.background,
            coincidences=args.coincidences,
            window=args.window,
            slice_seconds=args.slice_seconds,
            threads=args.threads,
            output=args.output,
            overwrite=args.overwrite,
            progress=not args.no_progress,
            camera=dn.default_camera() if camera is None else camera,
            command=command,
            resume=args.resume is not None,
            commit_seconds=args.commit_seconds,
        )
    except (OSError, ImportError, ValueError, KeyError) as exc:
        print(f"{me}: {exc}", file=sys.stderr)
        return 1

    cancel = threading.Event()
    dn.install_interrupt(cancel)

    def after_shard(written: int) -> None:
        if written == args.interrupt_after:
            signal.raise_signal(signal.SIGINT)
        if written == args.kill_after:
            os.kill(os.getpid(), signal.SIGKILL)

    try:
        with dn.dask_client(args.scheduler, args.dask_local) as client:
            stop_after = after_shard if args.interrupt_after or args.kill_after else None
            if args.shard_folder is not None:
                from . import shard_files

                result = shard_files.run(opts, args.shard_folder, cancel, client, stop_after)
            else:
                result = dn.run(opts, cancel, client, stop_after)
    except io.WriteError as exc:
        print(
            f"{me}: {exc}; {opts.output} keeps the shards committed before: `{PROG} dark-noise --resume "
            f"{opts.output}` continues it once there is space",
            file=sys.stderr,
        )
        # HDF5 cannot close a file after a failed write (it aborts at exit): leave at once.
        if args.data_folder is None:
            shutil.rmtree(data_folder, ignore_errors=True)
        # What exit would do for multiprocessing (the progress bar's lock), lest its tracker
        # report the lock as leaked.
        import multiprocessing.util

        getattr(multiprocessing.util, "_exit_function", lambda: None)()
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(1)
    except (OSError, ImportError, RuntimeError) as exc:
        print(f"{me}: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(
            f"{me}: stopped at once; {opts.output} holds the shards written so far (attribute shards_written)",
            file=sys.stderr,
        )
        return 130

    print(dn.summary(opts, result))
    if args.json:
        args.json.write_text(dn.summary_json(opts, result))
    if not result.complete:
        print(
            f"{me}: interrupted; {opts.output} is a valid file with the first {result.shards_written} of "
            f"{result.shards} shards (attributes shards_written, complete=False)",
            file=sys.stderr,
        )
        return 130
    return 0


# --- demo ------------------------------------------------------------------------------------


def add_demo_arguments(parser: argparse.ArgumentParser) -> None:
    from . import demo  # NumPy only: Matplotlib is imported when the figures are drawn

    parser.add_argument("--out", type=Path, default=Path("demo-output"), help="folder for the figures (PNG)")
    parser.add_argument("--seed", type=int, default=demo.DEFAULT_SEED, help="seed of the PE generation")
    parser.add_argument(
        "--bias-budget",
        type=float,
        default=demo.BIAS_PE_BUDGET,
        help="PEs simulated at most per point of the bias curve: more reach lower rates",
    )


def run_demo(args: argparse.Namespace) -> int:
    from . import demo

    return demo.run(args.out, args.seed, args.bias_budget)


# --- info ------------------------------------------------------------------------------------


def add_info_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", type=Path, metavar="FILE", help="a record file (HDF5) written by deravirazev")


def run_info(args: argparse.Namespace) -> int:
    from . import io

    try:
        print(io.describe(args.file))
    except (OSError, ValueError, KeyError, ImportError) as exc:
        print(f"{PROG} info: {args.file}: {exc}", file=sys.stderr)
        return 1
    return 0


# --- main ------------------------------------------------------------------------------------


def build_parser() -> tuple[argparse.ArgumentParser, dict[str, argparse.ArgumentParser]]:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Photomultiplier readout simulation: photo-electron times in, trigger records out.",
        formatter_class=HelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    subparsers = {}
    for name, add, text, description in COMMANDS:
        sub = commands.add_parser(name, help=text, description=description, formatter_class=HelpFormatter)
        add(sub)
        subparsers[name] = sub
    return parser, subparsers


COMMANDS = (
    (
        "dark-noise",
        add_dark_noise_arguments,
        "dark noise of MultiPMT modules over seconds, into one HDF5 file",
        "Dark noise (or with --background k40 the deep-sea singles and K40 decays) of PMTs in modules of 31 "
        "over a window of seconds, simulated shard by shard (a module over a block of time) on threads or Dask, "
        "streamed into one HDF5 record file that holds the hits, the camera settings with their files, the seeds "
        "and the shard layout, and with --coincidences (on with k40) every module's coincidence counts and pair "
        "time differences; --repeat runs it again from that file alone. Needs h5py ([hdf5]).",
    ),
    (
        "demo",
        add_demo_arguments,
        "a FlashCam camera and a MultiPMT module: summary and figures",
        "A 1764-pixel FlashCam camera with night-sky background, a Cherenkov image and a bias curve, and a "
        "31-PMT MultiPMT module with dark counts and bursts: a summary, and figures in a folder. Needs "
        "Matplotlib ([demo]).",
    ),
    (
        "info",
        add_info_arguments,
        "what a record file holds: settings, size, completeness, counts",
        "What a record file holds: camera, completeness, size, record and PE counts, the run's parameters, "
        "seeds and shard layout, columns with units, camera settings and the stored files. Needs h5py "
        "([hdf5]).",
    ),
)


def main(argv: Sequence[str] | None = None) -> int:
    args_list = list(sys.argv[1:] if argv is None else argv)
    parser, subparsers = build_parser()
    args = parser.parse_args(args_list)
    if args.command == "dark-noise":
        sub = subparsers["dark-noise"]
        if args.repeat is not None and args.resume is not None:
            sub.error("--repeat and --resume exclude each other")
        source = args.repeat if args.resume is None else args.resume
        if source is not None:
            option = "--repeat" if args.resume is None else "--resume"
            try:
                defaults = repeat_defaults(source)
            except OSError as exc:
                # HDF5 opens no file of a run killed before its first shard ended.
                keeps = "" if args.resume is None or not source.exists() else "; it keeps nothing: run again"
                sub.error(f"{option}: {exc}{keeps}")
            except (ValueError, KeyError, ImportError) as exc:
                sub.error(f"{option}: {exc}")
            if args.resume is not None:
                defaults["output"] = args.resume
            sub.set_defaults(**defaults)
            args = parser.parse_args(args_list)
            if args.resume is not None:
                differs = [
                    f"--{name.replace('_', '-')} {getattr(args, name)} (the file: {value})"
                    for name, value in defaults.items()
                    if getattr(args, name) != value
                ]
                if differs:
                    sub.error(f"--resume: {args.resume} was written with other options: {', '.join(differs)}")
        check_dark_noise(args, sub)
        return run_dark_noise(args, shlex.join([PROG, *args_list]))
    if args.command == "demo":
        return run_demo(args)
    return run_info(args)
