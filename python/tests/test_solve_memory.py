"""A fast solve the memory estimate puts beyond the limit is refused before anything is built, with a
MemoryError naming the estimate, what dominates it and the limit; the sizes are worked out by hand from
include/planarkit/schur_solve_memory.h (8-byte doubles, two copies: the matrix and its factor; 1 KiB an
observation)."""

import numpy as np
import pytest

import planarkit
from conftest import SyntheticScene

GIB = 1024.0 ** 3

# 3 cameras seeing 2 planes, 6 observations. Eliminating the poses builds in 27·3·2² = 324 and factors
# 6³/3 = 72, below the planes' build 54·2·3² = 972: the system over the planes, 6 x 6 dense, 2·8·36 = 576
# bytes, beside the observations' 6 KiB: 6720 bytes.
SMALL = SyntheticScene(cameras=3, planes=2)


def wide_problem(planes=25000):
    """2 cameras seeing `planes` planes each, 2·planes observations (exact, at the truth)."""
    poses = np.array([[0, 0, 0, 1, 0, 0, 0], [0, 0, 0, 1, -0.5, 0, 0]], dtype=float)
    normals = np.random.default_rng(3).normal(size=(planes, 3))
    normals /= np.linalg.norm(normals, axis=1, keepdims=True)
    plane_vectors = normals * 3.0
    rows = [np.column_stack([np.full(planes, i), np.arange(planes), plane_vectors]) for i in range(2)]
    return planarkit.Problem.from_arrays(poses=poses, planes=plane_vectors, observations=np.vstack(rows), fixed=[0])


WIDE_OBSERVATION_BYTES = 1024.0 * 50000

REFUSED = [  # (what, problem, solve options, words the message must hold)
    ("observations beyond a small limit", SMALL.problem, dict(memory_limit=6000),
     "would need about 6.6 KiB (mostly 6 observations), more than the limit of 5.9 KiB"),
    # The poses eliminated on request: the dense system over 25000 planes, (75000)² doubles twice, 83.9 GiB
    # with the observations' 48.8 MiB.
    ("the dense plane system", wide_problem, dict(elimination="poses", linear_solver="dense"),
     "about 83.9 GiB (mostly the dense reduced system over the planes, 2 x 75000 x 75000 doubles), "
     "more than the limit of 4.0 GiB"),
    # Sparse: each camera's 25000 planes pair up in 25000·25001/2 = 312512500 blocks, summed over the two
    # and capped at the lower triangle's 312512500, of 9 doubles, twice: 42.0 GiB with the observations.
    ("the sparse plane system", wide_problem, dict(elimination="poses", linear_solver="sparse"),
     "about 42.0 GiB (mostly the sparse reduced system over the planes, 2 x up to 312512500 pairs of planes "
     "of 3 x 3 doubles each)"),
    # Four threads hold five copies of the dense system: 5·8·75000² bytes, 209.6 GiB with the observations,
    # written to the GiB from 100 on.
    ("threads' shares", wide_problem, dict(elimination="poses", linear_solver="dense", threads=4),
     "about 210 GiB (mostly the dense reduced system over the planes, 5 x 75000 x 75000 doubles)"),
]


@pytest.mark.parametrize("make,options,words", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_a_solve_beyond_the_memory_limit_is_refused(make, options, words):
    problem = make()
    with pytest.raises(MemoryError) as raised:
        planarkit.solve(problem, **options)
    assert str(raised.value).startswith("solve: the problem is too large to solve: the fast solver")
    assert words in str(raised.value)


def test_the_estimate_takes_the_side_and_storage_the_solver_would():
    small = planarkit.estimate_solve_memory(SMALL.problem())
    assert (small["elimination_side"], small["linear_solver"], small["bytes"]) == ("poses", "dense", 6720.0)
    # Automatic on the wide problem: the planes' build, 54·25000·2² = 5.4e6 with the 12³/3 factor, is far
    # below the poses', 27·2·25000² = 3.4e10: the planes go, leaving 12 x 12 doubles over the cameras.
    wide = planarkit.estimate_solve_memory(wide_problem())
    assert (wide["elimination_side"], wide["linear_solver"]) == ("planes", "dense")
    assert wide["bytes"] == 2 * 8.0 * 12 * 12 + WIDE_OBSERVATION_BYTES
    assert planarkit.DEFAULT_SOLVE_MEMORY_LIMIT == 4 * GIB


def test_the_limit_is_inclusive_and_none_lifts_it():
    problem = SMALL.problem()
    assert planarkit.solve(problem, memory_limit=6720).summary.usable
    assert planarkit.solve(problem, memory_limit=None).summary.usable
    with pytest.raises(MemoryError):
        planarkit.solve(problem, memory_limit=6719)
    # The Ceres graph has no such estimate: the limit is the fast path's.
    assert planarkit.solve(problem, method="ceres", memory_limit=1).summary.usable
