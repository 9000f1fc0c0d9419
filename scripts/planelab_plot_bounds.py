"""planelab_plot.py's figures of the trials against what the estimator predicts, each against a sweep's
level: the pooled RMS beside the Cramér–Rao bound with their ratio (rms_vs_bound), the average NEES per
degree of freedom with the band of a consistent estimator (nees_vs), and the window methods' newest pose
(online_vs).
"""

import math

from planelab_plot_results import figure_axis_label, figure_keys, figure_title, finite
from planelab_plot_style import BAND_ALPHA, caption_line, grid_shape, set_level_ticks, sweep_axis_label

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
        set_level_ticks(axes, levels)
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
        set_level_ticks(axes, levels)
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
