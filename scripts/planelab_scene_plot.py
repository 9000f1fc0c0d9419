"""The scene of one trial, drawn from the files planelab saves for it (planelab_plot.py's scene figures).

The input is an index of saved trials, as planelab --save-dir writes it (format "planelab saved trials 1";
planelab --plot writes one of the --save-trial trial beside the figures, in DIR/scene/): the first trial it
lists is drawn. Its files are TUM trajectories (camera-to-world: t is the camera centre in the world) and
plane files ('id x1 y1 z1 ... x4 y4 z4', the four corners of each plane's patch, metres). The patches come
from the true planes' file, and only when the index says they are the scene's own ("patches": true); a
problem file or a front end's observations carry none, and the figure's title says so.

  scene_top_view   the patches' outlines and the camera centres' paths projected on the world x–y plane
                   (looking down the world z axis, which is up in planelab's synthetic room), equal scales
  scene_3d_view    the same in 3-D

Each path is a series: series-scene-groundtruth, -initial and -estimate with the suffix -top or -3d; each
patch a group patch-<id>-top or patch-<id>-3d.
"""

import os
import textwrap

from planelab_plot_results import read_json

INDEX_FORMAT = "planelab saved trials 1"
TRUTH_COLOUR = "black"
INITIAL_COLOUR = "0.5"
PATCH_FACE = "#8c9fb8"
PATCH_ALPHA = 0.12
PATCH_EDGE = "#4a5f7f"


class SceneError(Exception):
    """An index or a file of it that cannot be read."""


def read_rows(path, fields, stamped=False):
    """The records of a text file of whitespace-separated fields, '#' lines and blank lines skipped, each
    with exactly `fields` fields, numbers all but a stamped file's first (a TUM stamp, kept as text)."""
    try:
        with open(path, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    except OSError as error:
        raise SceneError(f"{path}: cannot read: {error.strerror}") from error
    rows = []
    for number, line in enumerate(lines, start=1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        parts = text.split()
        if len(parts) != fields:
            raise SceneError(f"{path}:{number}: {len(parts)} fields, expected {fields}")
        try:
            values = [float(part) for part in parts[1 if stamped else 0:]]
        except ValueError as error:
            raise SceneError(f"{path}:{number}: not a record of numbers") from error
        rows.append(values)
    return rows


def camera_centres(path):
    """The camera centres (x, y, z) of a TUM trajectory, in its order."""
    return [row[0:3] for row in read_rows(path, 8, stamped=True)]


def patches(path):
    """(id, four corners) of every plane of a plane file."""
    return [(int(row[0]), [row[1 + 3 * i:4 + 3 * i] for i in range(4)]) for row in read_rows(path, 13)]


def load_scene(index_path, methods):
    """The first trial of a saved-trials index: {trial, level, value, truth, initial, estimate, method,
    patches}, each path a list of camera centres (truth None without a ground truth), patches None where
    the scene has none of its own. The estimate is that of the first of `methods` the trial has."""
    index = read_json(index_path, SceneError)
    if not isinstance(index, dict) or index.get("format") != INDEX_FORMAT:
        raise SceneError(f"{index_path}: not an index of saved trials ({INDEX_FORMAT})")
    trials = index.get("trials")
    if not isinstance(trials, list) or not trials:
        return None
    entry = trials[0]
    root = os.path.dirname(index_path)

    def file_of(pair, field):
        return os.path.join(root, pair[field])

    saved = entry.get("methods") or {}
    method = next((m for m in methods if m in saved), None)
    truth = entry.get("groundtruth")
    own_patches = index.get("patches", True) and truth is not None
    return {
        "trial": entry.get("trial"),
        "level": entry.get("level"),
        "value": entry.get("value"),
        "truth": camera_centres(file_of(truth, "trajectory")) if truth else None,
        "initial": camera_centres(file_of(entry["initial"], "trajectory")),
        "estimate": camera_centres(file_of(saved[method], "trajectory")) if method else None,
        "method": method,
        "patches": patches(file_of(truth, "planes")) if own_patches else None,
    }


CAPTION_WIDTH = 100  # characters of a caption's line


def scene_title(scene, sweep_name, view, caption):
    """The figure's title: the view, the trial and level drawn, what the scene lacks, and the caption."""
    point = f" at {sweep_name} = {scene['value']:g}" if sweep_name and scene.get("value") is not None else ""
    lacks = []
    if scene["patches"] is None:
        lacks.append("no plane patches (the scene's files hold none)")
    if scene["truth"] is None:
        lacks.append("no ground truth")
    if scene["estimate"] is None:
        lacks.append("no estimate")
    missing = f"; {', '.join(lacks)}" if lacks else ""
    return f"Scene, {view}: trial {scene['trial']}{point}{missing}\n" + textwrap.fill(caption, CAPTION_WIDTH)


def paths_of(scene, style):
    """(series name, camera centres, line properties) of every path the scene has, truth first."""
    paths = []
    if scene["truth"]:
        paths.append(("groundtruth", scene["truth"],
                      {"color": TRUTH_COLOUR, "linewidth": 3.2, "label": "true trajectory"}))
    paths.append(("initial", scene["initial"],
                  {"color": INITIAL_COLOUR, "linestyle": (0, (4, 2)), "linewidth": 1.3, "label": "initial guess"}))
    if scene["estimate"]:
        paths.append(("estimate", scene["estimate"],
                      {"color": style.colour(scene["method"]), "linewidth": 1.4, "marker": ".", "markersize": 4,
                       "label": f"estimate ({scene['method']})"}))
    return paths


def draw_top_view(plt, scene, style, sweep_name, caption):
    from matplotlib.colors import to_rgba  # matplotlib is imported once its back end is chosen
    from matplotlib.patches import Polygon

    figure, axes = plt.subplots(figsize=(7.4, 6.6))
    for plane_id, corners in scene["patches"] or []:
        axes.add_patch(Polygon([c[:2] for c in corners], closed=True, facecolor=to_rgba(PATCH_FACE, PATCH_ALPHA),
                               edgecolor=PATCH_EDGE, linewidth=0.9, gid=f"patch-{plane_id}-top"))
    for name, centres, line in paths_of(scene, style):
        axes.plot([c[0] for c in centres], [c[1] for c in centres], gid=f"series-scene-{name}-top", **line)
    axes.set_aspect("equal", adjustable="datalim")
    axes.autoscale_view()
    axes.set_xlabel("world x (m)")
    axes.set_ylabel("world y (m)")
    axes.grid(True, alpha=0.3)
    axes.set_title(scene_title(scene, sweep_name, "top view (world x–y)", caption), fontsize=10)
    handles, labels = axes.get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=len(labels), frameon=False)
    figure.tight_layout(rect=(0, 0.07, 1, 1))
    return figure


def draw_3d_view(plt, scene, style, sweep_name, caption):
    from matplotlib.colors import to_rgba
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    figure = plt.figure(figsize=(7.8, 6.8))
    axes = figure.add_subplot(projection="3d")
    points = []
    for plane_id, corners in scene["patches"] or []:
        collection = Poly3DCollection([corners], facecolor=to_rgba(PATCH_FACE, PATCH_ALPHA * 1.5),
                                      edgecolor=PATCH_EDGE, linewidth=0.6)
        collection.set_gid(f"patch-{plane_id}-3d")
        axes.add_collection3d(collection)
        points.extend(corners)
    for name, centres, line in paths_of(scene, style):
        axes.plot([c[0] for c in centres], [c[1] for c in centres], [c[2] for c in centres],
                  gid=f"series-scene-{name}-3d", **line)
        points.extend(centres)
    # Equal scales on the three axes: the box spans each coordinate's range, its sides in proportion.
    low = [min(p[i] for p in points) for i in range(3)]
    high = [max(p[i] for p in points) for i in range(3)]
    spans = [max(h - l, 1e-6) for l, h in zip(low, high)]
    axes.set_xlim(low[0], low[0] + spans[0])
    axes.set_ylim(low[1], low[1] + spans[1])
    axes.set_zlim(low[2], low[2] + spans[2])
    axes.set_box_aspect(spans)
    axes.set_xlabel("world x (m)")
    axes.set_ylabel("world y (m)")
    axes.set_zlabel("world z (m)")
    axes.set_title(scene_title(scene, sweep_name, "3-D view", caption), fontsize=10)
    handles, labels = axes.get_legend_handles_labels()
    figure.legend(handles, labels, loc="lower center", ncol=len(labels), frameon=False)
    figure.tight_layout(rect=(0, 0.06, 1, 1))
    return figure
