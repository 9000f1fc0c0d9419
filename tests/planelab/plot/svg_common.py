"""What the SVG readers beside this file share: the namespace, a number in a path or transform, reading a
figure, and the command line FIGURE.svg OUT.txt."""

import re
import sys
import xml.etree.ElementTree as ElementTree

SVG_NAMESPACE = "{http://www.w3.org/2000/svg}"
NUMBER = re.compile(r"-?\d+(?:\.\d*)?(?:[eE][-+]?\d+)?")


def read_svg(svg_path):
    """The figure's root element, or None (said on stderr) when the file is not well-formed XML."""
    try:
        return ElementTree.parse(svg_path).getroot()
    except ElementTree.ParseError as error:
        print(f"{svg_path}: not well-formed XML: {error}", file=sys.stderr)
        return None


def run(main, usage):
    """Runs main(FIGURE.svg, OUT.txt) from the command line; exit status 2 and the usage otherwise."""
    if len(sys.argv) != 3:
        print(usage, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
