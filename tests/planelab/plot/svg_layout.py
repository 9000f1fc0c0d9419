#!/usr/bin/env python3
"""svg_layout.py FIGURE.svg OUT.txt: writes where an SVG figure's panels and texts are to OUT.txt, one a line,
in the figure's coordinates (y grows downwards): "figure WIDTH HEIGHT" first, the figure's size (its viewBox,
else its width and height); "axes X0 Y0 X1 Y1" for the background rectangle of each panel (a group axes_N,
its first patch); then "text X Y SIZE LEFT RIGHT CONTENT" for each text, X, Y its anchor on the baseline,
SIZE its font size and LEFT, RIGHT how far its baseline reaches across the figure: the text's width measured
with matplotlib's metrics of its font, placed by its text-anchor and turned by its rotation. Run it with an
interpreter that imports matplotlib. Exit status 1 when the file is not well-formed XML."""

import math
import re

from svg_common import NUMBER, SVG_NAMESPACE, read_svg, run

TRANSLATE = re.compile(r"translate\(\s*(" + NUMBER.pattern + r")[\s,]+(" + NUMBER.pattern + r")\s*\)")
ROTATE = re.compile(r"rotate\(\s*(" + NUMBER.pattern + r")")
FONT = re.compile(r"font:[^;]*?(\d+(?:\.\d*)?)px\s+'?([^',;]+)")
ANCHOR_SHARE = {"start": 0.0, "middle": 0.5, "end": 1.0}  # of the width left of the anchor


def figure_size(root):
    view_box = [float(v) for v in NUMBER.findall(root.get("viewBox", ""))]
    if len(view_box) == 4:
        return view_box[2], view_box[3]
    return tuple(float(NUMBER.match(root.get(side, "0")).group()) for side in ("width", "height"))


def axes_boxes(root):
    for group in root.iter(SVG_NAMESPACE + "g"):
        if not group.get("id", "").startswith("axes_"):
            continue
        patch = next((child for child in group if child.tag == SVG_NAMESPACE + "g"
                      and child.get("id", "").startswith("patch_")), None)
        path = patch.find(SVG_NAMESPACE + "path") if patch is not None else None
        if path is None:
            continue
        values = [float(v) for v in NUMBER.findall(path.get("d", ""))]
        xs, ys = values[0::2], values[1::2]
        yield min(xs), min(ys), max(xs), max(ys)


def text_width(text, size, family):
    """The width of `text` set in `family` at `size` (the figure's units), as matplotlib lays it out."""
    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextToPath

    width, _, _ = TextToPath().get_text_width_height_descent(text, FontProperties(family=family, size=size),
                                                             ismath=False)
    return width


def baseline_reach(element, x, text, size, family):
    """(left, right): the x of the baseline's two ends."""
    style = element.get("style", "")
    anchor = re.search(r"text-anchor:\s*(\w+)", style)
    width = text_width(text, size, family) if size > 0 else 0.0
    rotation = ROTATE.search(element.get("transform", ""))
    across = math.cos(math.radians(float(rotation.group(1)))) if rotation else 1.0
    start = x - ANCHOR_SHARE.get(anchor.group(1) if anchor else "start", 0.0) * width * across
    end = start + width * across
    return min(start, end), max(start, end)


def main(svg_path, out_path):
    root = read_svg(svg_path)
    if root is None:
        return 1
    with open(out_path, "w", encoding="utf-8") as out:
        out.write("figure " + " ".join(f"{v:.3f}" for v in figure_size(root)) + "\n")
        for box in axes_boxes(root):
            out.write("axes " + " ".join(f"{v:.3f}" for v in box) + "\n")
        for element in root.iter(SVG_NAMESPACE + "text"):
            # matplotlib places a text by x and y, or (the lines of a text of several) by a translation.
            place = TRANSLATE.search(element.get("transform", ""))
            x, y = place.groups() if place else (element.get("x"), element.get("y"))
            if x is None or y is None:
                continue
            font = FONT.search(element.get("style", ""))
            size, family = (float(font.group(1)), font.group(2).strip()) if font else (0.0, "")
            # Measured as laid out: the leading spaces of a wrapped note's indented line take their room.
            laid_out = "".join(element.itertext())
            left, right = baseline_reach(element, float(x), laid_out, size, family)
            out.write(f"text {x} {y} {font.group(1) if font else 0} {left:.3f} {right:.3f} {laid_out.strip()}\n")
    return 0


if __name__ == "__main__":
    run(main, __doc__)
