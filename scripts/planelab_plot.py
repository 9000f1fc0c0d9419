#!/usr/bin/env python3
"""Figures of a planelab results file (what planelab --json writes), as SVG, PNG or PDF.

    planelab_plot.py [--formats svg,png] [--scene INDEX.json] RESULTS.json OUTPUT_DIR

Writes into OUTPUT_DIR (created if missing), each figure once per format of --formats (some of svg, png,
pdf, in that order; svg,png without it):
  cost_per_iteration       the median over trials of the cost at each iteration, one line per method, on a
                           log scale; one panel per sweep point. A trial that stopped early keeps its last
                           cost for the iterations after it.
  errors_before_after      every error figure before and after the adjustment, a box and the single trials
                           per method; without a sweep one file, with a sweep one file per point, named
                           errors_before_after_NAME_VALUE. None when the trials hold no error figure (a run
                           on observations without a ground truth).
  errors_vs_NAME           with a sweep over NAME: the median of every error figure against the swept
                           level, one line per method, the band from the 25th to the 75th percentile. A
                           median over fewer trials than its level ran (trials not converged, figures not
                           finite) is ringed, and the panel's margin gives its count: "cp: n=90 of 200 at
                           0.02".
  rms_vs_bound_NAME        with a sweep over NAME run with --bounds: for each bounded figure, the pooled
                           RMS over the trials (sqrt of the mean squared per-trial figure) against the
                           swept level, one line per method with bars of one standard error, and the
                           Cramér–Rao bound dashed; under it the pooled RMS over the bound (measured over
                           predicted) with its standard error over the bound, and the line at 1.
  nees_vs_NAME             with a sweep over NAME of a run with --covariance: the average NEES per degree of
                           freedom of the free poses, the planes and the whole state against the level, one
                           line per method with a covariance, and the two-sided 95% band of a consistent
                           estimator (chi-square(K d)/(K d)) shaded; a level without NEES (zero noise) is a gap.
  online_vs_NAME           with a sweep over NAME of a run with --window: for each window method, the
                           newest pose's average NEES per degree of freedom with its 95% band shaded, and
                           the filtering error (rotation, translation: the mean over the trials of each
                           trial's RMS of the newest poses' errors, the bound dashed with --bounds) against
                           the level.
  scene_top_view,          with --scene: the planes' patches and the true, initial and estimated (the first
  scene_3d_view            method's) camera paths of the first trial of a saved-trials index, from above
                           (world x–y) and in 3-D. A scene without patches of its own (a problem file,
                           observations) draws none, says so in the title and on standard error.
A sweep's runs are taken in increasing order of their level, whatever order the file holds them in: every
panel, line and file follows it (9 before 10, -0.5 before 0). Notes (values left out, counts, an initial
guess below a log axis) stand under their panel, never over its data.
The errors after the adjustment are those of the trials planelab aggregates (format_version 3: each method's
converged trials unless the run included the others; a panel says how many it leaves out), the errors
before over every trial. The error figures' panel titles, axis labels and units are those the results file
lists in figure_labels;
a file without them (one written by an older planelab) is refused. Every caption names the scene and each
setting that differs from planelab's defaults (CAPTION_SETTINGS). The figures are drawn side by side, one
forked process each (as many at once as there are usable cores), after matplotlib is imported once.
Prints the path of every file written on standard output, one a line. Text stays text in the SVG files.
Run it with an interpreter that imports matplotlib: planelab names the one it used ("planelab: to draw them
again: PYTHON ..."), which the first python3 on PATH need not be.
Exit status: 0 figures written; 1 an unreadable or malformed results file, or a file that cannot be written;
2 a usage error; 3 matplotlib cannot be imported.
The figures are drawn by the modules beside this script, which it imports from its own directory however
it is run: planelab_plot_errors.py (the cost and the errors), planelab_plot_bounds.py (the bound, NEES and
online figures) and planelab_scene_plot.py (the scene views), on planelab_plot_results.py's reading of the
results and planelab_plot_style.py's shared look and captions.
"""

import argparse
import importlib.util
import os
import sys

# The modules beside this script, imported from its own directory whichever it was run from (a source
# tree, an install prefix), also where Python leaves that directory off the path (python3 -P,
# PYTHONSAFEPATH): so the imports below follow this.
SCRIPT_DIRECTORY = os.path.dirname(os.path.realpath(__file__))
if sys.path[:1] != [SCRIPT_DIRECTORY]:
    sys.path.insert(0, SCRIPT_DIRECTORY)

import planelab_scene_plot as views
from planelab_plot_bounds import (bounded_keys, nees_methods, online_methods, plot_nees_vs_level, plot_online_vs_level,
                                  plot_rms_vs_bound)
from planelab_plot_errors import plot_cost_per_iteration, plot_errors_before_after, plot_errors_vs_level
from planelab_plot_results import ResultsError, figure_keys, load_results, order_runs_by_level, sweep_of
from planelab_plot_style import (CAPTION_SETTINGS, SENSOR_CAPTION_SETTINGS, Style, caption_line, cost_unit_text,
                                 legend_title, number_text, sweep_axis_label)

# What code importing this module reads from it (the tests: the captions' settings and texts, the order of
# the runs and of the figures), besides main.
__all__ = ["CAPTION_SETTINGS", "SENSOR_CAPTION_SETTINGS", "Style", "caption_line", "cost_unit_text", "figure_jobs",
           "legend_title", "load_results", "main", "order_runs_by_level", "sweep_axis_label", "sweep_of"]

EXIT_INPUT_ERROR = 1
EXIT_USAGE_ERROR = 2
EXIT_NO_MATPLOTLIB = 3


def save(plt, figure, directory, stem, formats):
    paths = []
    for extension in formats:
        path = os.path.join(directory, f"{stem}.{extension}")
        # No date in the metadata: the same results give the same files.
        metadata = {"Date": None} if extension == "svg" else {"CreationDate": None} if extension == "pdf" else None
        figure.savefig(path, format=extension, dpi=150, metadata=metadata)
        paths.append(path)
    plt.close(figure)
    return paths


def file_safe(text):
    return "".join(c if c.isalnum() or c in "-_." else "_" for c in text)


def scene_jobs(plt, results, style, sweep, scene):
    """The two views of the scene of `scene` (planelab_scene_plot.load_scene's), or none without one."""
    if scene is None:
        return []
    name = sweep[0] if sweep else None
    caption = caption_line(results, name)
    return [("scene_top_view", lambda: views.draw_top_view(plt, scene, style, name, caption)),
            ("scene_3d_view", lambda: views.draw_3d_view(plt, scene, style, name, caption))]


def figure_jobs(plt, results, style, sweep, scene=None):
    """(file stem, function drawing that figure) of every figure, in the order their files are listed: the
    cost, the errors level by level in increasing order of the level, the figures against the level, then
    the scene's views."""
    jobs = [("cost_per_iteration", lambda: plot_cost_per_iteration(plt, results, style, sweep))]
    jobs.extend(level_jobs(plt, results, style, sweep))
    return jobs + scene_jobs(plt, results, style, sweep, scene)


def level_jobs(plt, results, style, sweep):
    """The error figures: before and after (one per level of a sweep), and those against the level."""
    jobs = []
    if not figure_keys(results):
        return jobs
    if sweep is None:
        jobs.append(("errors_before_after", lambda: plot_errors_before_after(plt, results, results["runs"][0], style)))
        return jobs
    name, levels = sweep
    for run, level in zip(results["runs"], levels):
        stem = f"errors_before_after_{file_safe(name)}_{file_safe(number_text(level))}"
        jobs.append((stem, lambda run=run: plot_errors_before_after(plt, results, run, style, name)))
    jobs.append((f"errors_vs_{file_safe(name)}", lambda: plot_errors_vs_level(plt, results, style, sweep)))
    if bounded_keys(results):
        jobs.append((f"rms_vs_bound_{file_safe(name)}", lambda: plot_rms_vs_bound(plt, results, style, sweep)))
    if nees_methods(results):
        jobs.append((f"nees_vs_{file_safe(name)}", lambda: plot_nees_vs_level(plt, results, style, sweep)))
    if online_methods(results):
        jobs.append((f"online_vs_{file_safe(name)}", lambda: plot_online_vs_level(plt, results, style, sweep)))
    return jobs


def usable_cores():
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def child_status(job):
    """Runs `job` in a forked child and gives its exit status; the child reports its own error."""
    try:
        job()
        return 0
    except ResultsError as error:
        print(f"planelab_plot: {error}", file=sys.stderr)
    except (KeyError, TypeError, ValueError) as error:
        print(f"planelab_plot: unexpected layout: {error!r}", file=sys.stderr)
    except OSError as error:
        print(f"planelab_plot: {error.filename}: {error.strerror}", file=sys.stderr)
    return EXIT_INPUT_ERROR


def run_in_parallel(jobs, workers):
    """Runs the jobs in up to `workers` forked processes at once (matplotlib is imported before the fork, so
    each figure costs only its own drawing), and gives the first non-zero exit status, or 0."""
    if workers <= 1 or len(jobs) <= 1:
        for job in jobs:
            job()
        return 0
    sys.stdout.flush()
    sys.stderr.flush()
    running = set()
    failed = 0
    pending = list(jobs)
    while pending or running:
        while pending and len(running) < workers:
            job = pending.pop(0)
            pid = os.fork()
            if pid == 0:
                status = child_status(job)
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)
            running.add(pid)
        pid, status = os.wait()
        running.discard(pid)
        code = os.waitstatus_to_exitcode(status)
        if code != 0 and not failed:
            failed = code if code > 0 else EXIT_INPUT_ERROR
    return failed


class FigureError(Exception):
    """A figure's process failed; it has said why on standard error."""

    def __init__(self, status):
        super().__init__(f"exit status {status}")
        self.status = status


def draw_all(results, directory, formats, scene=None):
    try:
        import matplotlib
    except ImportError:
        raise SystemExit(f"planelab_plot.py: {sys.executable} does not import matplotlib: run the script with the "
                         "interpreter that planelab --plot names on standard error (\"planelab: to draw them "
                         "again: PYTHON ...\"), or install python3-matplotlib for this one")

    matplotlib.use("Agg")
    matplotlib.rcParams["svg.fonttype"] = "none"  # text stays text: small, searchable files
    matplotlib.rcParams["svg.hashsalt"] = "planelab"  # element ids do not change from run to run
    import matplotlib.pyplot as plt

    style = Style(results["methods"])
    sweep = sweep_of(results)
    jobs = figure_jobs(plt, results, style, sweep, scene)
    # Each figure is drawn and saved on its own, side by side: drawing dominates (about a second a figure
    # for SVG and PNG), importing matplotlib takes half a second once.
    status = run_in_parallel([lambda stem=stem, draw=draw: save(plt, draw(), directory, stem, formats)
                              for stem, draw in jobs], usable_cores())
    if status != 0:
        raise FigureError(status)
    return [os.path.join(directory, f"{stem}.{extension}") for stem, _ in jobs for extension in formats]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="planelab_plot.py",
                                     description="Figures of a planelab results file, as SVG, PNG or PDF.")
    parser.add_argument("results", help="the JSON file planelab --json wrote")
    parser.add_argument("output_dir", help="directory for the figures (created if missing)")
    parser.add_argument("--formats", default="svg,png", help="comma-separated file formats [svg,png]")
    parser.add_argument("--scene", metavar="INDEX.json",
                        help="the index of saved trials (planelab --save-dir's, or the one planelab --plot writes "
                             "in DIR/scene/) whose first trial the scene views draw")
    arguments = parser.parse_args(argv)
    formats = [f.strip().lower() for f in arguments.formats.split(",") if f.strip()]
    unknown = [f for f in formats if f not in ("svg", "png", "pdf")]
    if not formats or unknown:
        parser.error(f"--formats: expected some of svg, png, pdf, got '{arguments.formats}'")
    return arguments, formats


def load_scene_views(index, results):
    """The scene of --scene, or None (without --scene, or an index that lists no trial: said on stderr)."""
    if index is None:
        return None
    scene = views.load_scene(index, results["methods"])
    if scene is None:
        print(f"planelab_plot: no scene views: {index} lists no trial", file=sys.stderr)
    elif scene["patches"] is None:
        print("planelab_plot: the scene views draw no plane patches: the scene's files hold none (a problem "
              "file, observations)", file=sys.stderr)
    return scene


def main(argv):
    arguments, formats = parse_arguments(argv)
    if importlib.util.find_spec("matplotlib") is None:  # checked before any work
        print(f"planelab_plot: matplotlib cannot be imported by {sys.executable} "
              "(Debian: apt-get install python3-matplotlib)", file=sys.stderr)
        return EXIT_NO_MATPLOTLIB
    try:
        results = load_results(arguments.results)
        scene = load_scene_views(arguments.scene, results)
        os.makedirs(arguments.output_dir, exist_ok=True)
        written = draw_all(results, arguments.output_dir, formats, scene)
    except (ResultsError, views.SceneError) as error:
        print(f"planelab_plot: {error}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    except FigureError as error:
        return error.status
    except (KeyError, TypeError, ValueError) as error:
        print(f"planelab_plot: {arguments.results}: unexpected layout: {error!r}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    except OSError as error:
        print(f"planelab_plot: {error.filename or arguments.output_dir}: {error.strerror}", file=sys.stderr)
        return EXIT_INPUT_ERROR
    for path in written:
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
