"""Bad input: one clear ValueError each (never TypeError or a crash), its message naming what is wrong."""

import numpy as np
import pytest

import planarkit
from conftest import SyntheticScene

SCENE = SyntheticScene(cameras=3, planes=2)
GOOD = dict(poses=SCENE.initial_poses, planes=SCENE.initial_planes, observations=SCENE.observations)


def with_(**changes):
    arguments = dict(GOOD)
    arguments.update(changes)
    return lambda: planarkit.Problem.from_arrays(**arguments)


def non_finite(array, index):
    array = np.array(array, dtype=float)
    array[index] = np.nan
    return array


def solve_with(**options):
    return lambda: planarkit.solve(SCENE.problem(), **options)


def observation_row(pose, plane):
    rows = SCENE.observations.copy()
    rows[0, :2] = pose, plane
    return rows


CASES = [  # (what, call, words the message must hold)
    ("poses not N x 7", with_(poses=np.zeros((3, 6))), "poses: expected shape (N, 7), got (3, 6)"),
    ("poses 1-D", with_(poses=np.zeros(7)), "poses: expected shape (N, 7)"),
    ("planes not P x 3", with_(planes=np.zeros((2, 4))), "planes: expected shape (N, 3)"),
    ("observations not M x 5", with_(observations=np.zeros((6, 4))), "observations: expected shape (N, 5)"),
    ("strings for numbers", with_(planes=[["a", "b", "c"]]), "planes: expected an array of numbers"),
    ("sqrt_information of the wrong count", with_(sqrt_information=np.zeros((2, 3, 3))),
     "sqrt_information: expected shape (6, 3, 3)"),
    ("a non-finite pose", with_(poses=non_finite(SCENE.initial_poses, (1, 5))), "poses: entry 12"),
    ("a non-finite measurement", with_(observations=non_finite(SCENE.observations, (0, 2))), "not finite"),
    ("a pose index out of range", with_(observations=observation_row(3, 0)), "pose index 3 is not an integer in [0, 3)"),
    ("a plane index out of range", with_(observations=observation_row(0, -1)), "plane index -1"),
    ("a fractional index", with_(observations=observation_row(0.5, 0)), "pose index 0.5"),
    ("a non-unit quaternion", with_(poses=np.hstack([np.tile([0.0, 0.0, 0.0, 1.01], (3, 1)), np.zeros((3, 3))])),
     "poses: row 0: the quaternion (x y z w) has norm 1.01"),
    ("a zero quaternion", with_(poses=np.zeros((3, 7))), "has norm 0"),
    ("a plane at the origin", with_(planes=np.zeros((2, 3))), "planes: row 0: a closest-point vector must lie off"),
    ("a fixed index out of range", with_(fixed=[5]), "fixed: index 5 out of range [0, 3)"),
    ("a fixed mask of the wrong length", with_(fixed=np.array([True, False])), "fixed: a boolean mask needs 3"),
    ("a loss that does not exist", solve_with(loss="tukey"), "loss: 'tukey' is not one of None, huber, cauchy"),
    ("a plane form that does not exist", solve_with(plane_form="polar"), "plane_form: 'polar' is not one of"),
    ("a method that does not exist", solve_with(method="gauss"), "method: 'gauss' is not one of fast, ceres"),
    ("a loss on the Ceres path", solve_with(method="ceres", loss="huber"), "the ceres method has no robust loss"),
    ("negative iterations", solve_with(iterations=-1), "iterations: expected an integer of at least 0"),
    ("zero threads", solve_with(threads=0), "threads: expected an integer of at least 1"),
    ("a loss scale of zero", solve_with(loss="huber", loss_scale=0.0), "loss_scale: must be positive"),
    ("a negative tolerance", solve_with(function_tolerance=-1.0), "function_tolerance"),
    ("a memory limit that is no number", solve_with(memory_limit="4G"), "memory_limit: expected a number of bytes"),
    ("a memory limit of zero", solve_with(memory_limit=0), "memory_limit: must be positive"),
    ("a pose from a 3 x 3 matrix", lambda: planarkit.SE3Pose(matrix=np.eye(3)), "matrix: expected shape (4, 4)"),
    ("a matrix that is no rotation", lambda: planarkit.SE3Pose(matrix=np.diag([1.0, 2.0, 1.0, 1.0])), "not a rotation"),
    ("points of the wrong shape", lambda: planarkit.SE3Pose() @ np.zeros((2, 4)), "points: expected shape (3,) or (N, 3)"),
    ("a missing scene file", lambda: planarkit.read_problem("/nonexistent/scene.txt"), "/nonexistent/scene.txt"),
    ("an observation of a missing pose", lambda: planarkit.Problem().add_observation(0, 0, [1.0, 0.0, 0.0]),
     "pose index 0 is not an integer in [0, 0)"),
    ("a bound with a fixed pose out of range", lambda: planarkit.cramer_rao_bound(
        SCENE.true_poses, SCENE.true_planes, SCENE.observations, fixed_pose=3), "fixed_pose: 3 out of range"),
]


@pytest.mark.parametrize("call,words", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_bad_input_raises_one_clear_value_error(call, words):
    with pytest.raises(ValueError) as raised:
        call()
    assert words in str(raised.value)


def test_the_library_refusing_a_problem_is_a_value_error_with_its_reason():
    # The Ceres graph takes the information S^T S, which must be positive definite: a zero S is the
    # library's to refuse, in its own words, naming the observation.
    problem = planarkit.Problem()
    problem.add_pose([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], fixed=True)
    problem.add_plane([1.0, 0.0, 0.0])
    problem.add_observation(0, 0, [1.0, 0.0, 0.0], sqrt_information=np.zeros((3, 3)))
    with pytest.raises(ValueError, match="observation 0: .*positive definite"):
        planarkit.solve(problem, method="ceres")
