"""Quick start: a synthetic room seen by a ring of cameras, solved with two plane forms, compared with
the Cramer-Rao bound, and a small figure of the planes' errors.

    PYTHONPATH=<build>/python /usr/bin/python3 python/examples/quickstart.py [figure.png]
"""

import sys

import numpy as np

import planarkit

rng = np.random.default_rng(1)
sigma = 0.01  # metres, the noise of each measured closest-point vector

# Eight cameras on a circle of radius 1 m, each turned a little; poses are world-to-camera,
# [qx, qy, qz, qw, tx, ty, tz].
true_poses = []
for i in range(8):
    angle = 2 * np.pi * i / 8
    turn = planarkit.SE3Pose.exp(np.concatenate([0.2 * rng.normal(size=3), np.zeros(3)]))
    centre = np.array([np.cos(angle), np.sin(angle), 0.0])
    true_poses.append(turn @ planarkit.SE3Pose(quaternion=[0, 0, 0, 1], translation=-centre))
true_poses = np.array([pose.block() for pose in true_poses])

# The floor, four walls and the ceiling of a room, as closest-point vectors n d.
true_planes = np.array([[0, 0, -1.5], [0, 0, 2.0], [4.0, 0, 0], [-3.5, 0, 0], [0, 3.0, 0], [0, -2.5, 0]])

# Every camera sees every plane: the camera-frame closest-point vector, plus noise.
rows = []
for i, block in enumerate(true_poses):
    pose = planarkit.SE3Pose.from_block(block)
    for k, v_w in enumerate(true_planes):
        n_w, d_w = planarkit.closest_point_to_hesse(v_w)
        n_c, d_c = planarkit.homogeneous_to_hesse(pose.transform_planes(planarkit.hesse_to_homogeneous(n_w, d_w)))
        rows.append([i, k, *(n_c * d_c + sigma * rng.normal(size=3))])
observations = np.array(rows)

# Start from the truth disturbed; hold the first pose (the gauge).
initial_poses = np.array([planarkit.SE3Pose.from_block(b).left_plus(0.02 * rng.normal(size=6)).block()
                          for b in true_poses])
initial_poses[0] = true_poses[0]
problem = planarkit.Problem.from_arrays(poses=initial_poses, planes=true_planes + 0.05 * rng.normal(size=(6, 3)),
                                        observations=observations, fixed=[0])

for form in ("cp", "quat"):
    result = planarkit.solve(problem, plane_form=form)
    error = np.linalg.norm(result.planes - true_planes, axis=1)
    print(f"{form:5s} cost {result.summary.initial_cost:.3g} -> {result.summary.final_cost:.3g} in "
          f"{result.summary.iterations} iterations ({result.summary.termination}); "
          f"plane error RMS {np.sqrt(np.mean(error ** 2)):.4f} m")

bound = planarkit.cramer_rao_bound(true_poses, true_planes, observations, sigma=sigma)
print(f"bound: plane distance {bound.rms['plane_distance_m']:.4f} m, rotation {bound.rms['rotation_deg']:.4f} deg")

if len(sys.argv) > 1:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(4, 3))
    axes.bar(range(len(error)), error * 1000, label="|error| of the quat solve")
    axes.axhline(bound.rms["plane_distance_m"] * 1000, color="k", linestyle="--", label="bound (distance RMS)")
    axes.set_xlabel("plane")
    axes.set_ylabel("closest-point error (mm)")
    axes.legend()
    figure.tight_layout()
    figure.savefig(sys.argv[1])
    print(f"figure: {sys.argv[1]}")
