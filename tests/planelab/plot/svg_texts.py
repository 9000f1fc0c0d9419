#!/usr/bin/env python3
"""svg_texts.py FIGURE.svg OUT.txt: writes the text of every <text> element of an SVG file to OUT.txt, one a
line. Exit status 1 when the file is not well-formed XML or its root is not an SVG element."""

import sys
import xml.etree.ElementTree as ElementTree

SVG_NAMESPACE = "{http://www.w3.org/2000/svg}"


def main(svg_path, out_path):
    try:
        root = ElementTree.parse(svg_path).getroot()
    except ElementTree.ParseError as error:
        print(f"{svg_path}: not well-formed XML: {error}", file=sys.stderr)
        return 1
    if root.tag != SVG_NAMESPACE + "svg":
        print(f"{svg_path}: the root element is {root.tag}, not svg", file=sys.stderr)
        return 1
    with open(out_path, "w", encoding="utf-8") as out:
        for element in root.iter(SVG_NAMESPACE + "text"):
            out.write("".join(element.itertext()).strip() + "\n")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
