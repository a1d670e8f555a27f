"""Every ```python block of README.md and of the guides under docs/ runs as a user runs it.

Execution model: the blocks of one document run in document order in one namespace, as
when a user pastes them one after another into one interpreter started in the top folder; a
later block may use the names of an earlier one. Each document runs in a
fresh interpreter (this one's executable) with PYTHONPATH the folder that holds the deravirazev
package under test. Its working folder mirrors the top folder, a symbolic link per entry, so
that relative paths such as examples/supernova_dark_noise.py resolve as from the top folder while files that
the blocks write land in the mirror: nothing is left in the checkout (PYTHONDONTWRITEBYTECODE
keeps __pycache__ out of examples/, and a test checks the checkout's files afterwards).

Shell blocks are not run: they install, or run for minutes. Where a python block reads a file
that a shell command writes, the document gives a small form of that command, and PREPARE
holds it: it must appear word for word in the document and runs in the mirror before the
document's blocks. In docs/long-runs.md the HDF5 example reads sn.h5, which the supernova run of the
shell block before it writes in 10 minutes; the README gives a run of 310 PMTs over 0.1 s, to
try the reading on, and that is what the harness runs.

One test per block, named after its document and the line of its opening fence; tracebacks
give the document's line numbers. The blocks after a failing one still run, so that every
broken block shows; their failures name the earlier ones, whose names they may miss.
"""

from __future__ import annotations

import json
import os
import re
import shlex
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

import deravirazev

TOP = Path(__file__).resolve().parents[2]

PREPARE = {
    "docs/long-runs.md": [
        "python3.14 -m deravirazev dark-noise --seconds 0.1 --pmts 310 --output sn.h5",
        "python3.14 -m deravirazev dark-noise --background k40 --seconds 0.2 --pmts 93 --output k40.h5",
    ],
}

# Runs the blocks given as [document, fence line, code] in one namespace, on after a block
# that fails, and writes after every block one result per block run so far: a crash still
# leaves the earlier results.
RUNNER = r"""
import contextlib, io, json, sys, traceback

blocks_file, results_file = sys.argv[1:3]
with open(blocks_file) as f:
    blocks = json.load(f)
namespace = {"__name__": "__main__"}
results = []
for document, line, code in blocks:
    output = io.StringIO()
    error = None
    try:
        # Blank lines in front of the code, so that tracebacks give the document's lines.
        compiled = compile("\n" * line + code, document, "exec")
        with contextlib.redirect_stdout(output):
            exec(compiled, namespace)
    except BaseException as exc:
        # Without this runner's frame: the traceback starts in the document.
        error = "".join(traceback.format_exception(exc.with_traceback(exc.__traceback__.tb_next)))
    results.append({"output": output.getvalue(), "error": error})
    with open(results_file, "w") as f:
        json.dump(results, f)
"""


@dataclass(frozen=True)
class Block:
    document: str  # relative to the top folder
    line: int  # of the opening fence
    code: str

    @property
    def id(self) -> str:
        return f"{self.document}:{self.line}"


def documents() -> list[Path]:
    return [TOP / "README.md", *sorted((TOP / "docs").rglob("*.md"))]


def python_blocks(path: Path) -> list[Block]:
    name = path.relative_to(TOP).as_posix()
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks = []
    k = 0
    while k < len(lines):
        opening = re.fullmatch(r"(\s*)```python\s*", lines[k])
        k += 1
        if not opening:
            continue
        start = k
        closing = re.compile(re.escape(opening.group(1)) + r"```\s*")
        while k < len(lines) and not closing.fullmatch(lines[k]):
            k += 1
        if k == len(lines):
            raise ValueError(f"{name}:{start}: python block without a closing fence")
        blocks.append(Block(name, start, textwrap.dedent("\n".join(lines[start:k])) + "\n"))
        k += 1
    return blocks


BLOCKS = [block for path in documents() for block in python_blocks(path)]


def checkout_files() -> set[Path]:
    """The files of the checkout, without build folders and git's own."""
    files = set()
    for folder, subfolders, names in os.walk(TOP):
        if Path(folder) == TOP:
            subfolders[:] = [s for s in subfolders if s not in ("build", ".git")]
        files.update(Path(folder, name) for name in names)
    return files


def flat_text(document: str) -> str:
    """The document with every run of white space as one space: a command may wrap."""
    return " ".join((TOP / document).read_text(encoding="utf-8").split())


@dataclass
class DocumentRun:
    results: list[dict[str, str | None]]
    stderr: str  # the preparations' and the blocks' standard error
    left_behind: set[Path]


def run_document(document: str, scratch: Path) -> DocumentRun:
    for entry in TOP.iterdir():
        (scratch / entry.name).symlink_to(entry)
    env = dict(
        os.environ,
        PYTHONPATH=str(Path(deravirazev.__file__).resolve().parents[1]),
        PYTHONDONTWRITEBYTECODE="1",
        MPLBACKEND="Agg",
    )
    before = checkout_files()
    stderr = []
    # Only what the document gives: without it, the blocks that need its files fail.
    for command in (c for c in PREPARE.get(document, []) if c in flat_text(document)):
        argv = [sys.executable if arg == "python3.14" else arg for arg in shlex.split(command)]
        done = subprocess.run(argv, cwd=scratch, env=env, capture_output=True, text=True, timeout=300, check=False)
        if done.returncode != 0:
            stderr.append(f"`{command}` failed with exit status {done.returncode}:\n{done.stderr}")
    blocks = scratch.parent / "blocks.json"
    results = scratch.parent / "results.json"
    blocks.write_text(json.dumps([[b.document, b.line, b.code] for b in BLOCKS if b.document == document]))
    done = subprocess.run(
        [sys.executable, "-c", RUNNER, str(blocks), str(results)],
        cwd=scratch,
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    stderr.append(done.stderr if done.returncode == 0 else f"{done.stderr}\n(exit status {done.returncode})")
    ran = json.loads(results.read_text()) if results.exists() else []
    return DocumentRun(ran, "\n".join(stderr), checkout_files() - before)


@pytest.fixture(scope="module")
def document_run(tmp_path_factory):
    runs: dict[str, DocumentRun] = {}

    def get(document: str) -> DocumentRun:
        if document not in runs:
            folder = tmp_path_factory.mktemp("document")
            (folder / "top").mkdir()
            runs[document] = run_document(document, folder / "top")
        return runs[document]

    return get


@pytest.mark.parametrize("block", BLOCKS, ids=[block.id for block in BLOCKS])
def test_python_block_runs_from_the_top_folder(document_run, block):
    run = document_run(block.document)
    blocks = [b for b in BLOCKS if b.document == block.document]
    k = blocks.index(block)
    if k >= len(run.results):
        pytest.fail(f"{block.id} did not finish; the interpreter's standard error:\n{run.stderr}", pytrace=False)
    result = run.results[k]
    if result["error"] is not None:
        earlier = [b.id for b, r in zip(blocks[:k], run.results[:k], strict=True) if r["error"] is not None]
        note = f" (after {', '.join(earlier)} failed, whose names it may need)" if earlier else ""
        pytest.fail(
            f"{block.id} failed{note}:\n{result['error']}\nits output:\n{result['output']}\n"
            f"standard error:\n{run.stderr}",
            pytrace=False,
        )


@pytest.mark.parametrize("document", sorted({block.document for block in BLOCKS}))
def test_blocks_leave_no_files_in_the_checkout(document_run, document):
    assert document_run(document).left_behind == set()


@pytest.mark.parametrize("document", sorted(PREPARE))
def test_prepared_commands_are_those_the_document_gives(document):
    for command in PREPARE[document]:
        assert command in flat_text(document), f"{document} no longer gives `{command}`: update PREPARE"
