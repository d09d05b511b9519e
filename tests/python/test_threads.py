"""Loading, saving and checking in several threads at once."""
from concurrent.futures import ThreadPoolExecutor

import brindle
from conftest import SOURCE, bad_group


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
