"""Reading a planelab results file (what planelab --json writes) for planelab_plot.py's figures: its checks,
the order of a sweep's runs, the error figures' keys and texts, which trials a method's aggregate runs
over, and the order statistics the figures draw (median, percentiles, as planelab's aggregate has them).
"""

import json
import math

FORMAT_VERSIONS = (1, 2, 3)  # the layouts planelab_plot.py reads; 2 and 3 added figures and counts it can do without


class ResultsError(Exception):
    """A results file that cannot be read or does not have the layout planelab writes."""


def read_json(path, error_type):
    """The JSON document at `path`; error_type (an Exception class) naming the path when it cannot be read
    or parsed."""
    try:
        with open(path, encoding="utf-8") as stream:
            return json.load(stream)
    except OSError as error:
        raise error_type(f"{path}: cannot read: {error.strerror}") from error
    except json.JSONDecodeError as error:
        raise error_type(f"{path}: not valid JSON: {error}") from error


def load_results(path):
    results = read_json(path, ResultsError)
    if not isinstance(results, dict) or results.get("format_version") not in FORMAT_VERSIONS:
        versions = " or ".join(str(v) for v in FORMAT_VERSIONS)
        raise ResultsError(f"{path}: not a planelab results file of format_version {versions}")
    runs = results.get("runs")
    methods = results.get("methods")
    if not isinstance(runs, list) or not runs or not isinstance(methods, list) or not methods:
        raise ResultsError(f"{path}: no runs or no methods")
    for index, run in enumerate(runs):
        trials = run.get("trials") if isinstance(run, dict) else None
        if not isinstance(trials, list) or not trials:
            raise ResultsError(f"{path}: run {index} holds no trials")
        for trial in trials:
            if not isinstance(trial.get("before"), dict) or not isinstance(trial.get("methods"), dict):
                raise ResultsError(f"{path}: run {index}: a trial without 'before' or 'methods'")
            missing = [key for key in methods if key not in trial["methods"]]
            if missing:
                raise ResultsError(f"{path}: run {index}, trial {trial.get('trial')}: no results for {missing}")
    check_figure_labels(path, results.get("figure_labels"))
    return order_runs_by_level(results)


def order_runs_by_level(results):
    """The results with their runs in increasing order of the swept level, whatever order the file has them
    in (a falling sweep, a merge): every panel, line and file of the figures follows that order, 9 before
    10 and -0.5 before 0, and the files are listed in it. The sort is stable, a single run left as it is."""
    if sweep_of(results) is not None:
        results["runs"].sort(key=lambda run: float(run["sweep"]["value"]))
    return results


FIGURE_LABEL_FIELDS = ("key", "title", "label", "unit")


def check_figure_labels(path, labels):
    """The error figures' texts, which planelab writes as figure_labels: [{key, title, label, unit}]."""
    if labels is None:
        raise ResultsError(f"{path}: no figure_labels (the error figures' titles, labels and units): written by "
                           "an older planelab; run the study again to plot it")
    if not isinstance(labels, list) or not all(
            isinstance(entry, dict) and all(isinstance(entry.get(field), str) for field in FIGURE_LABEL_FIELDS)
            for entry in labels):
        raise ResultsError(f"{path}: figure_labels is not a list of {{key, title, label, unit}} texts")


def figure_texts(results):
    """key -> (panel title, axis label with its unit) of every error figure, in the order planelab lists them."""
    return {entry["key"]: (entry["title"], f"{entry['label']} ({entry['unit']})")
            for entry in results["figure_labels"]}


def figure_keys(results):
    """The figures of the trials, labelled ones in planelab's order first, then any others by their key."""
    first = results["runs"][0]["trials"][0]["before"]
    texts = figure_texts(results)
    return [key for key in texts if key in first] + [key for key in first if key not in texts]


def figure_title(results, key):
    return figure_texts(results).get(key, (key, key))[0]


def figure_axis_label(results, key):
    return figure_texts(results).get(key, (key, key))[1]


def sweep_of(results):
    """(name, [value per run]) of a sweep, or None for a single run."""
    runs = results["runs"]
    sweep = runs[0].get("sweep") or {}
    if "name" not in sweep:
        return None
    values = []
    for run in runs:
        point = run.get("sweep") or {}
        if point.get("name") != sweep["name"] or not isinstance(point.get("value"), (int, float)):
            raise ResultsError("the runs do not form one sweep: each needs sweep {name, value} with one name")
        values.append(float(point["value"]))
    return sweep["name"], values


def finite(values):
    return [v for v in values if isinstance(v, (int, float)) and math.isfinite(v)]


def converged(method_trial):
    """Whether planelab counts the solve as converged: usable, not stopped at the iteration limit, every
    figure finite (a non-finite one is null in the JSON)."""
    finite_figures = all(v is not None and math.isfinite(v) for v in method_trial["after"].values())
    termination = str(method_trial.get("termination", ""))
    return method_trial.get("usable", True) and not termination.startswith("NO_CONVERGENCE") and finite_figures


def aggregated_trials(run, method):
    """The trials planelab's aggregate of `method` runs over in this run: its converged ones, unless the run
    aggregated all of them (include-unconverged, and every file before format_version 3)."""
    if run.get("aggregate", {}).get("aggregated_over", "all") == "all":
        return run["trials"]
    return [trial for trial in run["trials"] if converged(trial["methods"][method])]


def median(values):
    values = sorted(values)
    if not values:
        return math.nan
    middle = len(values) // 2
    return values[middle] if len(values) % 2 else 0.5 * (values[middle - 1] + values[middle])


def percentile(values, p):
    """Linear interpolation between the sorted values at rank p·(n − 1), as planelab's aggregate."""
    values = sorted(values)
    if not values:
        return math.nan
    rank = p * (len(values) - 1)
    low = math.floor(rank)
    high = min(low + 1, len(values) - 1)
    return values[low] + (rank - low) * (values[high] - values[low])
