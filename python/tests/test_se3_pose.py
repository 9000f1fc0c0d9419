"""SE3Pose against its definition: x -> R x + t, composition as matrix products, planes moved by the
inverse transpose, Exp/Log and the left update round-tripped."""

import numpy as np
import pytest

import planarkit
from conftest import quaternion_of, rotation_of

POSES = [  # (quaternion x y z w, translation): identity, generic, near pi, tiny angle
    ([0.0, 0.0, 0.0, 1.0], [0.0, 0.0, 0.0]),
    (quaternion_of([1.0, -2.0, 0.5], 0.7), [0.3, -1.2, 2.5]),
    (quaternion_of([0.2, 1.0, -0.4], np.pi - 1e-6), [-4.0, 0.1, 0.0]),
    (quaternion_of([0.0, 0.0, 1.0], 1e-9), [1e-3, 0.0, -2.0]),
]


@pytest.fixture(params=range(len(POSES)), ids=["identity", "generic", "near_pi", "tiny"])
def pose_case(request):
    q, t = POSES[request.param]
    return planarkit.SE3Pose(quaternion=q, translation=t), np.asarray(q), np.asarray(t)


def test_matrix_is_rotation_and_translation(pose_case):
    pose, q, t = pose_case
    expected = np.eye(4)
    expected[:3, :3] = rotation_of(q)
    expected[:3, 3] = t
    np.testing.assert_allclose(pose.matrix(), expected, atol=1e-15)
    back = planarkit.SE3Pose(matrix=pose.matrix())
    np.testing.assert_allclose(back.matrix(), pose.matrix(), atol=1e-15)
    np.testing.assert_array_equal(pose.block(), np.concatenate([pose.quaternion, pose.translation]))


def test_inverse_and_composition_are_matrix_products(pose_case):
    pose, _, _ = pose_case
    other = planarkit.SE3Pose(quaternion=quaternion_of([0.3, 0.1, 1.0], 1.1), translation=[1.0, 2.0, -0.5])
    np.testing.assert_allclose((pose @ other).matrix(), pose.matrix() @ other.matrix(), atol=1e-14)
    np.testing.assert_allclose((pose @ pose.inverse()).matrix(), np.eye(4), atol=1e-14)
    np.testing.assert_allclose(pose.centre(), np.linalg.inv(pose.matrix())[:3, 3], atol=1e-14)


def test_action_on_points_and_planes_keeps_incidence(pose_case):
    pose, _, _ = pose_case
    points = np.array([[1.0, 2.0, 3.0], [-0.5, 0.0, 4.0], [0.0, 0.0, 0.0]])
    moved = pose @ points
    np.testing.assert_allclose(moved, points @ pose.rotation_matrix().T + pose.translation, atol=1e-14)
    np.testing.assert_allclose(pose @ points[0], moved[0], atol=0)
    # A point on a plane stays on the moved plane: pi' . (T x, 1) = pi . (x, 1).
    pi = planarkit.hesse_to_homogeneous([0.0, 0.6, 0.8], 2.0)
    on_plane = np.array([1.0, 0.0, 2.5])  # 0.6 * 0 + 0.8 * 2.5 = 2
    moved_pi = pose.transform_planes(pi)
    assert abs(moved_pi @ np.append(pose @ on_plane, 1.0)) < 1e-14
    np.testing.assert_allclose(pose.transform_planes(np.stack([pi, pi])), np.stack([moved_pi, moved_pi]), atol=0)


def test_exp_log_and_left_update_round_trip(pose_case):
    pose, _, _ = pose_case
    np.testing.assert_allclose(planarkit.SE3Pose.exp(pose.log()).matrix(), pose.matrix(), atol=1e-12)
    delta = np.array([0.01, -0.02, 0.03, 0.1, 0.0, -0.2])
    moved = pose.left_plus(delta)
    np.testing.assert_allclose(moved.matrix(), planarkit.SE3Pose.exp(delta).matrix() @ pose.matrix(), atol=1e-14)
    np.testing.assert_allclose(moved.left_minus(pose), delta, atol=1e-12)


def test_camera_to_world_is_the_inverse():
    q_wc = quaternion_of([0.0, 1.0, 0.0], 0.5)
    centre = np.array([1.0, 2.0, 3.0])
    pose = planarkit.SE3Pose.from_camera_to_world(q_wc, centre)
    np.testing.assert_allclose(pose @ centre, np.zeros(3), atol=1e-15)
    np.testing.assert_allclose(pose.rotation_matrix(), rotation_of(q_wc).T, atol=1e-15)


def test_plane_conversions_by_hand():
    n, d = np.array([0.0, 0.6, 0.8]), 2.0
    np.testing.assert_array_equal(planarkit.hesse_to_homogeneous(n, d), [0.0, 0.6, 0.8, -2.0])
    np.testing.assert_allclose(planarkit.hesse_to_quaternion(n, d), np.array([0.0, 0.6, 0.8, -2.0]) / np.sqrt(5.0),
                               atol=1e-16)
    n_back, d_back = planarkit.homogeneous_to_hesse([0.0, 1.2, 1.6, -4.0])  # twice pi
    np.testing.assert_allclose(n_back, n, atol=1e-16)
    assert d_back == pytest.approx(2.0, abs=1e-15)
    np.testing.assert_allclose(planarkit.hesse_to_closest_point(n, d), [0.0, 1.2, 1.6], atol=1e-16)
    n_cp, d_cp = planarkit.closest_point_to_hesse([0.0, 1.2, 1.6])
    np.testing.assert_allclose(n_cp, n, atol=1e-16)
    assert d_cp == pytest.approx(2.0, abs=1e-15)
    np.testing.assert_allclose(planarkit.spherical_to_closest_point(np.pi / 2, np.pi / 2, 3.0), [0.0, 3.0, 0.0],
                               atol=1e-15)
