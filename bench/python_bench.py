#!/usr/bin/env python3
"""Speed of the Python module on a large group, against the C++ load of the
same file in the same run. Not part of the tests.

    PYTHONPATH=build/python/module python3 bench/python_bench.py [/tmp/lb/instances.ig] [--brindle PATH] [-n RUNS]

bench/load_bench.cpp writes such files (see its --write-* options and
LOAD_BENCH_KEEP_DIR). Prints, as medians of the runs:
  - whole-process seconds of `brindle FILE > /dev/null` (the C++ load and its
    listing) and of a Python process that imports the module and loads FILE,
    and their ratio;
  - in-process seconds of brindle.load, of iterating the instances' shape
    names, of InstanceList.shapes() and of positions().
"""
import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def whole_process(cmd, runs):
    times = []
    for _ in range(runs + 1):
        t = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    return statistics.median(times[1:])


def in_process(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file", nargs="?", default="/tmp/lb/instances.ig")
    ap.add_argument("--brindle", default=str(HERE.parent / "build" / "tools" / "brindle" / "brindle"))
    ap.add_argument("-n", "--runs", type=int, default=5)
    args = ap.parse_args()

    import numpy  # noqa: F401  (a script that uses the arrays has NumPy loaded)
    import brindle

    cpp = whole_process([args.brindle, args.file], args.runs)
    py = whole_process([sys.executable, "-c", "import brindle, sys; brindle.load(sys.argv[1])", args.file], args.runs)
    print(f"whole process: brindle {cpp:.3f} s, python load {py:.3f} s, ratio {py / cpp:.2f}")

    g = brindle.load(args.file)
    n = len(g.instances)
    print(f"{args.file}: {os.path.getsize(args.file) / 1e6:.1f} MB, {n} instances")
    print(f"brindle.load        {in_process(lambda: brindle.load(args.file), args.runs):.3f} s")

    def iterate():
        for inst in g.instances:
            inst.shape

    print(f"iterate .shape      {in_process(iterate, args.runs):.3f} s")
    print(f"instances.shapes()  {in_process(g.instances.shapes, args.runs):.3f} s")
    print(f"positions()         {in_process(g.instances.positions, args.runs) * 1000:.1f} ms")
    print(f"rotations()         {in_process(g.instances.rotations, args.runs) * 1000:.1f} ms")


if __name__ == "__main__":
    main()
