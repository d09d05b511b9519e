"""What a script sees of files that do not load or cannot be read, and
igkit check's findings through brindle.check."""
import os
import re
import threading

import pytest

import brindle
from conftest import SOURCE, bad_cases, bad_group, igkit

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
