#!/usr/bin/env python3
"""svg_styles.py FIGURE.svg OUT.txt: writes how every drawn series of an SVG figure (svg_series.py's) looks to
OUT.txt, one a line: its id, its line's stroke colour ("none" without a line), its dash pattern in units of
the line's width ("solid" without one), and its marker's shape ("none" without markers) as the outline's
vertices scaled to a largest coordinate of 1, so that one shape drawn at two sizes reads the same. Exit
status 1 when the file is not well-formed XML."""

import re

from svg_common import NUMBER, SVG_NAMESPACE, read_svg, run
from svg_series import series_groups

XLINK_HREF = "{http://www.w3.org/1999/xlink}href"


def style_value(element, name):
    """A property of an element's style attribute ("stroke: #1f77b4; ..."), or None."""
    found = re.search(r"(?:^|;)\s*" + re.escape(name) + r"\s*:\s*([^;]+)", element.get("style", ""))
    return found.group(1).strip() if found else None


def dash_of(path):
    """The dash pattern over the stroke's width, each length to one decimal: the same for one line style at
    any width (matplotlib scales the dashes with the width)."""
    dashes = style_value(path, "stroke-dasharray")
    if dashes is None or dashes == "none":
        return "solid"
    width = float(style_value(path, "stroke-width") or 1.0)
    return ",".join(f"{float(v) / width:.1f}" for v in NUMBER.findall(dashes))


def shape_of(outline):
    """A marker's outline (its path's d) with every coordinate over the largest, to two decimals."""
    commands = re.sub(NUMBER, " ", outline).split()
    values = [float(v) for v in NUMBER.findall(outline)]
    largest = max((abs(v) for v in values), default=0.0) or 1.0
    return "".join(commands) + ":" + ",".join(f"{v / largest + 0.0:.2f}" for v in values)


def main(svg_path, out_path):
    root = read_svg(svg_path)
    if root is None:
        return 1
    # A marker's outline is defined once in the file (in the <defs> of the first series that uses it) and
    # referenced by id from every <use> of it.
    outlines = {path.get("id"): path.get("d", "") for path in root.iter(SVG_NAMESPACE + "path") if path.get("id")}
    with open(out_path, "w", encoding="utf-8") as out:
        for gid, group in series_groups(root):
            line = next((child for child in group if child.tag == SVG_NAMESPACE + "path"), None)
            use = next(group.iter(SVG_NAMESPACE + "use"), None)
            marker = outlines.get((use.get(XLINK_HREF) or "").lstrip("#")) if use is not None else None
            stroke = (style_value(line, "stroke") or "none") if line is not None else "none"
            dash = dash_of(line) if line is not None else "solid"
            out.write(f"{gid} {stroke} {dash} {shape_of(marker) if marker is not None else 'none'}\n")
    return 0


if __name__ == "__main__":
    run(main, __doc__)
