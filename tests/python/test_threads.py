"""Loading, saving and checking in several threads at once."""
import contextlib
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import brindle
from conftest import SOURCE, bad_group, run_python


def big_group(n):
    doc = brindle.load(SOURCE / "samples" / "village.ig").to_json()
    doc["instances"] += [{"shape": f"s{k % 97}.shape", "position": [k, -k, 0.5 * k], "scale": [1, 1, 1],
                          "clusters": [k % 3]} for k in range(n)]
    return brindle.load_json(doc)


def test_four_threads_load_at_once(tmp_path):
    g = big_group(20000)
    paths = []
    for k in range(4):
        g.instances[0].name = f"copy {k}"
        paths.append(tmp_path / f"g{k}.ig")
        g.save(paths[-1])
    expected = [p.read_bytes() for p in paths]
    bad = bad_group("InstanceCount", 0x7FFFFFFF)
    village = SOURCE / "samples" / "village.ig"
    village_codes = [f.code for f in brindle.check(village)]

    def work(k):
        out = []
        for _ in range(5):
            out.append(brindle.load(paths[k]).dumps())
            try:
                brindle.loads(bad)
            except brindle.LoadError as e:
                out.append(e.code)
            out.append([f.code for f in brindle.check(village)])
        return out

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(work, range(4)))
    bad_code = None
    for k, r in enumerate(results):
        assert r[0::3] == [expected[k]] * 5
        bad_code = bad_code or r[1]
        assert r[1::3] == [bad_code] * 5
        assert r[2::3] == [village_codes] * 5
    assert bad_code.startswith("IG")


def test_saves_in_threads_while_the_script_changes_the_group(tmp_path):
    g = big_group(5000)

    def save(k):
        return brindle.loads(g.dumps()).instances[0].shape

    with ThreadPoolExecutor(4) as pool:
        futures = [pool.submit(save, k) for k in range(8)]
        for k in range(200):
            g.instances[0].shape = f"shape {k}"
            g.instances.append(brindle.Instance(shape="late.shape"))
        shapes = [f.result() for f in futures]
    assert all(s.startswith("shape ") or s == "tavern.shape" for s in shapes)
    assert brindle.loads(g.dumps()).instances.shapes() == g.instances.shapes()


def test_arrays_from_threads_before_numpy_was_imported():
    # A fresh interpreter that never imported NumPy itself: the one-time
    # set-up of the arrays once waited for itself in two threads.
    code = f"""
import sys, threading, brindle
g = brindle.load({str(SOURCE / "samples" / "village.ig")!r})
start = threading.Barrier(8)
def work():
    start.wait()
    for _ in range(20):
        a = g.instances.positions()
        g.instances.set_positions(a + 1)
        g.instances.rotations(), g.instances.scales()
threads = [threading.Thread(target=work) for _ in range(8)]
[t.start() for t in threads]
[t.join() for t in threads]
print(g.instances.positions().shape)
"""
    for _ in range(3):
        r = run_python(code, timeout=60)
        assert r.returncode == 0 and r.stdout.strip() == "(50, 3)", r.stderr


@contextlib.contextmanager
def threads_switch_only_when_they_wait():
    """A thread keeps the interpreter lock until it gives it up itself: the
    main thread then runs Python code only while another waits or runs
    without the lock, never in between two of its lines."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def seen_running_while(flags, work):
    """Whether the main thread ran Python code while every flag was set by
    the work threads (each sets its flag around one call into the module)."""
    seen = []
    threads = [threading.Thread(target=w, args=(seen,)) for w in work]
    with threads_switch_only_when_they_wait():
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            if all(flags.values()):
                seen.append(True)
            time.sleep(0.0002)
        for t in threads:
            t.join()
    return bool(seen)


def test_load_save_and_check_run_without_the_interpreter_lock(tmp_path):
    g = big_group(100000)
    path = tmp_path / "big.ig"
    g.save(path)
    data = path.read_bytes()
    for name, call in [("load", lambda: brindle.load(path)), ("loads", lambda: brindle.loads(data)),
                       ("check", lambda: brindle.check(path)), ("checks", lambda: brindle.checks(data)),
                       ("dumps", g.dumps), ("save", lambda: g.save(tmp_path / "out.ig"))]:
        flags = {"inside": False}

        def work(seen):
            for _ in range(30):
                if seen:
                    break
                flags["inside"] = True
                call()
                flags["inside"] = False

        assert seen_running_while(flags, [work]), f"{name} held the interpreter lock"


def test_an_edit_waits_for_a_save_without_the_interpreter_lock():
    g = big_group(100000)
    flags = {"saving": False, "editing": False}

    def save(seen):
        for _ in range(30):
            if seen:
                break
            flags["saving"] = True
            g.dumps()
            flags["saving"] = False
            time.sleep(0.001)

    def edit(seen):
        for k in range(3000):
            if seen:
                break
            flags["editing"] = True
            g.instances[0].shape = f"shape {k}"
            flags["editing"] = False
            time.sleep(0.0005)

    assert seen_running_while(flags, [save, edit]), "a waiting edit held the interpreter lock"


def test_ctrl_c_reaches_an_edit_that_waits_for_a_save():
    # SIGINT comes while the main thread is inside an edit that waits for a
    # save in another thread (no other thread runs while it is in an edit
    # that holds the interpreter lock).
    code = f"""
import os, signal, sys, threading, time, traceback, brindle
doc = brindle.load({str(SOURCE / "samples" / "village.ig")!r}).to_json()
doc["instances"] *= 2000
g = brindle.load_json(doc)
sys.setswitchinterval(1000)
# Started in the background, the interpreter would inherit SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
flags = dict(saving=False, editing=False, stop=False)
def save():
    while not flags["stop"]:
        flags["saving"] = True
        g.dumps()
        flags["saving"] = False
        time.sleep(0.001)
def interrupt():
    while not flags["stop"]:
        if flags["saving"] and flags["editing"]:
            os.kill(os.getpid(), signal.SIGINT)
            return
        time.sleep(0.0002)
threads = [threading.Thread(target=save), threading.Thread(target=interrupt)]
[t.start() for t in threads]
try:
    for k in range(3000):
        flags["editing"] = True
        g.instances[0].shape = "edited"
        flags["editing"] = False
        time.sleep(0.0005)
    print("never interrupted")
except KeyboardInterrupt as e:
    print("interrupted at line", traceback.extract_tb(e.__traceback__)[-1].lineno)
flags["stop"] = True
[t.join() for t in threads]
"""
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    edit = code.split("\n").index('        g.instances[0].shape = "edited"') + 1
    assert r.stdout.strip() == f"interrupted at line {edit}"


def test_without_numpy_the_module_loads_and_the_arrays_say_why():
    code = f"""
import sys
sys.modules["numpy"] = None
import brindle
g = brindle.load({str(SOURCE / "samples" / "village.ig")!r})
print(len(g.instances.shapes()))
try:
    g.instances.positions()
except ImportError as e:
    print("ImportError", "needs NumPy" in str(e))
"""
    r = run_python(code)
    assert r.returncode == 0 and r.stdout.split() == ["50", "ImportError", "True"], r.stderr
