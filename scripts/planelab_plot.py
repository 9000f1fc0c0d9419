#!/usr/bin/env python3
"""Figures of a planelab results file (what planelab --json writes), as SVG, PNG or PDF.

    planelab_plot.py [--formats svg,png] [--scene INDEX.json] RESULTS.json OUTPUT_DIR

Writes into OUTPUT_DIR (created if missing), each figure once per format of --formats (some of svg, png,
pdf, in that order; svg,png without it):
  cost_per_iteration       the median over trials of the cost at each iteration, one line per method, on a
                           log scale; one panel per sweep point. A trial that stopped early keeps its last
                           cost for the iterations after it.
  errors_before_after      every error figure before and after the adjustment, a box and the single trials
                           per method; without a sweep one file, with a sweep one file per point, named
                           errors_before_after_NAME_VALUE. None when the trials hold no error figure (a run
                           on observations without a ground truth).
  errors_vs_NAME           with a sweep over NAME: the median of every error figure against the swept
                           level, one line per method, the band from the 25th to the 75th percentile. A
                           median over fewer trials than its level ran (trials not converged, figures not
                           finite) is ringed, and the panel's margin gives its count: "cp: n=90 of 200 at
                           0.02".
  rms_vs_bound_NAME        with a sweep over NAME run with --bounds: for each bounded figure, the pooled
                           RMS over the trials (sqrt of the mean squared per-trial figure) against the
                           swept level, one line per method with bars of one standard error, and the
                           Cramér–Rao bound dashed; under it the pooled RMS over the bound (measured over
                           predicted) with its standard error over the bound, and the line at 1.
  nees_vs_NAME             with a sweep over NAME of a run with --covariance: the average NEES per degree of
                           freedom of the free poses, the planes and the whole state against the level, one
                           line per method with a covariance, and the two-sided 95% band of a consistent
                           estimator (chi-square(K d)/(K d)) shaded; a level without NEES (zero noise) is a gap.
  online_vs_NAME           with a sweep over NAME of a run with --window: for each window method, the
                           newest pose's average NEES per degree of freedom with its 95% band shaded, and
                           the filtering error (rotation, translation: the mean over the trials of each
                           trial's RMS of the newest poses' errors, the bound dashed with --bounds) against
                           the level.
  scene_top_view,          with --scene: the planes' patches and the true, initial and estimated (the first
  scene_3d_view            method's) camera paths of the first trial of a saved-trials index, from above
                           (world x–y) and in 3-D (planelab_scene_plot.py beside this script). A scene without
                           patches of its own (a problem file, observations) draws none, says so in the
                           title and on standard error.
A sweep's runs are taken in increasing order of their level, whatever order the file holds them in: every
panel, line and file follows it (9 before 10, -0.5 before 0). Notes (values left out, counts, an initial
guess below a log axis) stand under their panel, never over its data.
The errors after the adjustment are those of the trials planelab aggregates (format_version 3: each method's
converged trials unless the run included the others; a panel says how many it leaves out), the errors
before over every trial. The error figures' panel titles, axis labels and units are those the results file
lists in figure_labels;
a file without them (one written by an older planelab) is refused. Every caption names the scene and each
setting that differs from planelab's defaults (CAPTION_SETTINGS). The figures are drawn side by side, one
forked process each (as many at once as there are usable cores), after matplotlib is imported once.
Prints the path of every file written on standard output, one a line. Text stays text in the SVG files.
Run it with an interpreter that imports matplotlib: planelab names the one it used ("planelab: to draw them
again: PYTHON ..."), which the first python3 on PATH need not be.
Exit status: 0 figures written; 1 an unreadable or malformed results file, or a file that cannot be written;
2 a usage error; 3 matplotlib cannot be imported.
"""

import argparse
import importlib.util
import json
import math
import os
import sys

import planelab_scene_plot as views  # beside this script

EXIT_INPUT_ERROR = 1
EXIT_USAGE_ERROR = 2
EXIT_NO_MATPLOTLIB = 3
FORMAT_VERSIONS = (1, 2, 3)  # the layouts this script reads; 2 and 3 added figures and counts it can do without
LOG_SCALE_SPAN = 20.0
MAX_LOG_SCALE_SPAN = 1e8  # beyond it the smallest values are taken for zero
ROUNDING_COST = 1e-20  # m²: a cost below it is zero up to rounding (residuals of 1e-10 m)
MAX_LABELLED_LEVELS = 8  # sweeps of up to this many points get a tick at each level

# The levels a sweep may run over: option name -> axis label.
SWEEP_LABELS = {
    "meas-noise": "measurement noise σ (m)",
    "plane-noise": "initial plane noise σ (m)",
    "rot-noise": "initial rotation noise σ (rad)",
    "trans-noise": "initial translation noise σ (m)",
    "outliers": "fraction of outlier measurements",
    "scene-scale": "scene scale (× the room's distances)",
    "depth-noise-a": "depth noise A of σ_z = A + B·z² (m)",
    "depth-noise-b": "depth noise B of σ_z = A + B·z² (1/m)",
}

# The options that change a run's results, with planelab's default and unit: a figure's caption names each
# one whose value differs (the scene's size, seed and trials are named apart; the methods are the legend).
CAPTION_SETTINGS = {
    "plane-noise": (0.0, "m"),
    "rot-noise": (0.0, "rad"),
    "trans-noise": (0.0, "m"),
    "meas-noise": (0.0, "m"),
    "outliers": (0.0, ""),
    "robust": ("none", ""),
    "robust-scale": (0.05, "m"),
    "offset": (0.0, "m"),
    "near-origin": (False, ""),
    "visibility": ("frustum", ""),
    "fov": (80.0, "°"),
    "max-range": (10.0, "m"),
    "iterations": (10, ""),
    "solver": ("auto", ""),
    # Recorded only when they differ from planelab's default (False: left out of the configuration).
    "scene-scale": (False, ""),
    "sensor": (False, ""),
}

# The depth sensors' options, which the configuration records only for the sensor they belong to, with
# that sensor's defaults; a caption names those that differ, as above.
SENSOR_CAPTION_SETTINGS = {
    "image": ("320x240", ""),
    "pixel-stride": (4, ""),
    "depth-noise": ("0.0012,0.0019", ""),
    "lidar-rings": (16, ""),
    "lidar-vfov": (30.0, "°"),
    "lidar-hstep": (0.4, "°"),
    "range-noise": (0.02, "m"),
    "min-points": (30, ""),
}
# A sweep over one term of σ_z = A + B·z² names the other, fixed one: option -> (the other's name, its index
# in depth-noise's "A,B").
DEPTH_NOISE_TERMS = {"depth-noise-a": ("B", 1), "depth-noise-b": ("A", 0)}

BAND_LABEL = "25th–75th percentile (band)"
BAND_ALPHA = 0.10
BEFORE_LABEL = "before (initial guess)"
BEFORE_COLOUR = "0.45"
# Method colours and line styles, chosen in the order the results list the methods. Styles and marker
# sizes differ as well as colours, so that lines lying on top of each other stay distinguishable.
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"]
LINE_STYLES = ["-", "--", "-.", ":"]
MARKERS = ["o", "s", "^", "D", "v", "P", "X", "*"]


class ResultsError(Exception):
    """A results file that cannot be read or does not have the layout planelab writes."""


def load_results(path):
    try:
        with open(path, encoding="utf-8") as stream:
            results = json.load(stream)
    except OSError as error:
        raise ResultsError(f"{path}: cannot read: {error.strerror}") from error
    except json.JSONDecodeError as error:
        raise ResultsError(f"{path}: not valid JSON: {error}") from error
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


def number_text(value):
    """The shortest text of a number: 3 for 3.0, 0.01 for 0.01."""
    value = float(value)
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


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


def legend_title(results):
    """What the series are: methods of fitted planes (keys with "fit/"), or plane parametrisations."""
    return "method" if any("fit/" in method for method in results["methods"]) else "parametrisation"


def cost_unit_text(results):
    """The cost's unit on an axis: square metres unless a method whitens its residuals (cost_units)."""
    units = set((results.get("cost_units") or {}).values())
    if not units or units == {"m^2"}:
        return "m²"
    if units == {"1"}:
        return "whitened, no unit"
    return "m², or no unit where whitened: " + ", ".join(
        method for method, unit in sorted(results["cost_units"].items()) if unit != "m^2")


def sweep_axis_label(name):
    return SWEEP_LABELS.get(name, name)


def finite(values):
    return [v for v in values if isinstance(v, (int, float)) and math.isfinite(v)]


def scene_line(results):
    scene = results.get("scene", {})
    config = results.get("config", {})
    parts = []
    if "cameras" in scene and "planes" in scene:
        parts.append(f"{scene.get('source', '')} scene, {scene['cameras']} cameras, {scene['planes']} planes".strip())
    if "seed" in config:
        parts.append(f"seed {config['seed']}")
    return ", ".join(parts)


def settings_line(results, swept):
    """Every setting of the run that differs from planelab's default, the swept one left out: noise levels,
    loss, offset, visibility and the other options that change the results (CAPTION_SETTINGS)."""
    config = results.get("config", {})
    parts = []
    settings = dict(CAPTION_SETTINGS)
    settings.update({name: entry for name, entry in SENSOR_CAPTION_SETTINGS.items() if name in config})
    for name, (default, unit) in settings.items():
        value = config.get(name, default)
        if name == "depth-noise" and swept in DEPTH_NOISE_TERMS:
            other, index = DEPTH_NOISE_TERMS[swept]
            parts.append(f"depth noise {other} {str(value).split(',')[index]}")
            continue
        if name == swept or value == default or (name == "robust-scale" and config.get("robust", "none") == "none"):
            continue
        if isinstance(value, bool):
            parts.append(name)
        elif isinstance(value, (int, float)):
            parts.append(f"{name} {number_text(value)}{' ' + unit if unit else ''}")
        else:
            parts.append(f"{name} {value}")
    return (", ".join(parts) if parts else "no option changed") + "; other settings at their defaults"


def caption_line(results, swept=None):
    """The second line of every figure's title: the scene, then the settings that differ from the defaults."""
    return "; ".join(part for part in (scene_line(results), settings_line(results, swept)) if part)


class Style:
    """Colour, line style and marker of each series, fixed by the order of the methods."""

    def __init__(self, methods):
        self.methods = list(methods)

    def index(self, method):
        return self.methods.index(method)

    def colour(self, method):
        return COLOURS[self.index(method) % len(COLOURS)]

    def line(self, method):
        i = self.index(method)
        # Earlier series are drawn wider and with bigger markers, so that later ones on top leave them visible.
        return {
            "color": self.colour(method),
            "linestyle": LINE_STYLES[i % len(LINE_STYLES)],
            "marker": MARKERS[i % len(MARKERS)],
            "markersize": max(9.0 - 1.5 * i, 3.5),
            "linewidth": max(2.6 - 0.4 * i, 1.2),
            "markerfacecolor": "none" if i % 2 else self.colour(method),
            "label": method,
        }


def padded_cost_curves(trials, method):
    """The cost per iteration of every trial, each padded with its last cost to the longest trial's length."""
    curves = [trial["methods"][method].get("cost_per_iteration") or [] for trial in trials]
    curves = [c for c in curves if c]
    length = max((len(c) for c in curves), default=0)
    return [list(c) + [c[-1]] * (length - len(c)) for c in curves]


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


def draw_cost_panel(axes, run, methods, style, panel, unit="m²"):
    trials = run["trials"]
    drawn = False
    longest = 0
    for method in methods:
        curves = padded_cost_curves(trials, method)
        if not curves:
            continue
        medians = [median(finite(column)) for column in zip(*curves)]
        shown = [(i, m) for i, m in enumerate(medians) if m > ROUNDING_COST and math.isfinite(m)]
        longest = max(longest, len(medians))
        if shown:
            xs, ys = zip(*shown)
            axes.plot(xs, ys, gid=f"series-{method}-{panel}", **style.line(method))
            drawn = True
        else:
            # Nothing to show on a log scale; keep the series in the legend all the same.
            axes.plot([], [], gid=f"series-{method}-{panel}", **style.line(method))
    axes.set_xlabel("iteration (0: initial guess)")
    axes.set_ylabel(f"cost ½Σ|r|², median ({unit})")
    axes.grid(True, which="major", alpha=0.35)
    if drawn:
        axes.set_yscale("log")
        axes.grid(True, which="minor", axis="y", alpha=0.12)
    else:
        axes.set_yticks([])
        axes.text(0.5, 0.5, f"the cost is 0 (below {ROUNDING_COST:g} m²)\nat every iteration", ha="center",
                  va="center", transform=axes.transAxes, color="0.3")
    if longest > 0:
        axes.set_xlim(-0.3, max(longest - 1, 1) + 0.3)
        axes.xaxis.get_major_locator().set_params(integer=True)


def grid_shape(count):
    """(rows, columns) of a grid of `count` panels: one row up to four, then rows of three or four."""
    columns = count if count <= 4 else 3 if count in (5, 6, 9) else 4
    return math.ceil(count / columns), columns


def plot_cost_per_iteration(plt, results, style, sweep):
    runs = results["runs"]
    methods = results["methods"]
    rows, columns = grid_shape(len(runs))
    figure, axes_grid = plt.subplots(rows, columns, figsize=(4.6 * columns + 0.6, 3.6 * rows + 1.3),
                                     squeeze=False)
    for index, run in enumerate(runs):
        axes = axes_grid[index // columns][index % columns]
        draw_cost_panel(axes, run, methods, style, f"run{index}", cost_unit_text(results))
        if sweep is not None:
            axes.set_title(f"{sweep[0]} = {number_text(sweep[1][index])}")
    for index in range(len(runs), rows * columns):
        axes_grid[index // columns][index % columns].set_visible(False)
    trials = len(runs[0]["trials"])
    figure.suptitle(f"Cost per iteration, median over {trials} trial{'s' if trials != 1 else ''}\n"
                    f"{caption_line(results, sweep[0] if sweep else None)}", fontsize=12)
    handles, labels = axes_grid[0][0].get_legend_handles_labels()
    figure.legend(handles, labels, title=legend_title(results), loc="lower center", ncol=len(methods),
                  frameon=False)
    figure.tight_layout(rect=(0, 0.08 if rows == 1 else 0.05, 1, 1))
    return figure


def draw_error_panel(axes, results, run, key, style):
    methods = results["methods"]
    series = [("before", BEFORE_LABEL, [trial["before"].get(key) for trial in run["trials"]], BEFORE_COLOUR)]
    left_out = []
    for method in methods:
        kept = aggregated_trials(run, method)
        values = [trial["methods"][method]["after"].get(key) for trial in kept]
        series.append((method, method, values, style.colour(method)))
        if len(kept) < len(run["trials"]):
            left_out.append(f"{method}: {len(run['trials']) - len(kept)} not converged, left out")

    all_values = []
    dropped = 0
    for position, (name, _, values, colour) in enumerate(series):
        shown = finite(values)
        dropped += len(values) - len(shown)
        all_values.extend(shown)
        if not shown:
            continue
        box = axes.boxplot([shown], positions=[position], widths=0.55, showfliers=False, patch_artist=True,
                           medianprops={"color": "black", "linewidth": 1.6},
                           whiskerprops={"color": colour}, capprops={"color": colour},
                           boxprops={"edgecolor": colour, "facecolor": "none", "linewidth": 1.4})
        for artist in box["boxes"]:
            artist.set_gid(f"series-{name}-{key}")
        offsets = strip_offsets(len(shown))
        axes.scatter([position + o for o in offsets], shown, s=12, color=colour, alpha=0.6, linewidths=0,
                     zorder=3)
    axes.set_xticks(range(len(series)))
    axes.set_xticklabels(["before"] + list(methods))
    axes.set_xlim(-0.6, len(series) - 0.4)
    axes.set_title(figure_title(results, key))
    axes.set_ylabel(figure_axis_label(results, key))
    axes.grid(True, axis="y", alpha=0.35)
    positive = [v for v in all_values if v > 0]
    # A log scale once the values span more than LOG_SCALE_SPAN, so that small errors after the adjustment
    # stay readable beside large ones before it; not when the smallest are rounding residues of zero.
    span = max(positive) / min(positive) if positive else 1.0
    if len(positive) == len(all_values) and LOG_SCALE_SPAN < span < MAX_LOG_SCALE_SPAN:
        axes.set_yscale("log")
        axes.grid(True, which="minor", axis="y", alpha=0.12)
    else:
        axes.set_ylim(bottom=0)
    notes = ([f"{dropped} value(s) not finite, left out"] if dropped else []) + left_out
    set_margin_notes(axes, None, notes)


NOTE_WIDTH = 58  # characters of a margin note's line


def set_margin_notes(axes, label, notes):
    """The axis label, then the panel's notes under it, wrapped: below the axes, where they cover no data
    (tight_layout leaves them their room)."""
    import textwrap

    lines = [label] if label else []
    for note in notes:
        lines.extend(textwrap.wrap(note, NOTE_WIDTH, subsequent_indent="  "))
    axes.set_xlabel("\n".join(lines))


def strip_offsets(count, width=0.34):
    """Horizontal offsets of the single trials beside their box, spread evenly over `width`."""
    if count <= 1:
        return [0.0] * count
    return [(-0.5 + i / (count - 1)) * width for i in range(count)]


def plot_errors_before_after(plt, results, run, style, sweep_name=None):
    keys = figure_keys(results)
    rows, columns = grid_shape(len(keys))
    figure, axes_grid = plt.subplots(rows, columns, figsize=(4.4 * columns + 0.4, 3.5 * rows + 1.1),
                                     squeeze=False)
    for index, key in enumerate(keys):
        draw_error_panel(axes_grid[index // columns][index % columns], results, run, key, style)
    for index in range(len(keys), rows * columns):
        axes_grid[index // columns][index % columns].set_visible(False)
    trials = len(run["trials"])
    point = f" at {sweep_name} = {number_text(run['sweep']['value'])}" if sweep_name else ""
    figure.suptitle(f"Errors before and after the adjustment{point}, {trials} trial{'s' if trials != 1 else ''}\n"
                    f"{caption_line(results, sweep_name)}\nbox: quartiles and median, whiskers: 1.5 IQR, "
                    "dots: trials",
                    fontsize=12)
    figure.tight_layout()
    return figure


def set_level_scale(axes, shown, before):
    """A log scale once the methods' quartiles span more than LOG_SCALE_SPAN (methods a decade or more apart,
    or errors growing by decades over the sweep), else linear from 0. On the log scale the initial guess's
    line is left below the axis when it lies there (zero, or rounding residues of it): the note that says
    so, or None."""
    positive = [v for v in finite(shown) if v > 0]
    span = max(positive) / min(positive) if positive else 1.0
    if len(positive) < len(finite(shown)) or not LOG_SCALE_SPAN < span < MAX_LOG_SCALE_SPAN:
        axes.set_ylim(bottom=0)
        return None
    axes.set_yscale("log")
    axes.grid(True, which="minor", axis="y", alpha=0.12)
    low = min(positive) / 2.0
    axes.set_ylim(bottom=low, top=max(positive + finite(before)) * 2.0)
    return "before: below the axis" if any(v < low for v in finite(before)) else None


FEWER_TRIALS_LABEL = "ringed: median over fewer trials than the level ran (n under the panel)"
FEWER_TRIALS_RING = 8.0  # points: how much wider than the method's marker the ring is


def fewer_trials_note(method, counts, runs, levels):
    """The levels at which a method's median stands on fewer trials than the level ran, as one note, or None."""
    fewer = [f"n={n} of {len(run['trials'])} at {number_text(level)}"
             for n, run, level in zip(counts, runs, levels) if n < len(run["trials"])]
    return f"{method}: {', '.join(fewer)}" if fewer else None


def draw_fewer_trials(axes, method, levels, medians, counts, runs, style, key):
    """Around each median that stands on fewer trials than its level ran, a ring in the method's colour,
    wider than any method's marker (some of which are hollow already), as a series of its own."""
    points = [(level, value) for level, value, n, run in zip(levels, medians, counts, runs)
              if n < len(run["trials"]) and math.isfinite(value)]
    if not points:
        return
    line = style.line(method)
    axes.plot([p[0] for p in points], [p[1] for p in points], linestyle="none", marker="o",
              markersize=line["markersize"] + FEWER_TRIALS_RING, markerfacecolor="none",
              markeredgecolor=line["color"], markeredgewidth=1.5, zorder=4, gid=f"series-{method}-{key}-fewer")


def plot_errors_vs_level(plt, results, style, sweep):
    name, levels = sweep
    methods = results["methods"]
    keys = figure_keys(results)
    rows, columns = grid_shape(len(keys))
    figure, axes_grid = plt.subplots(rows, columns, figsize=(4.4 * columns + 0.4, 3.5 * rows + 1.6),
                                     squeeze=False)
    runs = results["runs"]
    for index, key in enumerate(keys):
        axes = axes_grid[index // columns][index % columns]
        before = [median(finite([t["before"].get(key) for t in run["trials"]])) for run in runs]
        shown = []  # the methods' quartiles at every level
        axes.plot(levels, before, color=BEFORE_COLOUR, linestyle=(0, (4, 2)), linewidth=1.4, marker=".",
                  label=BEFORE_LABEL, gid=f"series-before-{key}")
        notes = []
        for method in methods:
            per_run = [finite([t["methods"][method]["after"].get(key) for t in aggregated_trials(run, method)])
                       for run in runs]
            medians = [median(v) for v in per_run]
            counts = [len(v) for v in per_run]
            axes.fill_between(levels, [percentile(v, 0.25) for v in per_run], [percentile(v, 0.75) for v in per_run],
                              color=style.colour(method), alpha=BAND_ALPHA, linewidth=0)
            axes.plot(levels, medians, gid=f"series-{method}-{key}", **style.line(method))
            draw_fewer_trials(axes, method, levels, medians, counts, runs, style, key)
            notes.append(fewer_trials_note(method, counts, runs, levels))
            shown.extend(percentile(v, 0.25) for v in per_run if v)
            shown.extend(percentile(v, 0.75) for v in per_run if v)
        axes.set_title(figure_title(results, key))
        axes.set_ylabel(figure_axis_label(results, key))
        notes.insert(0, set_level_scale(axes, shown, before))
        set_margin_notes(axes, sweep_axis_label(name), [note for note in notes if note])
        if len(levels) <= MAX_LABELLED_LEVELS:
            axes.set_xticks(levels)
            axes.set_xticklabels([number_text(level) for level in levels])
        axes.grid(True, alpha=0.35)
    trials = len(runs[0]["trials"])
    selected = any(run.get("aggregate", {}).get("aggregated_over") == "converged" for run in runs)
    figure.suptitle(f"Errors after the adjustment against {sweep_axis_label(name).split(' (')[0]}: "
                    f"median over {trials} trial{'s' if trials != 1 else ''}"
                    f"{', each method over its converged ones' if selected else ''}, band 25th–75th percentile\n"
                    f"{caption_line(results, name)}", fontsize=12)
    handles, labels = axes_grid[0][0].get_legend_handles_labels()
    from matplotlib.patches import Patch  # matplotlib is imported once its back end is chosen, in draw_all

    # The bands share one entry: each has its method's colour, so the entry shows their shape in grey.
    handles.append(Patch(facecolor="0.5", alpha=BAND_ALPHA * 2.5, linewidth=0, label=BAND_LABEL))
    labels.append(BAND_LABEL)
    if any(run_has_fewer(results, run, method) for run in runs for method in methods):
        from matplotlib.lines import Line2D

        handles.append(Line2D([], [], linestyle="none", marker="o", markersize=12, markerfacecolor="none",
                              markeredgecolor="0.3", markeredgewidth=1.5))
        labels.append(FEWER_TRIALS_LABEL)
    if len(keys) < rows * columns:
        # The legend in the first free panel of the grid.
        for index in range(len(keys), rows * columns):
            axes_grid[index // columns][index % columns].axis("off")
        axes_grid[len(keys) // columns][len(keys) % columns].legend(handles, labels, title=legend_title(results),
                                                                    loc="center", frameon=False, fontsize=11)
        figure.tight_layout()
    else:
        figure.legend(handles, labels, title=legend_title(results), loc="lower center", ncol=len(labels), frameon=False)
        figure.tight_layout(rect=(0, 0.07, 1, 1))
    return figure


def run_has_fewer(results, run, method):
    """Whether some error median of a method in a run stands on fewer trials than the run has."""
    kept = aggregated_trials(run, method)
    return len(kept) < len(run["trials"]) or any(
        len(finite([t["methods"][method]["after"].get(key) for t in kept])) < len(kept) for key in figure_keys(results))


BOUND_LABEL = "Cramér–Rao bound (first order)"


def bounded_keys(results):
    """The figures every run of the file bounds (run.bounds.rms), in the file's figure order; none without."""
    runs = results["runs"]
    if not runs or not all(isinstance(run.get("bounds"), dict) for run in runs):
        return []
    return [key for key in figure_keys(results) if any(key in run["bounds"].get("rms", {}) for run in runs)]


def pooled_rms(values):
    """(sqrt of the mean square, its standard error) of per-trial figures, as planelab's aggregate has them:
    the standard error to first order, sd of the squares / (2 · RMS · sqrt(n)); NaN for fewer than two."""
    if not values:
        return math.nan, math.nan
    n = len(values)
    mean_square = sum(v * v for v in values) / n
    rms = math.sqrt(mean_square)
    if n < 2:
        return rms, math.nan
    sd_of_squares = math.sqrt(sum((v * v - mean_square) ** 2 for v in values) / (n - 1))
    return rms, sd_of_squares / (2.0 * rms * math.sqrt(n)) if mean_square > 0 else 0.0


def pooled_of(run, method, key):
    """(pooled RMS, its standard error) of a method's figure: the aggregate's, else from the trials."""
    entry = run.get("aggregate", {}).get("methods", {}).get(method, {}).get("after", {}).get(key, {})
    if isinstance(entry.get("pooled_rms"), (int, float)):
        se = entry.get("pooled_rms_se")
        return entry["pooled_rms"], se if isinstance(se, (int, float)) else math.nan
    return pooled_rms(finite([t["methods"][method]["after"].get(key) for t in run["trials"]]))


def bound_of(run, key):
    bound = run["bounds"].get("rms", {}).get(key)
    return bound if isinstance(bound, (int, float)) else math.nan


def over_bound(pooled, bound):
    """(pooled RMS / bound, its standard error) — the bound is exact, so the error scales with it; NaN where
    the bound is zero or missing (no noise: nothing to compare)."""
    if not math.isfinite(bound) or bound <= 0:
        return math.nan, math.nan
    return pooled[0] / bound, pooled[1] / bound


def set_level_ticks(axes, levels):
    if len(levels) <= MAX_LABELLED_LEVELS:
        axes.set_xticks(levels)
        axes.set_xticklabels([number_text(level) for level in levels])


def draw_with_bars(axes, levels, values, gid, line):
    """(value, standard error) at each level: the line, and bars ±1 standard error (none where it is NaN); the
    line's series is `gid`, its bars' `gid`-bars."""
    drawn = axes.errorbar(levels, [v[0] for v in values], yerr=[0.0 if math.isnan(v[1]) else v[1] for v in values],
                          capsize=3, **line)
    drawn.lines[0].set_gid(gid)
    for collection in drawn.lines[2]:
        collection.set_gid(f"{gid}-bars")


def draw_bound_pair(rms_axes, ratio_axes, results, style, sweep, key):
    """A bounded figure's two panels: the pooled RMS against the bound above, their ratio with the line at
    1 (an efficient estimator) below; bars ±1 standard error in both."""
    name, levels = sweep
    runs = results["runs"]
    bound = [bound_of(run, key) for run in runs]
    for method in results["methods"]:
        pooled = [pooled_of(run, method, key) for run in runs]
        ratio = [over_bound(p, b) for p, b in zip(pooled, bound)]
        line = style.line(method)
        draw_with_bars(rms_axes, levels, pooled, f"series-{method}-{key}", line)
        draw_with_bars(ratio_axes, levels, ratio, f"series-{method}-{key}-ratio", dict(line, label="_nolegend_"))
    rms_axes.plot(levels, bound, color="black", linestyle=(0, (5, 3)), linewidth=1.6, label=BOUND_LABEL,
                  gid=f"series-bound-{key}")
    ratio_axes.axhline(1.0, color="black", linestyle=(0, (5, 3)), linewidth=1.2, gid=f"series-ratio-one-{key}")
    rms_axes.set_title(figure_title(results, key))
    rms_axes.set_ylabel(figure_axis_label(results, key).replace("RMSE", "pooled RMS"))
    rms_axes.set_ylim(bottom=0)
    ratio_axes.set_ylabel("pooled RMS / bound")
    ratio_axes.set_xlabel(sweep_axis_label(name))
    set_level_ticks(ratio_axes, levels)  # the panels share the level axis: labelled under the ratio alone
    rms_axes.tick_params(labelbottom=False)
    for axes in (rms_axes, ratio_axes):
        axes.grid(True, alpha=0.35)


def plot_rms_vs_bound(plt, results, style, sweep):
    name, _ = sweep
    keys = bounded_keys(results)
    rows, columns = grid_shape(len(keys) + 1)  # a panel more for the legend
    figure = plt.figure(figsize=(4.4 * columns + 0.4, 5.0 * rows + 1.6))
    # Each figure's cell is two panels, the RMS over the ratio, sharing the level axis.
    grid = figure.add_gridspec(2 * rows, columns, height_ratios=[2.2, 1.3] * rows)
    for index, key in enumerate(keys):
        row, column = index // columns, index % columns
        rms_axes = figure.add_subplot(grid[2 * row, column])
        ratio_axes = figure.add_subplot(grid[2 * row + 1, column], sharex=rms_axes)
        draw_bound_pair(rms_axes, ratio_axes, results, style, sweep, key)
        if index == 0:
            handles, labels = rms_axes.get_legend_handles_labels()
    runs = results["runs"]
    trials = len(runs[0]["trials"])
    figure.suptitle(f"Pooled RMS after the adjustment against the Cramér–Rao bound: sqrt(mean over {trials} "
                    f"trial{'s' if trials != 1 else ''} of the squared per-trial figure), bars ±1 standard error\n"
                    "below each: pooled RMS / bound (measured over predicted; 1: efficient), bars ±1 standard "
                    f"error\n{caption_line(results, name)}", fontsize=12)
    legend_axes = figure.add_subplot(grid[2 * (len(keys) // columns):2 * (len(keys) // columns) + 2,
                                          len(keys) % columns])
    legend_axes.axis("off")
    legend_axes.legend(handles, labels, title="method", loc="center", frameon=False, fontsize=11)
    figure.tight_layout()
    return figure


NEES_PANELS = [("pose", "free poses (6 dof each)"), ("plane", "planes (3 dof each)"), ("joint", "whole state")]
NEES_BAND_LABEL = "95% band of a consistent estimator"


def nees_of(run, method):
    """The aggregate NEES of a method in a run, or None."""
    return run.get("aggregate", {}).get("methods", {}).get(method, {}).get("nees")


def nees_methods(results):
    """The methods with an aggregate NEES in some run, in the results' order."""
    return [m for m in results["methods"] if any(nees_of(run, m) for run in results["runs"])]


def nees_per_dof(run, method, panel, field):
    """A field of a NEES summary divided by its degrees of freedom; NaN where the run has none."""
    summary = (nees_of(run, method) or {}).get(panel)
    if not summary or summary.get(field) is None:
        return math.nan
    return summary[field] / summary["dof"]


def plot_nees_vs_level(plt, results, style, sweep):
    name, levels = sweep
    methods = nees_methods(results)
    runs = results["runs"]
    figure, axes_row = plt.subplots(1, len(NEES_PANELS), figsize=(4.6 * len(NEES_PANELS), 4.4), squeeze=False)
    for index, (panel, title) in enumerate(NEES_PANELS):
        axes = axes_row[0][index]
        # The band is the same for every method of a run (it depends on the trials and the dof only).
        low = [min((nees_per_dof(run, m, panel, "band_low") for m in methods), default=math.nan) for run in runs]
        high = [max((nees_per_dof(run, m, panel, "band_high") for m in methods), default=math.nan) for run in runs]
        axes.fill_between(levels, low, high, color="0.5", alpha=BAND_ALPHA * 2.5, linewidth=0, label=NEES_BAND_LABEL)
        axes.axhline(1.0, color="0.3", linewidth=0.8, linestyle=(0, (4, 2)))
        for method in methods:
            axes.plot(levels, [nees_per_dof(run, method, panel, "mean") for run in runs],
                      gid=f"series-{method}-nees-{panel}", **style.line(method))
        axes.set_title(f"NEES, {title}")
        axes.set_xlabel(sweep_axis_label(name))
        axes.set_ylabel("average NEES / dof")
        if len(levels) <= MAX_LABELLED_LEVELS:
            axes.set_xticks(levels)
            axes.set_xticklabels([number_text(level) for level in levels])
        axes.grid(True, alpha=0.35)
    trials = len(runs[0]["trials"])
    figure.suptitle(f"Consistency against {sweep_axis_label(name).split(' (')[0]}: average NEES over {trials} "
                    f"trial{'s' if trials != 1 else ''} per degree of freedom (1 for a consistent estimator)\n"
                    f"{caption_line(results, name)}", fontsize=12)
    handles, labels = axes_row[0][0].get_legend_handles_labels()
    figure.legend(handles, labels, title="method", loc="lower center", ncol=len(labels), frameon=False)
    figure.tight_layout(rect=(0, 0.1, 1, 1))
    return figure


def online_methods(results):
    """The window methods (an aggregate 'online' object in some run), in the results' order."""
    return [m for m in results["methods"]
            if any("online" in run.get("aggregate", {}).get("methods", {}).get(m, {}) for run in results["runs"])]


def online_value(run, method, *path):
    """A value of a window method's aggregate online object; NaN where it has none."""
    value = run["aggregate"]["methods"].get(method, {}).get("online")
    for key in path:
        value = value.get(key) if isinstance(value, dict) else None
    return value if isinstance(value, (int, float)) else math.nan


ONLINE_PANELS = [("rotation_deg", "Filtering error, rotation", "newest-pose rotation error (deg)"),
                 ("translation_m", "Filtering error, translation", "newest-pose centre error (m)")]


def plot_online_vs_level(plt, results, style, sweep):
    name, levels = sweep
    methods = online_methods(results)
    runs = results["runs"]
    figure, axes_row = plt.subplots(1, 1 + len(ONLINE_PANELS), figsize=(4.6 * (1 + len(ONLINE_PANELS)), 4.4),
                                    squeeze=False)
    axes = axes_row[0][0]
    dof = 6.0
    low = [min((online_value(run, m, "newest_nees", "band_low") for m in methods), default=math.nan) / dof
           for run in runs]
    high = [max((online_value(run, m, "newest_nees", "band_high") for m in methods), default=math.nan) / dof
            for run in runs]
    axes.fill_between(levels, low, high, color="0.5", alpha=BAND_ALPHA * 2.5, linewidth=0, label=NEES_BAND_LABEL)
    axes.axhline(1.0, color="0.3", linewidth=0.8, linestyle=(0, (4, 2)))
    for method in methods:
        axes.plot(levels, [online_value(run, method, "newest_nees", "mean") / dof for run in runs],
                  gid=f"series-{method}-newest-nees", **style.line(method))
    axes.set_title("Newest-pose NEES")
    axes.set_ylabel("average NEES / dof")
    axes.set_yscale("log")
    for index, (key, title, label) in enumerate(ONLINE_PANELS):
        axes = axes_row[0][1 + index]
        for method in methods:
            axes.plot(levels, [online_value(run, method, "filter_after", key, "mean") for run in runs],
                      gid=f"series-{method}-filter-{key}", **style.line(method))
        bound = [max((online_value(run, m, "filter_after", key, "bound_rms") for m in methods), default=math.nan)
                 for run in runs]
        if any(math.isfinite(b) for b in bound):
            axes.plot(levels, bound, color="0.2", linestyle=(0, (4, 2)), linewidth=1.2, label="bound (RMS)")
        axes.set_title(title)
        axes.set_ylabel(label)
    for axes in axes_row[0]:
        axes.set_xlabel(sweep_axis_label(name))
        if len(levels) <= MAX_LABELLED_LEVELS:
            axes.set_xticks(levels)
            axes.set_xticklabels([number_text(level) for level in levels])
        axes.grid(True, alpha=0.35)
    trials = len(runs[0]["trials"])
    figure.suptitle(f"Online back-ends against {sweep_axis_label(name).split(' (')[0]}: the newest pose over "
                    f"{trials} trial{'s' if trials != 1 else ''}\n{caption_line(results, name)}", fontsize=12)
    handles, labels = axes_row[0][0].get_legend_handles_labels()
    more_handles, more_labels = axes_row[0][1].get_legend_handles_labels()
    handles += [h for h, l in zip(more_handles, more_labels) if l not in labels]
    labels += [l for l in more_labels if l not in labels]
    figure.legend(handles, labels, title="method", loc="lower center", ncol=min(len(labels), 5), frameon=False)
    figure.tight_layout(rect=(0, 0.16, 1, 1))
    return figure


def save(plt, figure, directory, stem, formats):
    paths = []
    for extension in formats:
        path = os.path.join(directory, f"{stem}.{extension}")
        # No date in the metadata: the same results give the same files.
        metadata = {"Date": None} if extension == "svg" else {"CreationDate": None} if extension == "pdf" else None
        figure.savefig(path, format=extension, dpi=150, metadata=metadata)
        paths.append(path)
    plt.close(figure)
    return paths


def file_safe(text):
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in text)


def scene_jobs(plt, results, style, sweep, scene):
    """The two views of the scene of `scene` (planelab_scene_plot.load_scene's), or none without one."""
    if scene is None:
        return []
    name = sweep[0] if sweep else None
    caption = caption_line(results, name)
    return [("scene_top_view", lambda: views.draw_top_view(plt, scene, style, name, caption)),
            ("scene_3d_view", lambda: views.draw_3d_view(plt, scene, style, name, caption))]


def figure_jobs(plt, results, style, sweep, scene=None):
    """(file stem, function drawing that figure) of every figure, in the order their files are listed: the
    cost, the errors level by level in increasing order of the level, the figures against the level, then
    the scene's views."""
    jobs = [("cost_per_iteration", lambda: plot_cost_per_iteration(plt, results, style, sweep))]
    jobs.extend(level_jobs(plt, results, style, sweep))
    return jobs + scene_jobs(plt, results, style, sweep, scene)


def level_jobs(plt, results, style, sweep):
    """The error figures: before and after (one per level of a sweep), and those against the level."""
    jobs = []
    if not figure_keys(results):
        return jobs
    if sweep is None:
        jobs.append(("errors_before_after", lambda: plot_errors_before_after(plt, results, results["runs"][0], style)))
        return jobs
    name, levels = sweep
    for run, level in zip(results["runs"], levels):
        stem = f"errors_before_after_{file_safe(name)}_{file_safe(number_text(level))}"
        jobs.append((stem, lambda run=run: plot_errors_before_after(plt, results, run, style, name)))
    jobs.append((f"errors_vs_{file_safe(name)}", lambda: plot_errors_vs_level(plt, results, style, sweep)))
    if bounded_keys(results):
        jobs.append((f"rms_vs_bound_{file_safe(name)}", lambda: plot_rms_vs_bound(plt, results, style, sweep)))
    if nees_methods(results):
        jobs.append((f"nees_vs_{file_safe(name)}", lambda: plot_nees_vs_level(plt, results, style, sweep)))
    if online_methods(results):
        jobs.append((f"online_vs_{file_safe(name)}", lambda: plot_online_vs_level(plt, results, style, sweep)))
    return jobs


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def child_status(job):
    """Runs `job` in a forked child and gives its exit status; the child reports its own error."""
    try:
        job()
        return 0
    except ResultsError as error:
        print(f"planelab_plot: {error}", file=sys.stderr)
    except (KeyError, TypeError, ValueError) as error:
        print(f"planelab_plot: unexpected layout: {error!r}", file=sys.stderr)
    except OSError as error:
        print(f"planelab_plot: {error.filename}: {error.strerror}", file=sys.stderr)
    return EXIT_INPUT_ERROR


def run_in_parallel(jobs, workers):
    """Runs the jobs in up to `workers` forked processes at once (matplotlib is imported before the fork, so
    each figure costs only its own drawing), and gives the first non-zero exit status, or 0."""
    if workers <= 1 or len(jobs) <= 1:
        for job in jobs:
            job()
        return 0
    sys.stdout.flush()
    sys.stderr.flush()
    running = set()
    failed = 0
    pending = list(jobs)
    while pending or running:
        while pending and len(running) < workers:
            job = pending.pop(0)
            pid = os.fork()
            if pid == 0:
                status = child_status(job)
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)
            running.add(pid)
        pid, status = os.wait()
        running.discard(pid)
        code = os.waitstatus_to_exitcode(status)
        if code != 0 and not failed:
            failed = code if code > 0 else EXIT_INPUT_ERROR
    return failed


class FigureError(Exception):
    """A figure's process failed; it has said why on standard error."""

    def __init__(self, status):
        super().__init__(f"exit status {status}")
        self.status = status


def draw_all(results, directory, formats, scene=None):
    try:
        import matplotlib
    except ImportError:
        raise SystemExit(f"planelab_plot.py: {sys.executable} does not import matplotlib: run the script with the "
                         "interpreter that planelab --plot names on standard error (\"planelab: to draw them "
                         "again: PYTHON ...\"), or install python3-matplotlib for this one")

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: small, searchable files
    matplotlib.rcParams["svg.hashsalt"] = "planelab"  # element ids do not change from run to run
    import matplotlib.pyplot as plt

    style = Style(results["methods"])
    sweep = sweep_of(results)
    jobs = figure_jobs(plt, results, style, sweep, scene)
    # Each figure is drawn and saved on its own, side by side: drawing dominates (about a second a figure
    # for SVG and PNG), importing matplotlib takes half a second once.
    status = run_in_parallel([lambda stem=stem, draw=draw: save(plt, draw(), directory, stem, formats)
                              for stem, draw in jobs], usable_cores())
    if status != 0:
        raise FigureError(status)
    return [os.path.join(directory, f"{stem}.{extension}") for stem, _ in jobs for extension in formats]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="planelab_plot.py",
                                     description="Figures of a planelab results file, as SVG, PNG or PDF.")
    parser.add_argument("results", help="the JSON file planelab --json wrote")
    parser.add_argument("output_dir", help="directory for the figures (created if missing)")
    parser.add_argument("--formats", default="svg,png", help="comma-separated file formats [svg,png]")
    parser.add_argument("--scene", metavar="INDEX.json",
                        help="the index of saved trials (planelab --save-dir's, or the one planelab --plot writes "
                             "in DIR/scene/) whose first trial the scene views draw")
    arguments = parser.parse_args(argv)
    formats = [f.strip().lower() for f in arguments.formats.split(",") if f.strip()]
    unknown = [f for f in formats if f not in ("svg", "png", "pdf")]
    if not formats or unknown:
        parser.error(f"--formats: expected some of svg, png, pdf, got '{arguments.formats}'")
    return arguments, formats


def load_scene_views(index, results):
    """The scene of --scene, or None (without --scene, or an index that lists no trial: said on stderr)."""
    if index is None:
        return None
    scene = views.load_scene(index, results["methods"])
    if scene is None:
        print(f"planelab_plot: no scene views: {index} lists no trial", file=sys.stderr)
    elif scene["patches"] is None:
        print("planelab_plot: the scene views draw no plane patches: the scene's files hold none (a problem "
              "file, observations)", file=sys.stderr)
    return scene


def main(argv):
    arguments, formats = parse_arguments(argv)
    if importlib.util.find_spec("matplotlib") is None:  # checked before any work
        print(f"planelab_plot: matplotlib cannot be imported by {sys.executable} "
              "(Debian: apt-get install python3-matplotlib)", file=sys.stderr)
        return EXIT_NO_MATPLOTLIB
    try:
        results = load_results(arguments.results)
        scene = load_scene_views(arguments.scene, results)
        os.makedirs(arguments.output_dir, exist_ok=True)
        written = draw_all(results, arguments.output_dir, formats, scene)
    except (ResultsError, views.SceneError) as error:
        print(f"planelab_plot: {error}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    except FigureError as error:
        return error.status
    except (KeyError, TypeError, ValueError) as error:
        print(f"planelab_plot: {arguments.results}: unexpected layout: {error!r}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    except OSError as error:
        print(f"planelab_plot: {error.filename or arguments.output_dir}: {error.strerror}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    for path in written:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
