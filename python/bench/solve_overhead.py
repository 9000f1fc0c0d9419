"""What the Python layer adds to a fast solve, measured against the C++ bench (not a test: timings are
never checked by the tests).

  1. planarkit.solve of a benchmark scene (by default the 1000 x 50 one) as solver_paths_bench's `schur`
     path solves it: ten Levenberg-Marquardt iterations in full (tolerances 0), closest-point planes, no
     loss, one thread. Round after round, one run of the bench (--paths=schur --runs=R --threads=1
     --no-baseline, its median of R solves, problem construction left out) alternates with R solves from
     Python (the wall time of the call: the problem's copy, the solve, the arrays out), so that the
     machine's load falls on both alike. Printed: the medians over the rounds of each round's median, their
     ratio, and the C++ solve's own clock inside the Python calls (summary.solve_seconds).
  2. Problem.from_arrays of 100 000 observations (1000 poses, 100 planes), median of the repetitions.

Pin the whole run to one core: the bench inherits the script's affinity.

    PYTHONPATH=build/python taskset -c 4 /usr/bin/python3 python/bench/solve_overhead.py \
        --bench build/bench/solver_paths_bench bench/scenes/scene_1000x50.txt
"""

import argparse
import os
import statistics
import subprocess
import time

import numpy as np

import planarkit

# The bench's schur path: kIterations and the tolerances of solver_paths_bench.cc.
BENCH_SOLVE = dict(method="fast", iterations=10, plane_form="cp", loss=None, threads=1,
                   function_tolerance=0.0, gradient_tolerance=0.0, parameter_tolerance=0.0)


def bench_round(bench, scene_path, runs):
    """(median solve ms, final cost) of the bench's schur path, one thread, from its table."""
    output = subprocess.run([bench, scene_path, "--paths=schur", f"--runs={runs}", "--threads=1", "--no-baseline"],
                            check=True, capture_output=True, text=True).stdout
    scene = os.path.splitext(os.path.basename(scene_path))[0]
    for line in output.splitlines():
        fields = line.split()
        # scene, path, threads, runs, build ms, solve ms, iters, final cost, ...
        if len(fields) >= 8 and fields[0] == scene and fields[1] == "schur" and fields[2] == "1":
            return float(fields[5]), float(fields[7])
    raise RuntimeError(f"{bench}: no schur row for {scene} in its table:\n{output}")


def python_round(problem, runs):
    """(median wall ms of planarkit.solve, median of its summary.solve_seconds in ms, final cost)."""
    wall, inner = [], []
    for _ in range(runs):
        start = time.perf_counter()
        result = planarkit.solve(problem, **BENCH_SOLVE)
        wall.append(1e3 * (time.perf_counter() - start))
        inner.append(1e3 * result.summary.solve_seconds)
    return statistics.median(wall), statistics.median(inner), result.summary.final_cost


def measure_solve(bench, scene_path, rounds, runs):
    problem = planarkit.read_problem(scene_path)
    planarkit.solve(problem, **BENCH_SOLVE)  # untimed: the module's and the allocator's first touches
    bench_ms, python_ms, inner_ms = [], [], []
    for _ in range(rounds):
        ms, bench_cost = bench_round(bench, scene_path, runs)
        bench_ms.append(ms)
        wall, inner, python_cost = python_round(problem, runs)
        python_ms.append(wall)
        inner_ms.append(inner)
    cpp, python, inside = (statistics.median(values) for values in (bench_ms, python_ms, inner_ms))
    print(f"{problem}, {rounds} rounds of {runs} solves each, alternated; medians of the rounds' medians:")
    print(f"  C++ bench, schur path, 1 thread   {cpp:8.2f} ms   (final cost {bench_cost:.6e})")
    print(f"  planarkit.solve from Python       {python:8.2f} ms   (final cost {python_cost:.6e})")
    print(f"    of which the C++ solve's clock  {inside:8.2f} ms")
    print(f"  ratio Python / C++ bench          {python / cpp:8.3f}   (rounds: "
          f"{min(p / c for p, c in zip(python_ms, bench_ms)):.3f} to {max(p / c for p, c in zip(python_ms, bench_ms)):.3f})")


def measure_from_arrays(count, repetitions):
    rng = np.random.default_rng(0)
    poses = np.tile([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], (1000, 1))
    planes = rng.normal(size=(100, 3)) + 5.0
    observations = np.column_stack([rng.integers(0, 1000, count), rng.integers(0, 100, count),
                                    rng.normal(size=(count, 3))]).astype(np.float64)
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        planarkit.Problem.from_arrays(poses=poses, planes=planes, observations=observations)
        times.append(1e3 * (time.perf_counter() - start))
    print(f"Problem.from_arrays, {count} observations: median {statistics.median(times):.2f} ms "
          f"(of {repetitions}, {min(times):.2f} to {max(times):.2f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scene", help="a benchmark scene file, e.g. bench/scenes/scene_1000x50.txt")
    parser.add_argument("--bench", required=True, help="the build's bench/solver_paths_bench")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--runs", type=int, default=5, help="solves a round, on each side")
    args = parser.parse_args()
    if hasattr(os, "sched_getaffinity"):
        print(f"cores: {sorted(os.sched_getaffinity(0))}")
    measure_solve(args.bench, args.scene, args.rounds, args.runs)
    measure_from_arrays(100_000, 15)


if __name__ == "__main__":
    main()
