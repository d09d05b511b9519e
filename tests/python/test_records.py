"""The record classes and the lists of a group's sections."""
import copy
import inspect

import numpy
import pytest

import brindle

RECORDS = [brindle.Instance, brindle.Cluster, brindle.Portal, brindle.PointLight, brindle.NameEntry,
           brindle.GridSet, brindle.SurfaceGrid]


@pytest.mark.parametrize("cls", RECORDS, ids=lambda c: c.__name__)
def test_defaults_repr_and_equality(cls):
    r = cls()
    # The attributes are the JSON form's members, in its order.
    attributes = [name for name, v in vars(cls).items() if inspect.isgetsetdescriptor(v)]
    assert attributes == list(r.to_json())
    assert eval(repr(r), vars(brindle)) == r
    assert r == cls() and not (r != cls())
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cls(nope=1)


def test_instance_defaults_are_the_constructed_record():
    # But for the parent: none, as in the JSON form, not instance 0.
    i = brindle.Instance()
    assert (i.shape, i.name, i.flag, i.parent) == ("", "", False, -1)
    assert i == brindle.load_json({"instances": [{}]}).instances[0]
    assert i.position == (0, 0, 0) and i.scale == (0, 0, 0) and i.rotation == (0, 0, 0, 1)
    assert i.lightFlags == (False, False, False) and i.lightValues == (0, 0, 0, 255) and i.clusters == []
    light = brindle.PointLight()
    assert light.attenuation == (10, 30) and light.diffuse == (255, 255, 255, 255)
    assert brindle.Cluster(portals=[2]).portals == [2]


def test_keywords_set_and_compare():
    a = brindle.Instance(shape="barrel.shape", position=(1, 0, 2), scale=(1, 1, 1), parent=-1,
                         lightValues=(1, 2, 3, 4), clusters=[3, 1])
    assert a.shape == "barrel.shape" and a.position == (1.0, 0.0, 2.0) and a.parent == -1
    assert a.lightValues == (1, 2, 3, 4) and a.clusters == [3, 1]
    b = copy.copy(a)
    assert a == b
    b.name = "other"
    assert a != b and a.name == ""
    # Floats are float32: what is read is the stored value.
    a.position = (0.1, 0, 0)
    assert a.position[0] == float(numpy.float32(0.1))
    a.position = (float("inf"), float("-inf"), float("nan"))
    assert a.position[0] == float("inf") and numpy.isnan(a.position[2])
    a.name = b"\xff\xfe"
    assert a.name == b"\xff\xfe" and a.to_json()["name"] == {"bytes": "fffe"}


@pytest.mark.parametrize("cls, attr, value, error, words", [
    (brindle.Instance, "position", (1, 2), ValueError, "Instance.position: must hold 3 numbers, not 2"),
    (brindle.Instance, "position", "abc", TypeError, "Instance.position"),
    (brindle.Instance, "position", (1, "a", 2), TypeError, r"Instance.position\[1\]"),
    (brindle.Instance, "position", (1e39, 0, 0), ValueError, "out of the range of a float"),
    (brindle.Instance, "rotation", (0, 0, 1), ValueError, "Instance.rotation"),
    (brindle.Instance, "scale", None, TypeError, "Instance.scale"),
    (brindle.Instance, "parent", 1.5, TypeError, "Instance.parent"),
    (brindle.Instance, "parent", 2 ** 31, ValueError, "Instance.parent"),
    (brindle.Instance, "shape", 3, TypeError, "Instance.shape"),
    (brindle.Instance, "name", 5, TypeError, "Instance.name"),
    (brindle.Instance, "lightValues", (300, 0, 0, 0), ValueError, "Instance.lightValues: /lightValues/0: integer 300"),
    (brindle.Instance, "lightValues", (1, 2, 3), ValueError, "Instance.lightValues"),
    (brindle.Instance, "lightFlags", ("yes", False, False), TypeError, "Instance.lightFlags"),
    (brindle.Instance, "clusters", [-1], ValueError, "Instance.clusters"),
    (brindle.Instance, "clusters", [2 ** 70], ValueError, "Instance.clusters"),
    (brindle.SurfaceGrid, "cells", [(1, 2, 300, 4)], ValueError, "SurfaceGrid.cells: /cells/0/2: integer 300"),
    (brindle.SurfaceGrid, "width", -1, ValueError, "SurfaceGrid.width"),
    (brindle.PointLight, "diffuse", (1, 2, 3), ValueError, "PointLight.diffuse"),
    (brindle.Cluster, "volume", [(1, 2, 3)], ValueError, "Cluster.volume"),
    (brindle.Cluster, "portals", [-2], ValueError, "Cluster.portals"),
    (brindle.GridSet, "grids", [1], TypeError, "GridSet.grids"),
    (brindle.NameEntry, "first", "x", TypeError, "NameEntry.first"),
])
def test_bad_values_name_the_attribute(cls, attr, value, error, words):
    r = cls()
    before = r.to_json()
    with pytest.raises(error, match=words):
        setattr(r, attr, value)
    assert r.to_json() == before, "a refused value changes nothing"
    with pytest.raises(error):
        cls(**{attr: value})


def test_instance_list_behaves_as_a_list(village):
    instances = village.instances
    shapes = [i.shape for i in instances]
    assert len(instances) == 50 and instances[-1].shape == shapes[-1]
    assert [i.shape for i in instances[3:10:2]] == shapes[3:10:2]
    assert [i.shape for i in instances[::-1]] == shapes[::-1]
    assert instances.shapes() == shapes
    with pytest.raises(IndexError):
        instances[50]
    with pytest.raises(IndexError):
        instances[-51]

    # An element is a view: a change reaches the group.
    instances[-1].shape = "changed.shape"
    assert village.instances[49].shape == "changed.shape"

    # What is appended or inserted is a copy: the caller's record stays its own.
    added = brindle.Instance(shape="barrel.shape")
    instances.append(added)
    added.name = "after the append"
    assert len(instances) == 51 and instances[50].name == "" and added.name == "after the append"
    instances.insert(0, brindle.Instance(shape="first.shape"))
    assert instances[0].shape == "first.shape" and instances[1].shape == shapes[0]

    del instances[0]
    del instances[-1]
    assert instances.shapes()[:49] == shapes[:49]
    del instances[10:20]
    assert instances.shapes() == shapes[:10] + shapes[20:49] + ["changed.shape"]

    popped = instances.pop()
    assert popped.shape == "changed.shape" and len(instances) == 39
    instances[0] = brindle.Instance(shape="set.shape")
    assert instances[0].shape == "set.shape"
    more = [brindle.Instance(shape="a"), brindle.Instance(shape="b")]
    instances.extend(more)
    more[1].shape = "b2"
    assert instances.shapes()[-2:] == ["a", "b"]
    with pytest.raises(TypeError):
        instances.extend([brindle.Instance(), 3])
    assert instances.shapes()[-1] == "b", "nothing is added from a list that holds a non-record"
    instances.clear()
    assert len(instances) == 0 and village.dumps()


def test_one_template_appended_and_inserted_again_and_again(village):
    for lst, make in [(village.instances, lambda: brindle.Instance(shape="t.shape")),
                      (village.clusters, lambda: brindle.Cluster(name="t")),
                      (village.pointLights.lights, lambda: brindle.PointLight(name="t"))]:
        lst.clear()
        template = make()
        for x in range(5):
            if hasattr(template, "position"):
                template.position = (x, 0, 0)
            else:
                template.name = f"t{x}"
            (lst.append if x % 2 else lambda r: lst.insert(len(lst), r))(template)
        got = [r.position[0] if hasattr(r, "position") else r.name for r in lst]
        assert got == ([0, 1, 2, 3, 4] if hasattr(template, "position") else [f"t{x}" for x in range(5)])
    # And a view of the same list appended is a copy of that element.
    village.instances.append(village.instances[0])
    village.instances[-1].position = (9, 9, 9)
    assert village.instances[0].position == (0, 0, 0)
    entry = brindle.NameEntry(key="k", first=1)
    village.pointLights.nameTable.append(entry)
    entry.first = 2
    assert [e.first for e in village.pointLights.nameTable if e.key == "k"] == [1] and entry.first == 2


def test_a_view_taken_before_a_removal_is_refused(village):
    fifth = village.instances[5]
    last = village.instances[-1]
    village.instances.append(brindle.Instance())
    assert fifth.shape == village.instances[5].shape, "an append moves nothing"
    del village.instances[0]
    with pytest.raises(IndexError, match="out of date"):
        fifth.shape
    with pytest.raises(IndexError, match="out of date"):
        last.position = (0, 0, 0)


def test_arrays_are_copies(village):
    pos = village.instances.positions()
    assert pos.shape == (50, 3) and pos.dtype == numpy.float32
    assert tuple(pos[7]) == village.instances[7].position
    rot, scale = village.instances.rotations(), village.instances.scales()
    assert rot.shape == (50, 4) and tuple(rot[3]) == village.instances[3].rotation
    assert tuple(scale[3]) == village.instances[3].scale
    pos[7] = 99
    assert village.instances[7].position != (99, 99, 99)
    village.instances.set_positions(pos)
    assert village.instances[7].position == (99, 99, 99)
    with pytest.raises(ValueError, match=r"\(50, 3\)"):
        village.instances.set_positions(pos[:3])
    assert brindle.Group().instances.positions().shape == (0, 3)


def test_clusters_and_portals_keep_their_links(village, tmp_path):
    links = [c.portals for c in village.clusters]
    assert any(links)
    name = village.portals[1].name
    # A portal removed leaves the clusters that listed it; the others shift.
    del village.portals[0]
    expected = [[k - 1 for k in l if k != 0] for l in links]
    assert [c.portals for c in village.clusters] == expected
    assert village.portals[0].name == name
    village.portals.insert(0, brindle.Portal(name="new", polygon=[(0, 0, 0), (1, 0, 0), (1, 1, 0)]))
    assert [c.portals for c in village.clusters] == [[k + 1 for k in l] for l in expected]
    village.clusters.append(brindle.Cluster(name="cellar", portals=[0, 1]))
    village.clusters[0].portals = [0]
    with pytest.raises(ValueError, match="past the last portal"):
        village.clusters[0].portals = [len(village.portals)]
    with pytest.raises(ValueError, match="past the last portal"):
        village.clusters.append(brindle.Cluster(portals=[99]))
    dumped = brindle.loads(village.dumps()).to_json()
    assert dumped == village.to_json()
    assert dumped["clusters"][-1] | {} == village.clusters[-1].to_json()
    assert dumped["clusters"][0]["portals"] == [0]


def test_maps_are_lists_in_key_order(village):
    table = village.pointLights.nameTable
    keys = [e.key for e in table]
    assert keys == sorted(keys)
    table.append(brindle.NameEntry(key="aaa", first=1, second=2))
    assert table[0].key == "aaa" and table[0].second == 2
    with pytest.raises(ValueError, match="already"):
        table.append(brindle.NameEntry(key="aaa"))
    entry = table[0]
    entry.key = "zzz"
    assert table[-1].key == "zzz" and entry.first == 1
    sets = village.surfaceLighting.gridSets
    grids = sets[0].grids
    grids[0].cells = [(1, 2, 3, 4)] * len(grids[0].cells)
    sets[0].grids = grids
    assert sets[0].grids[0].cells[0] == (1, 2, 3, 4)
    village.surfaceLighting.gridFactors = (2, 3)
    assert brindle.loads(village.dumps()).to_json() == village.to_json()
    del sets[0]
    assert len(sets) == len(village.to_json()["surfaceLighting"]["gridSets"])


def test_group_members(village):
    assert village.groupFlag is True or village.groupFlag is False
    village.groupFlag = False
    village.groupPosition = (1, 2, 3)
    j = brindle.loads(village.dumps()).to_json()
    assert j["groupFlag"] is False and j["groupPosition"] == [1.0, 2.0, 3.0]
    with pytest.raises(TypeError):
        village.groupFlag = 1
    with pytest.raises(ValueError, match="version must be 0 to 5"):
        village.dumps(version=6)
    empty = brindle.Group()
    assert empty.version == 5 and len(empty.instances) == 0
    assert brindle.loads(empty.dumps()).to_json() == empty.to_json()


def test_removing_several_portals_and_clusters_renumbers_the_links(village):
    links = [c.portals for c in village.clusters]
    n = len(village.portals)
    del village.portals[::2]
    new = {old: k for k, old in enumerate(range(1, n, 2))}
    renumbered = [[new[k] for k in l if k in new] for l in links]
    assert [c.portals for c in village.clusters] == renumbered
    del village.clusters[1:3]
    assert [c.portals for c in village.clusters] == renumbered[:1] + renumbered[3:]
    assert brindle.loads(village.dumps()).to_json() == village.to_json()
