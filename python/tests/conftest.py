"""Shared fixtures: where the build put things (ctest sets the environment), and small synthetic scenes
whose true answer is known."""

import os
import subprocess

import numpy as np
import pytest

import planarkit


def environment_path(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(f"{name} is not set (ctest sets it)")
    return value


@pytest.fixture(scope="session")
def scenes_dir():
    return environment_path("PLANARKIT_SCENES_DIR")


def quaternion_of(axis, angle):
    """x, y, z, w of the rotation by `angle` about `axis`."""
    axis = np.asarray(axis, dtype=float) / np.linalg.norm(axis)
    return np.concatenate([np.sin(angle / 2) * axis, [np.cos(angle / 2)]])


def rotation_of(q):
    x, y, z, w = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def predicted_closest_point(pose, v_w):
    """The camera-frame closest-point vector n_c d_c, n_c = R n, d_c = d + n_c . t, by hand."""
    d = np.linalg.norm(v_w)
    n_c = rotation_of(pose[:4]) @ (v_w / d)
    return n_c * (d + n_c @ pose[4:])


class SyntheticScene:
    """N cameras on a ring looking around, P planes at 2-5 m, every camera seeing every plane; the
    measurements exact unless noise is given; the initial guess the truth perturbed."""

    def __init__(self, cameras=8, planes=6, noise=0.0, perturbation=0.02, seed=7):
        rng = np.random.default_rng(seed)
        self.true_poses = np.empty((cameras, 7))
        for i in range(cameras):
            angle = 2 * np.pi * i / cameras
            q = quaternion_of(rng.normal(size=3), 0.3 + 0.1 * rng.random())
            centre = np.array([np.cos(angle), np.sin(angle), 0.2 * rng.normal()])
            self.true_poses[i, :4] = q
            self.true_poses[i, 4:] = -rotation_of(q) @ centre
        normals = rng.normal(size=(planes, 3))
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        self.true_planes = normals * rng.uniform(2.0, 5.0, size=(planes, 1))
        rows = []
        for i in range(cameras):
            for k in range(planes):
                m = predicted_closest_point(self.true_poses[i], self.true_planes[k])
                rows.append([i, k, *(m + noise * rng.normal(size=3))])
        self.observations = np.array(rows)
        self.initial_poses = self.true_poses.copy()
        for i in range(1, cameras):
            delta = perturbation * rng.normal(size=6)
            self.initial_poses[i] = planarkit.SE3Pose.from_block(self.true_poses[i]).left_plus(delta).block()
        self.initial_planes = self.true_planes + perturbation * rng.normal(size=(planes, 3))

    def problem(self, **arguments):
        arguments.setdefault("fixed", [0])
        return planarkit.Problem.from_arrays(poses=self.initial_poses, planes=self.initial_planes,
                                             observations=self.observations, **arguments)


@pytest.fixture
def scene():
    return SyntheticScene()


def run_reference(scene_path, plane_form="cp", loss="none", loss_scale=1.0, iterations=10, threads=1):
    """The library's C++ API on a scene file: (poses, planes, initial cost, final cost, iterations)."""
    program = environment_path("PLANARKIT_REFERENCE_SOLVE")
    output = subprocess.run([program, str(scene_path), plane_form, loss, repr(loss_scale), str(iterations),
                             str(threads)], check=True, capture_output=True, text=True).stdout.split("\n")
    poses_at, planes_at = output.index("poses"), output.index("planes")
    costs_at = next(i for i, line in enumerate(output) if line.startswith("initial_cost"))
    parse = lambda line: [float.fromhex(value) for value in line.split()]
    poses = np.array([parse(line) for line in output[poses_at + 1:planes_at]])
    planes = np.array([parse(line) for line in output[planes_at + 1:costs_at]]).reshape(-1, 3)
    values = dict(line.split() for line in output[costs_at:] if line)
    return (poses, planes, float.fromhex(values["initial_cost"]), float.fromhex(values["final_cost"]),
            int(values["iterations"]))
