"""Shared fixtures of the module's tests: the samples, the built tools, and
a builder of the bad-input group the C++ loader and check tests use."""
import json
import os
import struct
import subprocess
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KV_SOURCE_DIR", Path(__file__).resolve().parents[2]))
BUILD = Path(os.environ.get("KV_BUILD_DIR", SOURCE / "build"))
IGKIT = os.environ.get("IGKIT_EXE", str(BUILD / "tools" / "igkit" / "igkit"))
BRINDLE = os.environ.get("BRINDLE_EXE", str(BUILD / "tools" / "brindle" / "brindle"))

# Every sample group and its JSON source.
SAMPLE_GROUPS = [SOURCE / "samples" / "village.ig"] + sorted((SOURCE / "samples" / "old").glob("v*.ig"))
SAMPLE_JSON = [SOURCE / "samples" / "village.json", SOURCE / "samples" / "old" / "small.json"]


def igkit(*args, check=True):
    """Runs the built igkit; its completed process."""
    r = subprocess.run([IGKIT, *map(str, args)], capture_output=True, stdin=subprocess.DEVNULL)
    if check and r.returncode != 0:
        raise AssertionError(f"igkit {args}: status {r.returncode}: {r.stderr.decode()}")
    return r


def igkit_build(json_path, out, version=None):
    """The bytes igkit build writes for a JSON file."""
    args = ["build", json_path, "-o", out]
    if version is not None:
        args += ["--version", version]
    igkit(*args)
    return Path(out).read_bytes()


def igkit_dump(path):
    return json.loads(igkit("dump", path).stdout)


def brindle_shapes(path):
    """The shape names the built brindle tool lists (status 1 is success)."""
    r = subprocess.run([BRINDLE, str(path)], capture_output=True, stdin=subprocess.DEVNULL)
    assert r.returncode == 1, r.stderr
    return r.stdout.decode().splitlines()


class Bytes:
    """Little-endian bytes as the group files store them."""

    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        self.b += struct.pack("<B", v)
        return self

    def u32(self, v):
        self.b += struct.pack("<I", v & 0xFFFFFFFF)
        return self

    def i32(self, v):
        self.b += struct.pack("<i", v)
        return self

    def f32(self, *v):
        for x in v:
            self.b += struct.pack("<f", x)
        return self

    def s(self, text):
        data = text.encode()
        return self.u32(len(data)).raw(data)

    def raw(self, data):
        self.b += data
        return self


# The spots of the bad-input table, in the order of tests/bad_group.h.
COUNT_SPOTS = ["GridSetCount", "GridCount", "CellCount", "LightCount", "NameTableCount", "ClusterCount",
               "PlaneCount", "PortalCount", "PointCount", "LinkCount", "InstanceCount", "ClusterIndexCount",
               "NameLength"]
VERSION_SPOTS = ["GroupVersion", "SurfaceVersion", "GridSetVersion", "GridVersion", "CellVersion",
                 "LightSetVersion", "NamedLightVersion", "LightVersion", "ClusterVersion", "BoxVersion",
                 "PortalVersion", "InstanceVersion"]


def bad_group(spot=None, bad=0):
    """A version 5 group with one of everything; at spot, a count, version or
    index replaced by bad (the table of tests/bad_group.h)."""
    pick = lambda s, good: bad if spot == s else good
    b = Bytes()
    b.raw(b"GRPT").u8(pick("GroupVersion", 5)).u8(1)
    b.u8(pick("SurfaceVersion", 0)).f32(1, 1).u32(pick("GridSetCount", 1)).s("set")
    b.u8(pick("GridSetVersion", 0)).u32(pick("GridCount", 1))
    b.u8(pick("GridVersion", 0)).f32(0, 0).u32(1).u32(1).u32(pick("CellCount", 1))
    b.u8(pick("CellVersion", 1)).u8(1).u8(2).u8(3).u8(4)
    b.u8(pick("LightSetVersion", 0)).u32(pick("LightCount", 1))
    b.u8(pick("NamedLightVersion", 0)).u8(pick("LightVersion", 1)).i32(0).f32(0, 1, 0).f32(0.5, 1)
    b.f32(0, 0, 0).raw(bytes([0, 0, 0, 255] + [255] * 8))
    b.f32(10, 30).s("lamp").raw(bytes(12))
    b.u32(pick("NameTableCount", 1)).s("lamp").u32(0).u32(0)
    b.f32(0, 0, 0)
    b.u32(pick("ClusterCount", 1)).u8(pick("ClusterVersion", 1)).s("room").u32(pick("PlaneCount", 1))
    b.f32(0, 0, 1, 0).u8(pick("BoxVersion", 0)).f32(0, 0, 0).f32(1, 1, 1).u8(0).u8(0)
    b.u32(pick("PortalCount", 1)).u8(pick("PortalVersion", 0)).u32(pick("PointCount", 1)).f32(0, 0, 0).s("door")
    b.u32(pick("LinkCount", 1)).u32(pick("LinkIndex", 0))
    b.u32(pick("InstanceCount", 1)).u8(pick("InstanceVersion", 4)).raw(bytes([255, 0, 0, 0, 0, 0, 0]))
    b.s("inst").u8(0).u32(pick("ClusterIndexCount", 1)).u32(0)
    if spot == "NameLength":
        b.u32(bad).raw(b"n" * 64)
    else:
        b.s("house.shape")
    b.f32(0, 0, 0).f32(0, 0, 0, 1).f32(1, 1, 1).i32(-1)
    return bytes(b.b)


def bad_cases():
    """Every count with values that cannot be, both ends of the link index,
    every version too new."""
    cases = []
    for spot in COUNT_SPOTS:
        for bad in (0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 1000000, 2):
            if not (spot == "NameLength" and bad == 2):
                cases.append((spot, bad))
    cases += [("LinkIndex", 1), ("LinkIndex", 0xFFFFFFFF)]
    cases += [(spot, 9) for spot in VERSION_SPOTS]
    return cases


@pytest.fixture
def village():
    import brindle
    return brindle.load(SOURCE / "samples" / "village.ig")


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter with the module; its completed
    process (text). A hang past timeout fails the test."""
    import sys
    try:
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, cwd=os.environ.get("TMPDIR", "/tmp"))
    except subprocess.TimeoutExpired:
        raise AssertionError(f"the interpreter did not finish within {timeout} s:\n{code}")
