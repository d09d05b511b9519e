"""What a script sees of files that do not load or cannot be read, and
igkit check's findings through brindle.check."""
import os
import re
import threading

import numpy
import pytest

import brindle
from conftest import SOURCE, bad_cases, bad_group, igkit, run_python

CHECK_LINE = re.compile(r"^(?P<file>.*?):(?:(?P<offset>\d+):)? (?P<severity>\w+) (?P<code>IG\d+): (?P<message>.*?)"
                        r"(?: \[(?P<path>[^ ]*)\])?(?: \(\d+ in all\))?$")


def igkit_check(path):
    """The findings igkit check prints, parsed."""
    lines = igkit("check", path, check=False).stdout.decode().splitlines()
    out = []
    for line in lines:
        m = CHECK_LINE.match(line)
        assert m, line
        out.append((m["code"], m["severity"], int(m["offset"]) if m["offset"] else None, m["path"] or "",
                    m["message"]))
    return out


def as_tuples(findings):
    return [(f.code, f.severity, f.offset, f.path, f.message) for f in findings]


def test_the_table_is_valid_where_nothing_is_bad():
    g = brindle.loads(bad_group())
    assert len(g.instances) == 1 and g.instances[0].shape == "house.shape"


@pytest.mark.parametrize("spot, bad", bad_cases(), ids=lambda v: str(v))
def test_bad_input_raises_load_error_as_check_reports_it(spot, bad, tmp_path):
    path = tmp_path / "bad.ig"
    path.write_bytes(bad_group(spot, bad))
    with pytest.raises(brindle.LoadError) as info:
        brindle.load(path)
    e = info.value
    assert isinstance(e, ValueError)
    errors = [f for f in igkit_check(path) if f[1] == "error"]
    assert errors[0] == (e.code, "error", e.offset, e.path, e.message)
    assert e.file == str(path) and e.code in str(e)
    # The same from bytes, and through check.
    with pytest.raises(brindle.LoadError) as again:
        brindle.loads(path.read_bytes())
    assert (again.value.code, again.value.offset, again.value.path) == (e.code, e.offset, e.path)
    assert as_tuples(brindle.check(path)) == igkit_check(path)


def test_every_cut_of_a_sample_is_a_load_error():
    data = (SOURCE / "samples" / "village.ig").read_bytes()
    for cut in range(0, len(data), 97):
        with pytest.raises(brindle.LoadError) as info:
            brindle.loads(data[:cut], name="cut.ig")
        assert info.value.file == "cut.ig" and info.value.code.startswith("IG")
        assert info.value.offset is None or 0 <= info.value.offset <= cut


def test_check_matches_igkit_on_the_samples_and_a_cut(tmp_path):
    for path in [SOURCE / "samples" / "village.ig", *sorted((SOURCE / "samples" / "old").glob("*.ig"))]:
        assert as_tuples(brindle.check(path)) == igkit_check(path), path
    cut = tmp_path / "cut.ig"
    cut.write_bytes((SOURCE / "samples" / "village.ig").read_bytes()[:6996])
    findings = brindle.check(cut)
    assert as_tuples(findings) == igkit_check(cut)
    assert findings[0].code == "IG006" and findings[0].offset == 6984
    assert str(findings[0]).startswith(f"{cut}:6984: error IG006: ")
    data = cut.read_bytes()
    assert as_tuples(brindle.checks(data, name=str(cut))) == as_tuples(findings)


def test_files_that_cannot_be_read_raise_os_error(tmp_path):
    with pytest.raises(FileNotFoundError) as info:
        brindle.load(tmp_path / "missing.ig")
    assert info.value.filename == str(tmp_path / "missing.ig")
    with pytest.raises(IsADirectoryError):
        brindle.load(tmp_path)
    # A file name that is not UTF-8 comes back as Python decodes file names.
    odd = os.fsencode(tmp_path) + b"/\xff.ig"
    with pytest.raises(FileNotFoundError) as info:
        brindle.load(odd)
    assert info.value.filename == os.fsdecode(odd)
    with open(odd, "wb") as f:
        f.write(b"GRPT")
    with pytest.raises(brindle.LoadError) as info:
        brindle.load(odd)
    assert info.value.file == os.fsdecode(odd)
    with pytest.raises(OSError, match="not a regular file"):
        brindle.load("/dev/null")
    # A FIFO without a writer is refused at once, never waited on.
    fifo = tmp_path / "pipe.ig"
    os.mkfifo(fifo)
    done = []
    t = threading.Thread(target=lambda: done.append(pytest.raises(OSError, brindle.load, fifo)))
    t.start()
    t.join(20)
    assert done, "load waited on a FIFO"
    assert [f.code for f in brindle.check(tmp_path / "missing.ig")] == ["IG001"]
    if os.geteuid() != 0:
        locked = tmp_path / "locked.ig"
        locked.write_bytes(b"")
        locked.chmod(0)
        with pytest.raises(PermissionError):
            brindle.load(locked)


def test_saving_refuses_what_it_must_not_replace(village, tmp_path):
    with pytest.raises(OSError, match="only a regular file"):
        village.save(tmp_path)
    dangling = tmp_path / "dangling.ig"
    dangling.symlink_to(tmp_path / "nowhere")
    with pytest.raises(OSError, match="symbolic link"):
        village.save(dangling)
    assert not (tmp_path / "nowhere").exists()
    # Through a link to a file, the file is replaced and the link stays.
    target = tmp_path / "target.ig"
    target.write_bytes(b"old")
    link = tmp_path / "link.ig"
    link.symlink_to(target)
    village.save(link)
    assert link.is_symlink() and target.read_bytes() == village.dumps()
    fifo = tmp_path / "out.pipe"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match="no reader"):
        village.save(fifo)


def test_bad_json_documents(tmp_path):
    with pytest.raises(ValueError, match="/instances/0/lightValues/0: integer 300"):
        brindle.load_json({"instances": [{"lightValues": [300, 0, 0, 0]}]})
    with pytest.raises(ValueError, match="unknown member"):
        brindle.load_json({"instancez": []})
    with pytest.raises(TypeError):
        brindle.load_json({"instances": [{"shape": 3}]})
    with pytest.raises(ValueError, match="byte"):
        brindle.load_json("{not json")
    with pytest.raises(TypeError):
        brindle.load_json({"instances": [object()]})


def test_nothing_is_logged_or_left_behind(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for spot, bad in bad_cases()[:20]:
        with pytest.raises(brindle.LoadError):
            brindle.loads(bad_group(spot, bad))
    out, err = capfd.readouterr()
    assert out == "" and err == ""
    assert os.listdir(tmp_path) == []


def module_classes():
    return sorted(name for name, v in vars(brindle).items()
                  if isinstance(v, type) and not issubclass(v, BaseException))


# Calls that take arguments, per class: each must refuse an object whose
# __init__ never ran.
CALLS_WITH_ARGUMENTS = {
    "Group": ["o.save('never.ig')", "o.dumps(5)"],
    "InstanceList": ["o[0]", "o[0:1]", "o.append(brindle.Instance())", "o.insert(0, brindle.Instance())",
                     "o.extend([brindle.Instance()])", "o.pop(0)", "o.set_positions(numpy.zeros((0, 3)))",
                     "o.__setitem__(0, brindle.Instance())", "o.__delitem__(0)"],
    "Instance": ["setattr(o, 'shape', 'a')", "setattr(o, 'parent', 1)", "setattr(o, 'name', 'a')",
                 "o == brindle.Instance()", "brindle.Instance() == o"],
    "Cluster": ["setattr(o, 'portals', [0])"],
}


@pytest.mark.parametrize("name", module_classes())
def test_an_object_never_initialised_raises_type_error(name):
    # In a fresh interpreter: the fault was a SIGSEGV.
    code = f"""
import numpy, brindle
cls = brindle.{name}
calls = [c for c, m in (("repr(o)", "__repr__"), ("str(o)", "__str__")) if m in vars(cls)]
calls += {CALLS_WITH_ARGUMENTS.get(name, [])!r}
for attr, v in vars(cls).items():
    if attr.startswith("__") and attr not in ("__len__", "__iter__", "__next__", "__copy__"):
        continue
    if isinstance(v, property) or type(v).__name__ == "getset_descriptor":
        calls.append("o." + attr)
    elif callable(v):
        calls.append("o." + attr + "()")
for call in calls:
    o = cls.__new__(cls)
    try:
        eval(call)
    except TypeError as e:
        if "incompatible function arguments" in str(e) or "required positional" in str(e):
            continue
        assert "not initialized" in str(e), (call, str(e))
    else:
        raise AssertionError(call + " passed")
# As an argument of another object's method.
try:
    brindle.Group().instances.append(brindle.Instance.__new__(brindle.Instance))
except TypeError as e:
    assert "not initialized" in str(e)
print("refused", len(calls))
"""
    r = run_python(code)
    assert r.returncode == 0 and "refused" in r.stdout, r.stderr


def test_buffers_are_read_through_their_strides(tmp_path):
    data = (SOURCE / "samples" / "village.ig").read_bytes()
    village = brindle.loads(data).dumps()
    reversed_data = data[::-1]
    spread = bytearray(2 * len(data))
    spread[::2] = data
    for view in (memoryview(reversed_data)[::-1], memoryview(spread)[::2],
                 numpy.frombuffer(spread, dtype=numpy.uint8)[::2]):
        assert brindle.loads(view).dumps() == village
        assert [f.code for f in brindle.checks(view)] == [f.code for f in brindle.checks(data)]
    # Outside the view there is a whole group, inside a cut one.
    cut = memoryview(data + data)[len(data) + 100:][::-1][::-1]
    with pytest.raises(brindle.LoadError):
        brindle.loads(cut)


def test_a_reversed_view_of_a_large_mapping():
    # In a fresh interpreter: the fault was a SIGSEGV reading past the map.
    code = f"""
import mmap, brindle
data = open({str(SOURCE / "samples" / "village.ig")!r}, "rb").read()
size = 64 << 20
m = mmap.mmap(-1, size)
m[size - len(data):] = data[::-1]
# The view starts with the group; the zeros after it are bytes past its end.
print("same", brindle.loads(memoryview(m)[::-1]).dumps() == brindle.loads(data).dumps())
m[:len(data)] = data[::-1]
m[size - len(data):] = bytes(len(data))
try:
    brindle.loads(memoryview(m)[::-1])
except brindle.LoadError as e:
    print("refused", e.code)
print("findings", [f.code for f in brindle.checks(memoryview(m)[::-1])][:1])
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["same True", "refused IG002", "findings ['IG002']"]


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("from __index__")


def test_python_values_that_hold_themselves_or_nest_too_deep():
    x = []
    x.append(x)
    d = {}
    d["instances"] = [d]
    deep = []
    for _ in range(50000):
        deep = [deep]
    for call in (lambda: brindle.load_json({"instances": x}), lambda: brindle.load_json(d),
                 lambda: setattr(brindle.Cluster(), "portals", x), lambda: brindle.load_json({"instances": deep}),
                 lambda: setattr(brindle.Instance(), "clusters", deep), lambda: brindle.Cluster(volume=deep)):
        with pytest.raises(ValueError, match="holds itself|deeper than 256"):
            call()
    # Not too deep: the document's own error. A value met twice is no cycle.
    shallow = [{}]
    for _ in range(200):
        shallow = [shallow]
    with pytest.raises(TypeError) as info:
        brindle.load_json({"instances": shallow})
    assert "deeper" not in str(info.value)
    p = [0]
    g = brindle.load_json({"portals": [{}], "clusters": [{"portals": p}, {"portals": p}]})
    assert [c.portals for c in g.clusters] == [[0], [0]]


def test_converting_a_value_that_changes_its_container():
    # The dict's key freed while its value was converted was read after; the
    # freed string's memory taken by another reads as an unknown member.
    d = {}
    junk = []

    class Clearing(list):
        def __iter__(self):
            d.clear()
            junk.extend("".join(["xx", "xxxxxxx"]) for _ in range(1000))
            return iter([brindle.Instance().to_json()])

    d["".join(["inst", "ances"])] = Clearing()
    d["".join(["por", "tals"])] = []
    assert len(brindle.load_json(d).instances) == 1

    lst = [[1, 2]]

    class Shrinking(list):
        def __iter__(self):
            lst.clear()
            return iter([0])

    lst.append(Shrinking())
    assert brindle.Instance(clusters=[0]).clusters == [0]
    with pytest.raises((TypeError, ValueError)):
        brindle.Cluster(volume=lst)


def test_errors_of_the_callers_own_code_come_through():
    for call in (lambda: setattr(brindle.Instance(), "parent", RaisingIndex()),
                 lambda: setattr(brindle.Instance(), "clusters", [RaisingIndex()]),
                 lambda: setattr(brindle.Cluster(), "portals", [RaisingIndex()]),
                 lambda: brindle.Instance(lightValues=(RaisingIndex(), 0, 0, 0))):
        with pytest.raises(ZeroDivisionError, match="from __index__"):
            call()


@pytest.mark.parametrize("value, error", [(-2**31 - 1, ValueError), (2**31, ValueError), (2**64, ValueError),
                                          (True, TypeError), (1.0, TypeError), (-2**31, None), (2**31 - 1, None),
                                          (numpy.int64(-7), None)])
def test_parent_range(value, error):
    i = brindle.Instance(parent=5)
    if error is None:
        i.parent = value
        assert i.parent == value and brindle.loads(group_of(i).dumps()).instances[0].parent == value
    else:
        with pytest.raises(error, match="Instance.parent"):
            i.parent = value
        assert i.parent == 5


def group_of(instance):
    g = brindle.Group()
    g.instances.append(instance)
    return g
