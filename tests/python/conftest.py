import os
import re
import subprocess
import sys
import textwrap

import pytest


def _run_python(code, **extra_env):
    """Runs code in a fresh interpreter with allocator checks switched on.

    Freed Python memory is poisoned by the debug allocator and freed C++ memory by glibc's
    perturb tunable, so reading through a dangling pointer shows up as wrong values or a crash,
    and a crash fails only the test that caused it. Returns the standard output.
    """
    env = dict(os.environ)
    env.update(
        PYTHONMALLOC="debug",
        PYTHONFAULTHANDLER="1",
        GLIBC_TUNABLES="glibc.malloc.perturb=165",
    )
    env.update(extra_env)
    result = subprocess.run(
        [sys.executable, "-X", "dev", "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr}"
    return result.stdout


def _rendered_doc(func, *docstrings):
    """The __doc__ pybind11 builds from the declared docstrings of a function's overloads.

    pybind11 puts each overload's signature line in front of its docstring; the signature
    lines are taken from the function itself, the docstrings are the ones declared.
    """
    name = func.__name__
    signatures = re.findall(
        rf"^(?:\d+\. )?({re.escape(name)}\(.*\) -> .*)$", func.__doc__, flags=re.MULTILINE
    )
    assert len(signatures) == len(docstrings), func.__doc__
    if len(docstrings) == 1:
        return f"{signatures[0]}\n\n{docstrings[0]}\n"
    return f"{name}(*args, **kwargs)\nOverloaded function.\n\n" + "\n".join(
        f"{k}. {signature}\n\n{doc}\n"
        for k, (signature, doc) in enumerate(zip(signatures, docstrings), start=1)
    )


@pytest.fixture
def run_python():
    return _run_python


@pytest.fixture
def rendered_doc():
    return _rendered_doc
