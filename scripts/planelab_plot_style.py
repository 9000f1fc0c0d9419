"""The look and the texts that planelab_plot.py's figures share: each method's colour, line and marker
(Style), the captions that name the scene and the settings changed from planelab's defaults, the axis
labels of the swept levels, the panels' grid, ticks at the levels and the notes under a panel.
"""

import math
import textwrap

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


def number_text(value):
    """The shortest text of a number: 3 for 3.0, 0.01 for 0.01."""
    value = float(value)
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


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


def grid_shape(count):
    """(rows, columns) of a grid of `count` panels: one row up to four, then rows of three or four."""
    columns = count if count <= 4 else 3 if count in (5, 6, 9) else 4
    return math.ceil(count / columns), columns


NOTE_WIDTH = 58  # characters of a margin note's line


def set_margin_notes(axes, label, notes):
    """The axis label, then the panel's notes under it, wrapped: below the axes, where they cover no data
    (tight_layout leaves them their room)."""
    lines = [label] if label else []
    for note in notes:
        lines.extend(textwrap.wrap(note, NOTE_WIDTH, subsequent_indent="  "))
    axes.set_xlabel("\n".join(lines))


def set_level_ticks(axes, levels):
    if len(levels) <= MAX_LABELLED_LEVELS:
        axes.set_xticks(levels)
        axes.set_xticklabels([number_text(level) for level in levels])
