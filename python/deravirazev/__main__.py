"""`python -m deravirazev`: the command line of deravirazev.cli."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
