"""Bytes and JSON: every sample at every version against what igkit builds
from the same JSON, and changes made from Python read back by the tools."""
import json

import numpy
import pytest

import brindle
from conftest import SAMPLE_GROUPS, SAMPLE_JSON, SOURCE, brindle_shapes, igkit_build, igkit_dump


@pytest.mark.parametrize("source", SAMPLE_JSON, ids=lambda p: p.name)
@pytest.mark.parametrize("version", range(6))
def test_save_matches_igkit_build(source, version, tmp_path):
    expected = igkit_build(source, tmp_path / "expected.ig", version)
    g = brindle.load_json(source.read_text())
    assert g.dumps(version=version) == expected
    g.save(tmp_path / "saved.ig", version=version)
    assert (tmp_path / "saved.ig").read_bytes() == expected
    # The older file loads again and writes the same bytes at its version.
    again = brindle.loads(expected)
    assert again.version == version
    assert again.dumps(version=version) == expected


@pytest.mark.parametrize("path", SAMPLE_GROUPS, ids=lambda p: p.name)
def test_load_of_every_sample(path, tmp_path):
    data = path.read_bytes()
    g = brindle.load(path)
    assert g.version == data[4]
    # The JSON form is igkit dump's, and builds back to what igkit builds.
    assert g.to_json() == igkit_dump(path)
    (tmp_path / "g.json").write_text(json.dumps(g.to_json()))
    for version in sorted({5, g.version}):
        assert g.dumps(version) == igkit_build(tmp_path / "g.json", tmp_path / "out.ig", version), version
    assert brindle.load_json(g.to_json()).dumps(g.version) == g.dumps(g.version)
    assert [i.shape for i in g.instances] == brindle_shapes(path)


def test_every_sample_comes_back_byte_for_byte_at_its_version(tmp_path):
    # dumps and save write the version the group was read in unless told.
    for path in SAMPLE_GROUPS:
        data = path.read_bytes()
        g = brindle.loads(data)
        assert g.dumps() == data, path
        g.save(tmp_path / "out.ig")
        assert (tmp_path / "out.ig").read_bytes() == data, path
        assert brindle.loads(g.dumps(version=5)).version == 5


def stored_form_doc():
    """small.json as a file may store it beyond what its records write
    again: records in older versions, escaped version records, bool bytes
    other than 0 and 1."""
    doc = json.loads((SOURCE / "samples" / "old" / "small.json").read_text())
    doc["recordVersions"] = [
        {"kind": "group", "index": 0, "version": 5, "escaped": True},
        {"kind": "surface cell", "index": 2, "version": 0},
        {"kind": "named light", "index": 1, "version": 0, "escaped": True},
        {"kind": "cluster", "index": 1, "version": 0},
        {"kind": "instance", "index": 0, "version": 2},
        {"kind": "instance", "index": 2, "version": 4, "escaped": True},
    ]
    doc["instances"][1]["flag"] = 7
    doc["instances"][2]["lightFlags"][1] = 200
    doc["clusters"][0]["flags"][0] = 2
    return doc


@pytest.fixture
def stored(tmp_path):
    """The bytes igkit builds for stored_form_doc, and igkit's dump of them."""
    (tmp_path / "stored.json").write_text(json.dumps(stored_form_doc()))
    data = igkit_build(tmp_path / "stored.json", tmp_path / "stored.ig")
    return data, igkit_dump(tmp_path / "stored.ig")


def test_the_stored_form_is_kept_through_load_json_and_save(stored, tmp_path):
    data, dumped = stored
    assert dumped["recordVersions"] and dumped["instances"][1]["flag"] == 7
    g = brindle.loads(data)
    assert g.dumps() == data
    g.save(tmp_path / "out.ig")
    assert (tmp_path / "out.ig").read_bytes() == data
    assert g.to_json() == dumped
    assert brindle.load_json(dumped).dumps() == data
    assert brindle.load_json(json.dumps(dumped)).dumps() == data
    # In an older group version too, as igkit builds it.
    old = igkit_build(tmp_path / "stored.json", tmp_path / "old.ig", 3)
    assert brindle.loads(old).dumps() == old and brindle.loads(old).version == 3


def shifted(doc, kind, at, by):
    """doc with the notes of kind from index at on moved by by (removed when
    the index leaves the records)."""
    notes = []
    for n in doc.get("recordVersions", []):
        n = dict(n)
        if n["kind"] == kind and n["index"] >= at:
            n["index"] += by
            if n["index"] < at:
                continue
        notes.append(n)
    doc["recordVersions"] = notes
    return doc


def test_the_stored_form_follows_its_records_through_changes(stored, tmp_path):
    data, dumped = stored
    g = brindle.loads(data)
    # An insertion, a removal and enough appends to move every instance in
    # memory: each note stays with its record.
    g.instances.insert(0, brindle.Instance(shape="first.shape"))
    del g.instances[1]
    for k in range(100):
        g.instances.append(brindle.Instance(shape=f"late{k}.shape"))
    g.clusters.insert(0, brindle.Cluster(name="cellar"))
    g.surfaceLighting.gridSets.append(brindle.GridSet(key="attic", grids=[brindle.SurfaceGrid(cells=[(1, 2, 3, 4)] * 3)]))
    g.instances[1].name = "renamed"

    expected = json.loads(json.dumps(dumped))
    expected["instances"][0] = g.instances[0].to_json()
    expected["instances"][1]["name"] = "renamed"
    expected["instances"] += [i.to_json() for i in g.instances[3:]]
    expected["recordVersions"] = [n for n in expected["recordVersions"]
                                  if not (n["kind"] == "instance" and n["index"] == 0)]
    expected["clusters"].insert(0, g.clusters[0].to_json())
    shifted(expected, "cluster", 0, 1)
    # "attic" comes first in key order: the cells of "floor" move past its 3.
    expected["surfaceLighting"]["gridSets"].insert(0, g.surfaceLighting.gridSets[0].to_json())
    shifted(expected, "surface cell", 0, 3)
    shifted(expected, "grid set", 0, 1)
    shifted(expected, "grid", 0, 1)
    assert g.to_json() == expected
    (tmp_path / "expected.json").write_text(json.dumps(expected))
    assert g.dumps() == igkit_build(tmp_path / "expected.json", tmp_path / "expected.ig")
    # A bool set false and true again is stored as 1; the others keep their bytes.
    g.instances[1].flag = False
    g.instances[1].flag = True
    g.clusters[1].name = "hall 2"
    j = brindle.loads(g.dumps()).to_json()
    assert j["instances"][1]["flag"] is True and j["clusters"][1]["flags"][0] == 2
    assert j["instances"][2]["lightFlags"][1] == 200
    g.instances.clear()
    assert all(n["kind"] != "instance" for n in brindle.loads(g.dumps()).to_json()["recordVersions"])


def test_changes_reach_brindle_and_igkit_dump(village, tmp_path):
    lamp_heights = [i.position[1] for i in village.instances[1:] if i.shape.lower() == "lamp_post.shape"]
    assert lamp_heights, "the sample has lamp posts"
    for inst in village.instances:
        if inst.shape.lower() == "lamp_post.shape":
            x, y, z = inst.position
            inst.position = (x, y + 1.0, z)
    village.instances.append(brindle.Instance(shape="barrel.shape", position=(1, 0, 2), scale=(1, 1, 1), parent=-1))
    del village.instances[0]
    village.clusters[1].name = "renamed"
    village.pointLights.lights[0].attenuation = (2.0, 9.5)
    out = tmp_path / "town2.ig"
    village.save(out)

    shapes = brindle_shapes(out)
    assert shapes == [i.shape for i in village.instances]
    assert shapes[-1] == "barrel.shape" and len(shapes) == 50

    dumped = igkit_dump(out)
    assert dumped["instances"][-1]["position"] == [1.0, 0.0, 2.0]
    assert dumped["instances"][-1]["parent"] == -1
    assert dumped["clusters"][1]["name"] == "renamed"
    assert dumped["pointLights"]["lights"][0]["attenuation"] == [2.0, 9.5]
    lamps = [i["position"][1] for i in dumped["instances"] if i["shape"].lower() == "lamp_post.shape"]
    assert lamps == [float(numpy.float32(h + 1.0)) for h in lamp_heights]
    assert dumped == village.to_json()
