"""Problem from arrays, record by record and from scene files, and solves that give the C++ API's numbers
to the last bit."""

import os

import numpy as np
import pytest

import planarkit
from conftest import SyntheticScene, run_reference


def test_arrays_and_records_build_the_same_problem(scene):
    from_arrays = scene.problem()
    by_records = planarkit.Problem()
    for i, pose in enumerate(scene.initial_poses):
        assert by_records.add_pose(pose, fixed=(i == 0)) == i
    for plane in scene.initial_planes:
        by_records.add_plane(plane)
    for row in scene.observations:
        by_records.add_observation(int(row[0]), int(row[1]), row[2:])
    for name in ("poses", "planes", "observations", "fixed", "fixed_planes"):
        np.testing.assert_array_equal(getattr(by_records, name), getattr(from_arrays, name), err_msg=name)
    assert by_records.sqrt_information is None
    assert from_arrays.num_observations == len(scene.observations)


def test_quaternions_are_x_y_z_w_and_the_cost_vanishes_at_the_truth(scene):
    truth = planarkit.Problem.from_arrays(scene.true_poses, scene.true_planes, scene.observations)
    assert truth.cost() < 1e-25
    # The same rotation read as w, x, y, z would not predict the measurements.
    swapped = scene.true_poses.copy()
    swapped[:, :4] = np.roll(swapped[:, :4], 1, axis=1)
    wrong = planarkit.Problem.from_arrays(swapped, scene.true_planes, scene.observations)
    assert wrong.cost() > 1e-3


def test_scene_file_round_trip_is_exact(tmp_path, scene):
    problem = scene.problem(sqrt_information=np.tile(np.diag([2.0, 3.0, 4.0]), (len(scene.observations), 1, 1)))
    problem.set_ground_truth(scene.true_poses, scene.true_planes)
    path = tmp_path / "scene.txt"
    problem.write(str(path))
    read = planarkit.read_problem(str(path))
    for name in ("poses", "planes", "observations", "sqrt_information", "fixed", "true_poses", "true_planes"):
        np.testing.assert_array_equal(getattr(read, name), getattr(problem, name), err_msg=name)
    assert read.cost() == problem.cost()


def test_a_problem_read_from_a_file_is_the_one_from_its_arrays(scenes_dir):
    read = planarkit.read_problem(os.path.join(scenes_dir, "scene_50x10.txt"))
    rebuilt = planarkit.Problem.from_arrays(poses=read.poses, planes=read.planes, observations=read.observations,
                                            sqrt_information=read.sqrt_information, fixed=read.fixed)
    a, b = planarkit.solve(read, plane_form="hesse"), planarkit.solve(rebuilt, plane_form="hesse")
    np.testing.assert_array_equal(a.poses, b.poses)
    np.testing.assert_array_equal(a.planes, b.planes)
    assert a.summary.final_cost == b.summary.final_cost


SOLVES = [  # (plane form, loss, loss scale, threads)
    ("cp", "none", 1.0, 1),
    ("hesse", "none", 1.0, 1),
    ("quat", "none", 1.0, 1),
    ("cp", "huber", 0.05, 1),
    ("hesse", "cauchy", 0.05, 1),
    ("quat", "huber", 0.05, 2),
]


def assert_same_as_reference(problem, path, plane_form, loss, loss_scale, threads):
    result = planarkit.solve(problem, plane_form=plane_form, loss=None if loss == "none" else loss,
                             loss_scale=loss_scale, threads=threads)
    poses, planes, initial_cost, final_cost, iterations = run_reference(path, plane_form, loss, loss_scale, 10, threads)
    np.testing.assert_array_equal(result.poses, poses)
    np.testing.assert_array_equal(result.planes, planes)
    assert (result.summary.initial_cost, result.summary.final_cost) == (initial_cost, final_cost)
    assert result.summary.iterations == iterations


@pytest.mark.parametrize("plane_form,loss,loss_scale,threads", SOLVES)
def test_synthetic_solve_matches_the_cpp_api_bit_for_bit(tmp_path, plane_form, loss, loss_scale, threads):
    scene = SyntheticScene(cameras=70, planes=8, noise=0.01, seed=3)  # 70: threads split the poses
    problem = scene.problem()
    path = tmp_path / "synthetic.txt"
    problem.write(str(path))
    assert_same_as_reference(problem, path, plane_form, loss, loss_scale, threads)


@pytest.mark.parametrize("name", ["scene_5x2.txt", "scene_50x10.txt", "scene_200x20.txt"])
def test_bench_scene_solve_matches_the_cpp_api_bit_for_bit(scenes_dir, name):
    path = os.path.join(scenes_dir, name)
    assert_same_as_reference(planarkit.read_problem(path), path, "cp", "none", 1.0, 1)


@pytest.mark.parametrize("plane_form", ["cp", "hesse", "quat"])
def test_noise_free_solve_returns_the_truth(plane_form):
    scene = SyntheticScene()
    result = planarkit.solve(scene.problem(), plane_form=plane_form, iterations=30)
    summary = result.summary
    assert summary.usable and summary.termination == "convergence"
    assert summary.final_cost < 1e-18 < summary.initial_cost
    np.testing.assert_allclose(result.planes, scene.true_planes, atol=1e-9)
    for estimate, truth in zip(result.poses, scene.true_poses):
        delta = planarkit.SE3Pose.from_block(estimate).left_minus(planarkit.SE3Pose.from_block(truth))
        assert np.abs(delta).max() < 1e-9
    assert len(summary.iteration_log) == summary.iterations
    assert summary.iteration_log[0]["iteration"] == 0
    assert summary.cost_per_iteration[0] == summary.initial_cost
    assert summary.linear_solver in ("dense", "sparse") and summary.elimination_side in ("poses", "planes")
    np.testing.assert_array_equal(result.problem.poses, result.poses)


def test_ceres_path_agrees_with_the_fast_path():
    scene = SyntheticScene(noise=0.01)
    fast = planarkit.solve(scene.problem(), function_tolerance=0, gradient_tolerance=0, parameter_tolerance=0)
    ceres = planarkit.solve(scene.problem(), method="ceres", function_tolerance=0, gradient_tolerance=0,
                            parameter_tolerance=0)
    assert ceres.summary.final_cost == pytest.approx(fast.summary.final_cost, rel=1e-9)
    np.testing.assert_allclose(ceres.planes, fast.planes, atol=1e-8)
    fast_cov = planarkit.marginal_covariances(fast.problem)
    ceres_cov = planarkit.marginal_covariances(ceres.problem, method="ceres")
    np.testing.assert_array_equal(fast_cov.free_poses, np.arange(1, 8))
    np.testing.assert_array_equal(ceres_cov.free_planes, fast_cov.free_planes)
    np.testing.assert_allclose(ceres_cov.pose_covariances, fast_cov.pose_covariances, rtol=1e-5, atol=1e-12)
    np.testing.assert_allclose(ceres_cov.plane_covariances, fast_cov.plane_covariances, rtol=1e-5, atol=1e-12)


def test_covariances_at_the_truth_are_the_cramer_rao_bound():
    # With information sigma^-2 I and the estimate at the truth, (J^T J)^-1 is the bound's covariance.
    scene, sigma = SyntheticScene(), 0.01
    m = len(scene.observations)
    truth = planarkit.Problem.from_arrays(scene.true_poses, scene.true_planes, scene.observations,
                                          sqrt_information=np.tile(np.eye(3) / sigma, (m, 1, 1)), fixed=[0])
    covariances = planarkit.marginal_covariances(truth)
    bound = planarkit.cramer_rao_bound(scene.true_poses, scene.true_planes, scene.observations, sigma=sigma)
    assert bound.identifiable
    np.testing.assert_allclose(covariances.pose_covariances, bound.pose_covariances[1:], rtol=1e-7, atol=1e-16)
    np.testing.assert_allclose(covariances.plane_covariances, bound.plane_covariances, rtol=1e-7, atol=1e-16)
    np.testing.assert_array_equal(bound.pose_covariances[0], np.zeros((6, 6)))
    # The bound scales with the noise: twice sigma, twice every figure.
    doubled = planarkit.cramer_rao_bound(truth, sigma=2 * sigma)
    for figure, value in bound.rms.items():
        assert doubled.rms[figure] == pytest.approx(2 * value, rel=1e-9), figure
    from_problem = planarkit.cramer_rao_bound(truth)  # S^T S of the problem's square-root information
    assert from_problem.rms == pytest.approx(bound.rms, rel=1e-12)
