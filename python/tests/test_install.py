"""The package installed by cmake --install into a prefix of its own: it imports from there, loads the
installed libplanarkit (not the build tree's) and solves; both modules' RUNPATHs hold no empty or relative
entry other than $ORIGIN-based ones."""

import glob
import os
import subprocess
import sys

import pytest

import planarkit
from conftest import environment_path

IMPORT_CHECK = r"""
import planarkit, planarkit.lab
print(planarkit.__file__)
print(next(line.split()[-1] for line in open("/proc/self/maps") if "libplanarkit.so" in line))
problem = planarkit.Problem()
problem.add_pose([0, 0, 0, 1, 0, 0, 0], fixed=True)
problem.add_pose([0, 0, 0, 1, 0.1, 0, 0])
for v in ([2.0, 0, 0], [0, 3.0, 0], [0, 0, 4.0]):
    problem.add_plane(v)
for i, m in ((0, [2.0, 0, 0]), (0, [0, 3.0, 0]), (0, [0, 0, 4.0]), (1, [2.0, 0, 0]), (1, [0, 3.0, 0]), (1, [0, 0, 4.0])):
    problem.add_observation(i, [2.0, 3.0, 4.0].index(max(m)), m)
print(planarkit.solve(problem).summary.final_cost)
print(planarkit.lab.find_planelab())
"""


def runpath_entries(module):
    dynamic = subprocess.run(["readelf", "-d", module], check=True, capture_output=True, text=True).stdout
    entries = []
    for line in dynamic.splitlines():
        if "(RUNPATH)" in line or "(RPATH)" in line:
            entries += line.split("[", 1)[1].rstrip("]").split(":")
    return entries


def assert_runpath_clean(module):
    entries = runpath_entries(module)
    assert entries, f"{module} has no RUNPATH"
    for entry in entries:
        assert entry and (entry.startswith("/") or entry.startswith("$ORIGIN")), f"{module}: RUNPATH entry {entry!r}"


def test_build_tree_module_runpath():
    assert_runpath_clean(planarkit._planarkit.__file__)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    build_dir = environment_path("PLANARKIT_BUILD_DIR")
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], check=True, capture_output=True)
    return prefix


def test_installed_package_imports_from_the_prefix(prefix):
    package_dir = prefix / environment_path("PLANARKIT_PYTHON_INSTALL_DIR")
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("PYTHONPATH", "PLANARKIT_PLANELAB", "LD_LIBRARY_PATH")}
    environment["PYTHONPATH"] = str(package_dir)
    output = subprocess.run([sys.executable, "-c", IMPORT_CHECK], check=True, capture_output=True, text=True,
                            env=environment, cwd=str(prefix)).stdout.split("\n")
    package_file, library, final_cost, planelab = output[:4]
    assert package_file == str(package_dir / "planarkit" / "__init__.py")
    assert os.path.realpath(library).startswith(os.path.realpath(str(prefix)))
    assert float(final_cost) < 1e-12
    if os.environ.get("PLANARKIT_PLANELAB"):
        assert os.path.realpath(planelab) == os.path.realpath(str(prefix / "bin" / "planelab"))
    modules = glob.glob(str(package_dir / "planarkit" / "_planarkit*.so"))
    assert len(modules) == 1
    assert_runpath_clean(modules[0])
    assert all(entry.startswith("$ORIGIN") for entry in runpath_entries(modules[0]))
