#!/usr/bin/env python3
"""svg_layout.py FIGURE.svg OUT.txt: writes where an SVG figure's panels and texts are to OUT.txt, one a line,
in the figure's coordinates (y grows downwards): "axes X0 Y0 X1 Y1" for the background rectangle of each
panel (a group axes_N, its first patch), then "text X Y SIZE CONTENT" for each text, X, Y its anchor on the
baseline and SIZE its font size. Exit status 1 when the file is not well-formed XML."""

import re

from svg_common import NUMBER, SVG_NAMESPACE, read_svg, run

TRANSLATE = re.compile(r"translate\(\s*(" + NUMBER.pattern + r")[\s,]+(" + NUMBER.pattern + r")\s*\)")
FONT_SIZE = re.compile(r"font:[^;]*?(\d+(?:\.\d*)?)px")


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


def main(svg_path, out_path):
    root = read_svg(svg_path)
    if root is None:
        return 1
    with open(out_path, "w", encoding="utf-8") as out:
        for box in axes_boxes(root):
            out.write("axes " + " ".join(f"{v:.3f}" for v in box) + "\n")
        for element in root.iter(SVG_NAMESPACE + "text"):
            # matplotlib places a text by x and y, or (the lines of a text of several) by a translation.
            place = TRANSLATE.search(element.get("transform", ""))
            x, y = place.groups() if place else (element.get("x"), element.get("y"))
            if x is None or y is None:
                continue
            size = FONT_SIZE.search(element.get("style", ""))
            text = "".join(element.itertext()).strip()
            out.write(f"text {x} {y} {size.group(1) if size else 0} {text}\n")
    return 0


if __name__ == "__main__":
    run(main, __doc__)
