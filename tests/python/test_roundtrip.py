"""Bytes and JSON: every sample at every version against what igkit builds
from the same JSON, and changes made from Python read back by the tools."""
import json

import numpy
import pytest

import brindle
from conftest import SAMPLE_GROUPS, SAMPLE_JSON, brindle_shapes, igkit_build, igkit_dump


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


def test_version_5_files_come_back_byte_for_byte():
    for path in SAMPLE_GROUPS:
        data = path.read_bytes()
        if data[4] == 5:
            assert brindle.loads(data).dumps() == data, path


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
