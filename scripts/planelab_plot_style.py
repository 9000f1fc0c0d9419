"""The look and the texts that planelab_plot.py's figures share: each method's colour, line and marker
(Style), the captions that name the scene and the settings changed from planelab's defaults, the axis
labels of the swept levels, the panels' grid, ticks at the levels and the notes under the panels (MarginNotes).
"""

import math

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
# Method colours, markers and line styles. A method key is a plane form (its batch method's key) and, for a
# window method, a window kind: "cp/window-fej" is the form cp with the kind "fej", "cp" the form cp run in
# batch. Forms and kinds are numbered in the order the results list them (batch first: kind 0). The colour
# follows the form; the line style and the marker step through their cycles with form + kind, so that the
# batch methods differ in all three (lines lying on top of each other stay distinguishable) and a form's
# window methods in line style and marker. Two methods never look alike: the colour fixes the form modulo 8,
# then with four kinds at most (batch, drop, schur, fej) the line style fixes the kind, and the marker the
# form modulo 9; 8 and 9 being coprime, only forms 72 or more apart in the results' order share all three.
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"]
LINE_STYLES = ["-", "--", "-.", ":"]
MARKERS = ["o", "s", "^", "D", "v", "P", "X", "*", "h"]
WINDOW_KIND = "/window-"  # between a window method's form and its kind (planelab's online method keys)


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


def form_and_kind(method):
    """(plane form, window kind) of a method key: ("cp", "fej") for "cp/window-fej", ("cp", None) for "cp"."""
    form, separator, kind = method.rpartition(WINDOW_KIND)
    return (form, kind) if separator else (method, None)


def first_seen(values):
    """Each distinct value of `values` by the position of its first occurrence among the distinct ones."""
    positions = {}
    for value in values:
        positions.setdefault(value, len(positions))
    return positions


class Style:
    """Colour, line style and marker of each series, fixed by the methods' forms and window kinds in the order
    the results list them (COLOURS, above)."""

    def __init__(self, methods):
        self.methods = list(methods)
        pairs = [form_and_kind(method) for method in self.methods]
        self.forms = first_seen(form for form, _ in pairs)
        self.kinds = first_seen([None] + [kind for _, kind in pairs])  # batch first, with or without batch methods

    def index(self, method):
        return self.methods.index(method)

    def form_and_kind_index(self, method):
        form, kind = form_and_kind(method)
        return self.forms[form], self.kinds[kind]

    def colour(self, method):
        return COLOURS[self.form_and_kind_index(method)[0] % len(COLOURS)]

    def line(self, method):
        i = self.index(method)
        form, kind = self.form_and_kind_index(method)
        # Earlier series are drawn wider and with bigger markers, so that later ones on top leave them visible.
        return {
            "color": self.colour(method),
            "linestyle": LINE_STYLES[(form + kind) % len(LINE_STYLES)],
            "marker": MARKERS[(form + kind) % len(MARKERS)],
            "markersize": max(9.0 - 1.5 * i, 3.5),
            "linewidth": max(2.6 - 0.4 * i, 1.2),
            "markerfacecolor": "none" if i % 2 else self.colour(method),
            "label": method,
        }


def grid_shape(count):
    """(rows, columns) of a grid of `count` panels: one row up to four, then rows of three or four."""
    columns = count if count <= 4 else 3 if count in (5, 6, 9) else 4
    return math.ceil(count / columns), columns


NOTE_INDENT = "  "  # before a wrapped note's continued lines
LAYOUT_PASSES = 3  # at most: the notes are wrapped again as long as the layout changes a panel's width


def wrap_to_fit(text, fits):
    """`text` in lines that each `fits` (a test of one line), broken between words, the continued lines
    indented; a word too long for a line alone stands on its own."""
    lines = []
    for word in text.split():
        candidate = f"{lines[-1]} {word}" if lines else word
        if lines and fits(candidate):
            lines[-1] = candidate
        elif lines:
            lines.append(NOTE_INDENT + word)
        else:
            lines.append(word)
    return lines


class MarginNotes:
    """The notes under a figure's panels (values left out, counts, an initial guess below a log axis), each
    panel's under its axis label and wrapped to the panel's width: below the axes they cover no data, and
    centred under a panel no wider than it they stay inside the figure. The width is the one the layout
    gives the panel, so the figure is laid out by tight_layout here: the notes wrapped, the figure laid out,
    and again while the new layout changes a panel's width enough to wrap its notes anew."""

    def __init__(self, figure):
        self.figure = figure
        self.panels = []  # (axes, label, notes)

    def set(self, axes, label, notes):
        self.panels.append((axes, label, [note for note in notes if note]))

    def wrapped(self, renderer, axes, label, notes):
        font = axes.xaxis.label.get_fontproperties()
        width = axes.get_window_extent(renderer).width  # display units, those of the text's width

        def fits(line):
            return renderer.get_text_width_height_descent(line, font, ismath=False)[0] <= width

        lines = [label] if label else []
        for note in notes:
            lines.extend(wrap_to_fit(note, fits))
        return "\n".join(lines)

    def rewrap(self):
        """Wraps every panel's notes to its present width; whether any panel's text changed."""
        renderer = self.figure.canvas.get_renderer()
        changed = False
        for axes, label, notes in self.panels:
            text = self.wrapped(renderer, axes, label, notes)
            changed |= text != axes.get_xlabel()
            axes.set_xlabel(text)
        return changed

    def tight_layout(self, **options):
        self.rewrap()
        for _ in range(LAYOUT_PASSES):
            self.figure.tight_layout(**options)
            if not self.rewrap():
                return
        self.figure.tight_layout(**options)  # room for the lines of the last wrapping


LEGEND_PAD = 0.01  # of the figure's height, between a legend under the panels and the panels' texts


def legend_below(figure, handles, labels, title):
    """The legend under the panels in as many columns as fit the figure's width (one row if they all do);
    the share of the figure's height it takes, the bottom of the panels' layout rectangle."""
    renderer = figure.canvas.get_renderer()
    for columns in range(len(labels), 0, -1):
        legend = figure.legend(handles, labels, title=title, loc="lower center", ncol=columns, frameon=False)
        extent = legend.get_window_extent(renderer)
        if columns == 1 or extent.width <= figure.bbox.width:
            return extent.height / figure.bbox.height + LEGEND_PAD
        legend.remove()


def set_level_ticks(axes, levels):
    if len(levels) <= MAX_LABELLED_LEVELS:
        axes.set_xticks(levels)
        axes.set_xticklabels([number_text(level) for level in levels])
