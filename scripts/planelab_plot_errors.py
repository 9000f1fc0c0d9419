"""planelab_plot.py's figures of the costs and the errors: the cost per iteration, the errors before and
after the adjustment (one figure per level of a sweep), and the errors' medians against the swept level
with their quartile bands and rings where a median stands on fewer trials than its level ran.
"""

import math

from planelab_plot_results import (aggregated_trials, figure_axis_label, figure_keys, figure_title, finite, median,
                                   percentile)
from planelab_plot_style import (BAND_ALPHA, BAND_LABEL, BEFORE_COLOUR, BEFORE_LABEL, MarginNotes, caption_line,
                                 cost_unit_text, grid_shape, legend_below, legend_title, number_text, set_level_ticks,
                                 sweep_axis_label)

LOG_SCALE_SPAN = 20.0
MAX_LOG_SCALE_SPAN = 1e8  # beyond it the smallest values are taken for zero
ROUNDING_COST = 1e-20  # m²: a cost below it is zero up to rounding (residuals of 1e-10 m)


def padded_cost_curves(trials, method):
    """The cost per iteration of every trial, each padded with its last cost to the longest trial's length."""
    curves = [trial["methods"][method].get("cost_per_iteration") or [] for trial in trials]
    curves = [c for c in curves if c]
    length = max((len(c) for c in curves), default=0)
    return [list(c) + [c[-1]] * (length - len(c)) for c in curves]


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


def draw_error_panel(axes, results, run, key, style, margins):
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
    margins.set(axes, None, notes)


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
    margins = MarginNotes(figure)
    for index, key in enumerate(keys):
        draw_error_panel(axes_grid[index // columns][index % columns], results, run, key, style, margins)
    for index in range(len(keys), rows * columns):
        axes_grid[index // columns][index % columns].set_visible(False)
    trials = len(run["trials"])
    point = f" at {sweep_name} = {number_text(run['sweep']['value'])}" if sweep_name else ""
    figure.suptitle(f"Errors before and after the adjustment{point}, {trials} trial{'s' if trials != 1 else ''}\n"
                    f"{caption_line(results, sweep_name)}\nbox: quartiles and median, whiskers: 1.5 IQR, "
                    "dots: trials",
                    fontsize=12)
    margins.tight_layout()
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
    margins = MarginNotes(figure)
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
        margins.set(axes, sweep_axis_label(name), notes)
        set_level_ticks(axes, levels)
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
        margins.tight_layout()
    else:
        margins.tight_layout(rect=(0, legend_below(figure, handles, labels, legend_title(results)), 1, 1))
    return figure


def run_has_fewer(results, run, method):
    """Whether some error median of a method in a run stands on fewer trials than the run has."""
    kept = aggregated_trials(run, method)
    return len(kept) < len(run["trials"]) or any(
        len(finite([t["methods"][method]["after"].get(key) for t in kept])) < len(kept) for key in figure_keys(results))
