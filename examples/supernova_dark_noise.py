"""A supernova-length dark-noise run: 19,000 PMTs for 20 s, streamed into one HDF5 file.

The same as `deravirazev dark-noise` (see deravirazev.dark_noise for the sharding, the
seeding and the file), with the same options and defaults:

    tools/pyenv run env PYTHONPATH=<build folder> python3.14 examples/supernova_dark_noise.py
        [--seconds 20] [--pmts 19000] [--rate 1000] [--block-seconds 20] [--threads N] [--seed N]
        [--afterpulses] [--gain-spread 0] [--background dark|k40] [--coincidences]
        [--window 1e-08] [--slice-seconds 0.1]
        [--output supernova_dark_noise.h5] [--overwrite] [--repeat FILE [--data-folder DIR]] [--resume FILE]
        [--scheduler ADDRESS | --dask-local N] [--no-progress] [--json FILE]

Read the file with deravirazev.io:

    from deravirazev import io
    run = io.read("supernova_dark_noise.h5")  # run.records["time"], run.shards, run.settings, ...
    # or pandas.DataFrame(run.records)
"""

import sys

from deravirazev.cli import main

if __name__ == "__main__":
    sys.exit(main(["dark-noise", *sys.argv[1:]]))
