"""End-to-end demonstration of deravirazev: a FlashCam camera and a multi-PMT module.

The same as `deravirazev demo` (deravirazev.demo, where the physics assumptions are
written down), with its figures in build/demo-output unless --out says otherwise:

    make demo [OUT=folder]
    tools/pyenv run env PYTHONPATH=<build folder> python3.14 examples/demo.py [--out folder] [--seed N]
"""

import sys

from deravirazev.cli import main

if __name__ == "__main__":
    sys.exit(main(["demo", "--out", "build/demo-output", *sys.argv[1:]]))
