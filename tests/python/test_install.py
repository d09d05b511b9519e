"""The installed module: cmake --install to a new prefix, then an import
from that prefix's Python folder alone, with its type stub beside it."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD, SOURCE

CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")


def test_installed_module_imports_from_the_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    r = subprocess.run([CMAKE, "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    modules = list(prefix.glob("lib/**/brindle*.so"))
    assert len(modules) == 1, modules
    folder = modules[0].parent
    assert (folder / "brindle.pyi").is_file()
    assert folder.relative_to(prefix).as_posix() in ("lib/python3/dist-packages",
                                                     f"lib/python{sys.version_info.major}.{sys.version_info.minor}"
                                                     "/site-packages")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(folder)
    script = ("import brindle, sys; g = brindle.load(sys.argv[1]); "
              "print(brindle.__file__); print(len(g.instances))")
    r = subprocess.run([sys.executable, "-c", script, str(SOURCE / "samples" / "village.ig")], env=env,
                       capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    where, count = r.stdout.split()
    assert Path(where).parent == folder and count == "50"


def test_the_stub_names_what_the_module_has():
    import brindle
    stub = (SOURCE / "python" / "brindle.pyi").read_text()
    for name in [n for n in dir(brindle) if not n.startswith("_")]:
        assert f"class {name}" in stub or f"def {name}(" in stub, name
