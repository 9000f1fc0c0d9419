"""The examples of doc/python.md and python/examples run as they are written, from the repository's root."""

import os
import re
import subprocess
import sys

import pytest

from conftest import environment_path


def test_every_example_of_the_doc_page_runs(monkeypatch):
    doc_dir = environment_path("PLANARKIT_DOC_DIR")
    if not os.environ.get("PLANARKIT_PLANELAB"):
        pytest.skip("the page's planarkit.lab example runs planelab, which is not built")
    with open(os.path.join(doc_dir, "python.md"), encoding="utf-8") as file:
        blocks = re.findall(r"```python\n(.*?)```", file.read(), flags=re.S)
    assert len(blocks) >= 8
    monkeypatch.chdir(os.path.dirname(doc_dir))
    namespace = {}
    for block in blocks:  # in order: later examples use what earlier ones made
        exec(compile(block, "doc/python.md", "exec"), namespace)


def test_quickstart_runs_and_draws_its_figure(tmp_path):
    script = os.path.join(environment_path("PLANARKIT_EXAMPLES_DIR"), "quickstart.py")
    figure = tmp_path / "quickstart.png"
    output = subprocess.run([sys.executable, script, str(figure)], check=True, capture_output=True, text=True,
                            env=dict(os.environ, MPLCONFIGDIR=str(tmp_path))).stdout
    assert output.count("convergence") == 2 and "bound:" in output
    assert figure.stat().st_size > 0


def test_the_load_results_tour_runs_and_draws_its_figure(tmp_path):
    if not os.environ.get("PLANARKIT_PLANELAB"):
        pytest.skip("the tour runs planelab, which is not built")
    script = os.path.join(environment_path("PLANARKIT_EXAMPLES_DIR"), "tour_load_results.py")
    figure = tmp_path / "tour.png"
    output = subprocess.run([sys.executable, script, str(figure)], check=True, capture_output=True, text=True,
                            env=dict(os.environ, MPLCONFIGDIR=str(tmp_path))).stdout
    # 4 noise levels x 12 trials x 4 plane forms, one row each.
    assert output.startswith("(192, ")
    assert "median rotation error before / after" in output and f"figure: {figure}" in output
    assert figure.stat().st_size > 0


def test_the_readme_python_quick_start_runs(monkeypatch):
    root = os.path.dirname(environment_path("PLANARKIT_DOC_DIR"))
    with open(os.path.join(root, "README.md"), encoding="utf-8") as file:
        blocks = re.findall(r"```python\n(.*?)```", file.read(), flags=re.S)
    assert blocks, "the README shows no Python example"
    monkeypatch.chdir(root)
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md", "exec"), namespace)
    assert namespace["result"].summary.usable and namespace["result"].poses.shape == (50, 7)
