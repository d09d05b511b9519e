"""The record attributes on their fields: the values they give against the
group's JSON form, values of other Python types against plain ones, the
errors at the edges of each field's range, equality."""
import json
import math
import struct

import numpy
import pytest

import brindle

from test_roundtrip import stored_form_doc


def sections(g):
    j = g.to_json()
    return [(g.instances, j["instances"]), (g.clusters, j["clusters"]), (g.portals, j["portals"]),
            (g.pointLights.lights, j["pointLights"]["lights"]), (g.pointLights.nameTable, j["pointLights"]["nameTable"]),
            (g.surfaceLighting.gridSets, j["surfaceLighting"]["gridSets"])]


def items(d):
    """A JSON object's members in order, inner objects too."""
    if isinstance(d, dict):
        return [(k, items(v)) for k, v in d.items()]
    if isinstance(d, list):
        return [items(v) for v in d]
    return d


def test_a_record_gives_the_members_of_its_group_s_json_form(village):
    # Odd values too: bytes that are not UTF-8, infinities, a NaN, float32
    # values that print long.
    village.instances[0].name = b"\xff\x00"
    village.instances[0].position = (float("inf"), 0.1, -0.0)
    village.clusters[0].volume = [(float("nan"), 1e-40, 3.4028235e38, 1 / 3)]
    village.pointLights.lights[0].attenuation = (float("-inf"), 0.3)
    village.portals[0].name = "é"
    village = brindle.loads(village.dumps())
    for records, members in sections(village):
        assert len(records) == len(members) > 0
        for r, m in zip(records, members):
            assert items(r.to_json()) == items(m)
            assert [name for name in type(r).__dict__ if name in m] == list(m)
    grids = village.surfaceLighting.gridSets[0].grids
    assert [items(g.to_json()) for g in grids] == items(village.to_json()["surfaceLighting"]["gridSets"][0]["grids"])
    # The floats an attribute gives are the stored float32 values.
    assert village.clusters[0].volume[0][1:] == (float(numpy.float32(1e-40)), float(numpy.float32(3.4028235e38)),
                                                  float(numpy.float32(1 / 3)))
    assert math.isnan(village.clusters[0].volume[0][0])
    assert village.instances[0].name == b"\xff\x00" and village.pointLights.lights[0].attenuation[0] == float("-inf")


# The same value given as a plain Python value and as another kind of value
# (NumPy arrays and scalars, strings of floats, numbers for bools, 3-value
# cells): the record they give is the same.
SAME = [
    (brindle.Instance, "lightValues", (1, 2, 3, 255), numpy.array([1, 2, 3, 255])),
    (brindle.Instance, "lightFlags", (True, False, True), (1, 0, 200)),
    (brindle.Instance, "flag", True, 1),
    (brindle.Instance, "flag", False, numpy.float64(0)),
    (brindle.Instance, "clusters", [4, 2 ** 32 - 1], (numpy.uint32(4), 2.0 ** 32 - 1)),
    (brindle.Instance, "name", "barrel", b"barrel"),
    (brindle.Cluster, "volume", [(1.5, 2, 3, 4)], numpy.array([[1.5, 2, 3, 4]])),
    (brindle.Cluster, "box", ((0, 1, 2), (3, 4, 5)), [numpy.arange(3.0), [3, 4, 5]]),
    (brindle.Cluster, "flags", (False, True), [0.0, 1]),
    (brindle.Cluster, "portals", [3, 1], numpy.array([3, 1])),
    (brindle.Portal, "polygon", [(0.1, 0, 0), (1, 1, 1)], numpy.array([[0.1, 0, 0], [1, 1, 1]], dtype=numpy.float32)),
    (brindle.PointLight, "attenuation", (float("inf"), 2.5), ("inf", numpy.float64(2.5))),
    (brindle.PointLight, "spotAngles", (0.25, 1e30), (numpy.float32(0.25), 1e30)),
    (brindle.PointLight, "position", (3.4028234663852886e38, -3.4028234663852886e38, 0), (3.40282356e38, -3.40282356e38, -0)),
    (brindle.PointLight, "diffuse", (1, 2, 3, 4), numpy.array([1, 2, 3, 4], dtype=numpy.uint8)),
    (brindle.PointLight, "type", -5, numpy.int16(-5)),
    (brindle.NameEntry, "first", 7, 7.0),
    (brindle.NameEntry, "key", "k", b"k"),
    (brindle.SurfaceGrid, "cells", [(1, 2, 3, 255), (5, 6, 7, 8)], [[1, 2, 3], numpy.array([5, 6, 7, 8])]),
    (brindle.SurfaceGrid, "origin", (0.5, -2), [0.5, numpy.int8(-2)]),
]


@pytest.mark.parametrize("cls, attr, plain, other", SAME, ids=lambda v: getattr(v, "__name__", None))
def test_a_value_of_another_kind_gives_the_same_record(cls, attr, plain, other):
    a, b = cls(**{attr: plain}), cls()
    setattr(b, attr, other)
    assert a == b and items(a.to_json()) == items(b.to_json())
    assert getattr(a, attr) == getattr(b, attr)
    assert type(getattr(a, attr)) is type(getattr(cls(), attr))


# At the edges of each field's range, and the value at fault named as the
# form's reader names it: the first in the order it reads the values.
EDGES = [
    (brindle.Instance, "lightValues", (0, 0, 0, 256), ValueError, "/lightValues/3: integer 256 is out of range 0 to 255"),
    (brindle.Instance, "lightValues", (300, 0, 0, 300), ValueError, "/lightValues/3: integer 300"),
    (brindle.Instance, "lightValues", (0, 0, 0, -1), ValueError, "/lightValues/3: integer -1"),
    (brindle.Instance, "lightFlags", ("a", "b", True), TypeError, "/lightFlags/1: must be true or false"),
    (brindle.Instance, "lightFlags", (True, 256, True), ValueError, "/lightFlags/1: integer 256"),
    (brindle.Instance, "lightFlags", (True, True), ValueError, "/lightFlags: must hold 3 values, not 2"),
    (brindle.Instance, "flag", 0.5, TypeError, "/flag: must be an integer, but is a fraction"),
    (brindle.Instance, "clusters", [0, 2 ** 32], ValueError, "/clusters/1: integer 4294967296"),
    (brindle.Instance, "clusters", 3, TypeError, "/clusters: must be an array, but is number"),
    (brindle.Instance, "name", [1], TypeError, "/name: must be a string, but is array"),
    (brindle.Instance, "name", 2 ** 70, ValueError, "integer 1180591620717411303424 is out of range"),
    (brindle.Cluster, "box", [(1, 2, 3)], ValueError, "/box: must hold 2 values, not 1"),
    (brindle.Cluster, "box", [(1, 2, 3), (1, 2)], ValueError, "/box/1: must hold 3 values, not 2"),
    (brindle.Cluster, "volume", [(1, 2, 3, 4), (1, 2, 3, "x")], ValueError, "/volume/1/3: \"x\" is not a float"),
    (brindle.Cluster, "portals", [1, -1], ValueError, "integer -1 is out of range 0 to 4294967295"),
    (brindle.Portal, "polygon", [(0, 0, 3.5e38)], ValueError, "/polygon/0/2: number 3.5e\\+38 is out of the range"),
    (brindle.Portal, "polygon", [b"\xff"], TypeError, "/polygon/0: must be an array, but is object"),
    (brindle.PointLight, "type", 2 ** 31, ValueError, "/type: integer 2147483648 is out of range"),
    (brindle.PointLight, "ambient", (1, 2, 3, None), TypeError, "cannot hold a value of type NoneType"),
    (brindle.NameEntry, "second", -1, ValueError, "/second: integer -1 is out of range 0 to 4294967295"),
    (brindle.NameEntry, "key", 3, TypeError, "must be a string, but is number"),
    (brindle.SurfaceGrid, "cells", [(1, 2)], ValueError, "/cells/0: a cell holds 3 or 4 values, not 2"),
    (brindle.SurfaceGrid, "cells", [(1, 2, 3, 4), (1, 2, 300)], ValueError, "/cells/1/2: integer 300"),
    (brindle.SurfaceGrid, "height", 2 ** 32, ValueError, "/height: integer 4294967296"),
]


@pytest.mark.parametrize("cls, attr, value, error, words", EDGES, ids=lambda v: getattr(v, "__name__", None))
def test_values_past_a_field_s_range(cls, attr, value, error, words):
    r = cls()
    before = r.to_json()
    with pytest.raises(error, match=f"^{cls.__name__}\\.{attr}: (.* )?{words}"):
        setattr(r, attr, value)
    assert r.to_json() == before


def test_the_largest_values_of_each_field_are_kept():
    i = brindle.Instance(lightValues=(255, 0, 255, 0), clusters=[2 ** 32 - 1, 0])
    assert i.lightValues == (255, 0, 255, 0) and i.clusters == [2 ** 32 - 1, 0]
    light = brindle.PointLight(type=-2 ** 31, position=(3.4028235e38, -1e-45, 0))
    assert light.type == -2 ** 31 and light.position[0] == float(numpy.float32(3.4028235e38))
    assert light.position[1] == -float(numpy.float32(1e-45))
    assert brindle.NameEntry(first=2 ** 32 - 1).first == 2 ** 32 - 1


def nan(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def test_equality_is_the_json_form_s():
    # NaNs of the same bits are equal, of other bits not; zeros of either
    # sign are equal.
    a = brindle.PointLight(attenuation=(float("nan"), 0.0))
    assert a == a.copy()
    assert brindle.PointLight(attenuation=(-0.0, 1)) == brindle.PointLight(attenuation=(0.0, 1))
    p = brindle.Portal(polygon=[(nan(0x7FC00001), 0, 0)])
    assert p == p.copy() and p != brindle.Portal(polygon=[(float("nan"), 0, 0)])
    assert p.to_json()["polygon"][0][0] == "nan(0x7FC00001)"
    s = brindle.GridSet(key="a", grids=[brindle.SurfaceGrid(cells=[(1, 2, 3, 4)])])
    assert s == s.copy() and s != brindle.GridSet(key="a", grids=[brindle.SurfaceGrid(cells=[(1, 2, 3, 5)])])
    assert s != brindle.GridSet(key="b", grids=s.grids)
    assert brindle.Cluster(portals=[1]) != brindle.Cluster(portals=[2])


def test_a_bool_set_true_keeps_its_stored_byte():
    g = brindle.load_json(stored_form_doc())
    g.instances[1].flag = True
    g.instances[2].lightFlags = (False, True, True)
    g.clusters[0].flags = (True, False)
    j = brindle.loads(g.dumps()).to_json()
    assert j["instances"][1]["flag"] == 7 and j["instances"][2]["lightFlags"] == [False, 200, True]
    assert j["clusters"][0]["flags"] == [2, False]
    g.clusters[0].flags = (False, False)
    g.clusters[0].flags = (True, False)
    assert brindle.loads(g.dumps()).to_json()["clusters"][0]["flags"] == [True, False]


def test_a_list_element_set_from_a_record_keeps_the_group_s_links(village):
    links = [c.portals for c in village.clusters]
    village.portals[0] = brindle.Portal(name="new door", polygon=[(0, 0, 0), (1, 0, 0), (1, 1, 0)])
    village.clusters[1] = village.clusters[0]
    assert village.portals[0].name == "new door" and village.clusters[1] == village.clusters[0]
    assert [c.portals for c in village.clusters] == [links[0], links[0]] + links[2:]
    again = brindle.loads(village.dumps())
    assert again.to_json() == village.to_json()


def test_load_json_reads_text_as_igkit_build_does(village):
    text = json.dumps(village.to_json())
    assert brindle.load_json(text).dumps() == village.dumps()
    assert brindle.load_json(text.encode()).dumps() == village.dumps()
    with pytest.raises(ValueError, match="^load_json: /instances/0/lightValues: must hold 4 values, not 3$"):
        brindle.load_json('{"instances": [{"lightValues": [1, 2, 3]}]}')
    with pytest.raises(ValueError, match=r"^load_json: byte \d+: "):
        brindle.load_json("[")
