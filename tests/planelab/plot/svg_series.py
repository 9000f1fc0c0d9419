#!/usr/bin/env python3
"""svg_series.py FIGURE.svg OUT.txt: writes every drawn series of an SVG figure (a group whose id starts with
"series-" or "patch-", as the plotting script sets the lines' and patches' gid) to OUT.txt, one a line: its id,
then the x and y of each vertex of its line in the figure's coordinates (y grows downwards), separated by single
spaces; for a series of markers alone (no line), the markers' positions; for a collection of segments (error
bars), the vertices of each segment in turn. Exit status 1 when the file is not well-formed XML."""

from svg_common import NUMBER, SVG_NAMESPACE, read_svg, run


def series_groups(root):
    """(id, group) of every drawn series of the figure, in the file's order."""
    for group in root.iter(SVG_NAMESPACE + "g"):
        gid = group.get("id", "")
        if gid.startswith(("series-", "patch-")):
            yield gid, group


def main(svg_path, out_path):
    root = read_svg(svg_path)
    if root is None:
        return 1
    with open(out_path, "w", encoding="utf-8") as out:
        for gid, group in series_groups(root):
            # The line is the group's own path (a collection's segments: its paths, one after the other); a
            # marker's shape sits in <defs>, its copies are <use> elements.
            paths = [child for child in group if child.tag == SVG_NAMESPACE + "path"]
            if paths:
                vertices = [value for path in paths for value in NUMBER.findall(path.get("d", ""))]
            else:
                vertices = [value for use in group.iter(SVG_NAMESPACE + "use") for value in (use.get("x"), use.get("y"))]
            out.write(" ".join([gid] + vertices) + "\n")
    return 0


if __name__ == "__main__":
    run(main, __doc__)
