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
    names, of InstanceList.shapes() and of positions();
  - microseconds per read and per write of single attributes: the
    instances' name, flag, lightValues, clusters, shape and position on views
    of the file's instances, and one attribute of each other record kind on
    views of records added to the group (a write sets the value read). The
    loop's own cost, measured without the attribute, is taken off.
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

    def iterate_names():
        for inst in g.instances:
            inst.name

    print(f"iterate .name       {in_process(iterate_names, args.runs):.3f} s")
    print(f"instances.shapes()  {in_process(g.instances.shapes, args.runs):.3f} s")
    print(f"positions()         {in_process(g.instances.positions, args.runs) * 1000:.1f} ms")
    print(f"rotations()         {in_process(g.instances.rotations, args.runs) * 1000:.1f} ms")
    attribute_times(g, args.runs)


def per_call(records, attr, runs, write):
    """Median microseconds of one read (or write) of attr over records."""
    values = [getattr(r, attr) for r in records]
    pairs = list(zip(records, values))

    def empty():
        for r, v in pairs:
            pass

    if write:
        def loop():
            for r, v in pairs:
                setattr(r, attr, v)
    else:
        def loop():
            for r, v in pairs:
                getattr(r, attr)
    base = in_process(empty, runs)
    return max(0.0, in_process(loop, runs) - base) / len(pairs) * 1e6


def attribute_times(g, runs):
    import brindle
    views = g.instances[:min(len(g.instances), 100000)]
    cases = [(f"Instance.{a}", views, a) for a in ("name", "flag", "lightValues", "clusters", "shape", "position")]
    # The other kinds: records added to the group, read through their views.
    count = 2000
    g.portals.extend(brindle.Portal(name=f"p{k}", polygon=[(0, 0, 0), (1, 0, k), (1, 1, 0)]) for k in range(count))
    g.clusters.extend(brindle.Cluster(name=f"c{k}", volume=[(0, 0, 1, k)]) for k in range(count))
    g.pointLights.lights.extend(brindle.PointLight(name=f"l{k}", diffuse=(k % 256, 1, 2, 3)) for k in range(count))
    g.pointLights.nameTable.extend(brindle.NameEntry(key=f"k{k:05}", first=k) for k in range(count))
    grid = brindle.SurfaceGrid(origin=(0, 0), width=4, height=4, cells=[(1, 2, 3, 4)] * 16)
    g.surfaceLighting.gridSets.extend(brindle.GridSet(key=f"s{k:05}", grids=[grid]) for k in range(count))
    cases += [
        ("Cluster.volume", g.clusters[-count:], "volume"),
        ("Portal.polygon", g.portals[-count:], "polygon"),
        ("PointLight.diffuse", g.pointLights.lights[-count:], "diffuse"),
        ("NameEntry.first", list(g.pointLights.nameTable)[-count:], "first"),
        ("GridSet.grids", list(g.surfaceLighting.gridSets)[-count:], "grids"),
        ("SurfaceGrid.cells", [grid.copy() for _ in range(count)], "cells"),
    ]
    print("attribute             read us  write us")
    for name, records, attr in cases:
        read = per_call(records, attr, runs, False)
        write = per_call(records, attr, runs, True)
        print(f"{name:20} {read:8.3f} {write:9.3f}")


if __name__ == "__main__":
    main()
