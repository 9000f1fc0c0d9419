#!/usr/bin/env python3
"""svg_texts.py FIGURE.svg OUT.txt: writes the text of every <text> element of an SVG file to OUT.txt, one a
line. Exit status 1 when the file is not well-formed XML or its root is not an SVG element."""

import sys

from svg_common import SVG_NAMESPACE, read_svg, run


def main(svg_path, out_path):
    root = read_svg(svg_path)
    if root is None:
        return 1
    if root.tag != SVG_NAMESPACE + "svg":
        print(f"{svg_path}: the root element is {root.tag}, not svg", file=sys.stderr)
        return 1
    with open(out_path, "w", encoding="utf-8") as out:
        for element in root.iter(SVG_NAMESPACE + "text"):
            out.write("".join(element.itertext()).strip() + "\n")
    return 0


if __name__ == "__main__":
    run(main, __doc__)
