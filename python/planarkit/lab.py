"""planelab's results as pandas data frames (pandas is needed only here).

load_results(json_path) -> (trials, aggregate):
  trials     one row per run (sweep level), trial and method: the run index, the swept option's value
             (a column named after it, with a sweep), trial, method, every figure after the solve
             (columns named as planelab's figures, e.g. rotation_deg) and before it (before_<figure>),
             outliers, initial_cost, final_cost, iterations, termination, usable and, when timed,
             solve_seconds and total_seconds.
  aggregate  one row per run, method (None for the before phase, which no method shapes), phase
             ("before" or "after") and figure: mean, median, p90, sd, ci95_low, ci95_high and, for the
             methods, pooled_rms and pooled_rms_se, and with --bounds bound_rms and mc_over_bound
             (missing statistics are NaN).
load_csv(csv_path) -> a data frame of planelab's --csv or --csv-aggregate file, its '#' header lines
  (command, config, provenance) in the frame's attrs.
run(args) runs planelab with --json into a temporary directory and returns load_results of it.
find_planelab() the program run() runs.
"""

import json
import math
import os
import shutil
import subprocess
import tempfile

STATISTICS = ("mean", "median", "p90", "sd", "ci95_low", "ci95_high", "pooled_rms", "pooled_rms_se",
              "bound_rms", "mc_over_bound")


def _pandas():
    try:
        import pandas
    except ImportError as error:  # the rest of the package works without it
        raise ImportError("planarkit.lab needs pandas (Debian: python3-pandas)") from error
    return pandas


def _number(value):
    return math.nan if value is None else value


def _sweep_columns(run, index):
    columns = {"run": index}
    sweep = run.get("sweep") or {}
    if sweep:
        columns[sweep["name"]] = sweep["value"]
    return columns


def _trial_rows(run, index):
    level = _sweep_columns(run, index)
    for trial in run["trials"]:
        before = {f"before_{key}": _number(value) for key, value in trial.get("before", {}).items()}
        for method, result in trial["methods"].items():
            row = dict(level)
            row.update(trial=trial["trial"], method=method)
            row.update({key: _number(value) for key, value in result.get("after", {}).items()})
            row.update(before)
            row.update(outliers=trial.get("outliers", 0), initial_cost=_number(result.get("initial_cost")),
                       final_cost=_number(result.get("final_cost")), iterations=result.get("iterations"),
                       termination=result.get("termination"), usable=result.get("usable"))
            row.update({key: _number(value) for key, value in result.get("timings", {}).items()})
            yield row


def _aggregate_rows(run, index):
    level = _sweep_columns(run, index)
    aggregate = run["aggregate"]
    phases = [(None, "before", aggregate.get("before", {}))]
    phases += [(method, "after", result.get("after", {})) for method, result in aggregate["methods"].items()]
    for method, phase, figures in phases:
        for figure, statistics in figures.items():
            row = dict(level)
            row.update(method=method, phase=phase, figure=figure)
            row.update({name: _number(statistics.get(name)) for name in STATISTICS})
            yield row


def load_results(json_path):
    """(trials, aggregate): the two data frames of a planelab --json file (see the module's doc)."""
    pandas = _pandas()
    with open(json_path, encoding="utf-8") as file:
        results = json.load(file)
    if "runs" not in results:
        raise ValueError(f"{json_path}: not a planelab results file (no 'runs')")
    runs = list(enumerate(results["runs"]))
    trials = pandas.DataFrame([row for index, run in runs for row in _trial_rows(run, index)])
    aggregate = pandas.DataFrame([row for index, run in runs for row in _aggregate_rows(run, index)])
    for frame in (trials, aggregate):
        frame.attrs["command"] = results.get("command")
        frame.attrs["config"] = results.get("config")
        frame.attrs["figures"] = results.get("figures")
    return trials, aggregate


def load_csv(csv_path):
    """planelab's --csv or --csv-aggregate file as one data frame; its '#' lines in attrs["header"]."""
    pandas = _pandas()
    header = []
    with open(csv_path, encoding="utf-8") as file:
        position = file.tell()
        line = file.readline()
        while line.startswith("#"):
            header.append(line[1:].strip())
            position = file.tell()
            line = file.readline()
        file.seek(position)
        # round_trip: the numbers as written, to the last bit (the default parser may miss it by one).
        frame = pandas.read_csv(file, float_precision="round_trip")
    frame.attrs["header"] = header
    return frame


def find_planelab():
    """The planelab program run() runs: PLANARKIT_PLANELAB, the build tree's, the one installed beside the
    package, or the first on PATH; RuntimeError when none is found."""
    from . import _locations
    candidates = [os.environ.get("PLANARKIT_PLANELAB"), _locations.PLANELAB]
    if _locations.PLANELAB_FROM_PACKAGE:
        candidates.append(os.path.normpath(os.path.join(os.path.dirname(__file__),
                                                        _locations.PLANELAB_FROM_PACKAGE)))
    candidates.append(shutil.which("planelab"))
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    raise RuntimeError("planelab not found: set PLANARKIT_PLANELAB to its path")


def run(args, planelab=None):
    """Runs planelab with `args` (a list of its options, without --json) and returns load_results of
    its JSON. planelab's standard error is kept and raised with a RuntimeError when it fails."""
    if isinstance(args, str):
        raise ValueError("run: args is a list of options, e.g. ['--trials', '10']")
    if "--json" in args:
        raise ValueError("run: --json is chosen by run itself")
    program = planelab or find_planelab()
    with tempfile.TemporaryDirectory(prefix="planarkit-lab-") as directory:
        json_path = os.path.join(directory, "results.json")
        completed = subprocess.run([program, *map(str, args), "--json", json_path], capture_output=True, text=True)
        if completed.returncode != 0:
            raise RuntimeError(f"planelab failed ({completed.returncode}): {completed.stderr.strip()}")
        return load_results(json_path)
