"""What the Python layer adds, measured (not a test: timings are never checked by the tests).

  1. planarkit.solve on a benchmark scene, wall time of the call, against the C++ solve's own time inside
     it (the summary's solve_seconds, SolvePosePlaneProblem's clock), alternated with runs of the C++
     reference program (python/tests/reference_solve.cc, timed from outside, process start included) on the
     same scene, one thread; medians of the repetitions.
  2. Problem.from_arrays of 100 000 observations.

    PYTHONPATH=<build>/python taskset -c 2 /usr/bin/python3 python/bench/overhead.py \
        bench/scenes/scene_1000x50.txt [<build>/python/tests/planarkit_python_reference]
"""

import statistics
import subprocess
import sys
import time

import numpy as np

import planarkit

REPETITIONS = 15


def main(scene_path, reference=None):
    problem = planarkit.read_problem(scene_path)
    python_seconds, inner_seconds, reference_seconds = [], [], []
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        result = planarkit.solve(problem, threads=1)
        python_seconds.append(time.perf_counter() - start)
        inner_seconds.append(result.summary.solve_seconds)
        if reference:
            start = time.perf_counter()
            subprocess.run([reference, scene_path, "cp", "none", "1", "10", "1"], check=True, capture_output=True)
            reference_seconds.append(time.perf_counter() - start)
    python_median, inner_median = statistics.median(python_seconds), statistics.median(inner_seconds)
    print(f"{problem}: planarkit.solve {python_median * 1e3:.2f} ms, the C++ solve inside it "
          f"{inner_median * 1e3:.2f} ms, ratio {python_median / inner_median:.3f}")
    if reference_seconds:
        print(f"  C++ reference program (process, file read and solve) {statistics.median(reference_seconds) * 1e3:.2f} ms")

    rng = np.random.default_rng(0)
    count = 100_000
    poses = np.tile([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], (1000, 1))
    planes = rng.normal(size=(100, 3)) + 5.0
    observations = np.column_stack([rng.integers(0, 1000, count), rng.integers(0, 100, count),
                                    rng.normal(size=(count, 3))]).astype(np.float64)
    times = []
    for _ in range(REPETITIONS):
        start = time.perf_counter()
        planarkit.Problem.from_arrays(poses=poses, planes=planes, observations=observations)
        times.append(time.perf_counter() - start)
    print(f"Problem.from_arrays, {count} observations: {statistics.median(times) * 1e3:.2f} ms")


if __name__ == "__main__":
    main(*sys.argv[1:])
