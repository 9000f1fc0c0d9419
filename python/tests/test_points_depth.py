"""The point back-ends and the depth sensors from Python: costs and fits against their rules, solves that
reach the truth on exact points, the sensors' rays as their models define them, and bad input."""

import numpy as np
import pytest

import planarkit
from conftest import predicted_closest_point, quaternion_of, rotation_of

IDENTITY = np.array([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0])


def pose_block(axis, angle, centre):
    """World-to-camera 7-block of the camera at `centre` rotated by `angle` about `axis`."""
    q = quaternion_of(axis, angle)
    return np.concatenate([q, -rotation_of(q) @ np.asarray(centre, dtype=float)])


def to_camera(pose, x_w):
    return x_w @ rotation_of(pose[:4]).T + pose[4:]


def to_world(pose, x_c):
    return (x_c - pose[4:]) @ rotation_of(pose[:4])


class PointScene:
    """Three cameras, four planes, every camera seeing a square grid of exact points on every plane."""

    def __init__(self, perturbation=0.01, seed=3):
        rng = np.random.default_rng(seed)
        self.true_poses = np.array([pose_block([0, 0, 1], 0.0, [0, 0, 0]),
                                    pose_block([0, 1, 0.2], 0.15, [0.3, -0.1, 0.1]),
                                    pose_block([1, 0.3, 0], -0.1, [-0.2, 0.2, 0.3])])
        normals = np.array([[0, 0, 1.0], [1.0, 0, 0.2], [0, 1.0, 0.1], [-1.0, 0.2, 0.3]])
        normals /= np.linalg.norm(normals, axis=1, keepdims=True)
        distances = np.array([4.0, 3.0, 3.5, 2.5])
        self.true_planes = np.column_stack([normals, distances])
        self.pairs, self.points, self.weights = [], [], []
        grid = np.stack(np.meshgrid(np.linspace(-1, 1, 6), np.linspace(-1, 1, 6)), axis=-1).reshape(-1, 2)
        for k, (n, d) in enumerate(zip(normals, distances)):
            e1 = np.cross(n, [0.3, 0.5, 0.8]); e1 /= np.linalg.norm(e1)
            e2 = np.cross(n, e1)
            x_w = n * d + grid[:, :1] * e1 + grid[:, 1:] * e2
            for i, pose in enumerate(self.true_poses):
                self.pairs.append([i, k])
                self.points.append(to_camera(pose, x_w))
                self.weights.append(rng.uniform(0.5, 2.0, size=len(x_w)) / 0.01**2)
        self.pairs = np.array(self.pairs, dtype=float)
        self.initial_poses = self.true_poses.copy()
        for i in range(1, len(self.true_poses)):
            delta = perturbation * rng.normal(size=6)
            self.initial_poses[i] = planarkit.SE3Pose.from_block(self.true_poses[i]).left_plus(delta).block()
        self.initial_planes = self.true_planes.copy()
        self.initial_planes[:, :3] += perturbation * rng.normal(size=(4, 3))
        self.initial_planes[:, :3] /= np.linalg.norm(self.initial_planes[:, :3], axis=1, keepdims=True)
        self.initial_planes[:, 3] += perturbation * rng.normal(size=4)

    def problem(self, poses=None, planes=None, **arguments):
        arguments.setdefault("fixed", [0])
        return planarkit.PointPlaneProblem.from_points(
            self.initial_poses if poses is None else poses, self.initial_planes if planes is None else planes,
            self.pairs, self.points, self.weights, **arguments)

    def rounding_floor(self):
        """The cost exact points reach in doubles: the centred scatter keeps its normal entry to about
        epsilon times its in-plane ones (point_plane_pairs.h), sum w |x - c|^2, with a margin of 50."""
        spread = sum(np.sum(w * np.sum((x - np.average(x, axis=0, weights=w)) ** 2, axis=1))
                     for x, w in zip(self.points, self.weights))
        return 50 * np.finfo(float).eps * spread

    def hand_cost(self, poses, planes):
        """1/2 sum w (n.x_w - d)^2, each point moved to the world by its pose."""
        cost = 0.0
        for (i, k), x_c, w in zip(self.pairs.astype(int), self.points, self.weights):
            r = to_world(poses[i], x_c) @ planes[k, :3] - planes[k, 3]
            cost += 0.5 * np.sum(w * r * r)
        return cost


def test_the_cost_is_the_weighted_point_to_plane_sum_and_moments_give_the_points_cost():
    scene = PointScene()
    problem = scene.problem()
    assert problem.num_pairs == 12
    expected = scene.hand_cost(scene.initial_poses, scene.initial_planes)
    assert expected > 0.0
    assert problem.cost() == pytest.approx(expected, rel=1e-10)
    assert scene.problem(poses=scene.true_poses, planes=scene.true_planes).cost() < scene.rounding_floor()
    # The same pairs as their moments: weighted centroids and centred scatters.
    weight_sums = np.array([w.sum() for w in scene.weights])
    centroids = np.array([(w[:, None] * x).sum(axis=0) / w.sum() for x, w in zip(scene.points, scene.weights)])
    scatters = np.array([((x - c).T * w) @ (x - c) for x, w, c in zip(scene.points, scene.weights, centroids)])
    from_moments = planarkit.PointPlaneProblem.from_moments(
        scene.initial_poses, scene.initial_planes, scene.pairs, [len(x) for x in scene.points], weight_sums,
        centroids, scatters, fixed=[0])
    assert from_moments.cost() == pytest.approx(expected, rel=1e-10)
    # Unweighted points weigh 1 each.
    unweighted = planarkit.PointPlaneProblem.from_points(scene.initial_poses, scene.initial_planes, scene.pairs,
                                                         scene.points)
    ones = sum(0.5 * np.sum((to_world(scene.initial_poses[i], x) @ scene.initial_planes[k, :3]
                             - scene.initial_planes[k, 3]) ** 2)
               for (i, k), x in zip(scene.pairs.astype(int), scene.points))
    assert unweighted.cost() == pytest.approx(ones, rel=1e-10)


@pytest.mark.parametrize("method", ["pa", "pa-elim"])
def test_both_point_solves_reach_the_truth_on_exact_points(method):
    scene = PointScene()
    problem = scene.problem()
    before = problem.poses.copy()
    result = planarkit.solve_points(problem, method=method, iterations=30, function_tolerance=0.0,
                                    gradient_tolerance=0.0, parameter_tolerance=1e-14)
    np.testing.assert_array_equal(problem.poses, before)  # the problem passed is left as it is
    assert result.poses.shape == (3, 7) and result.planes.shape == (4, 4)
    assert result.summary.method == method and result.summary.usable
    assert result.summary.final_cost < scene.rounding_floor() < 1e-6 * result.summary.initial_cost
    np.testing.assert_allclose(result.poses[0], scene.true_poses[0], atol=0)  # held
    for i in range(1, 3):
        error = planarkit.SE3Pose.from_block(result.poses[i]) @ planarkit.SE3Pose.from_block(
            scene.true_poses[i]).inverse()
        np.testing.assert_allclose(error.matrix(), np.eye(4), atol=1e-7)
    np.testing.assert_allclose(result.planes, scene.true_planes, atol=1e-7)
    assert result.problem.cost() < scene.rounding_floor()


def camera_focal_px(model):
    return (model.width_px / 2) / np.tan(np.radians(model.horizontal_fov_deg) / 2)


def test_the_depth_cameras_rays_are_its_pixels_centres_row_by_row():
    model = planarkit.DepthCameraModel()
    model.width_px, model.height_px, model.pixel_stride, model.horizontal_fov_deg = 40, 30, 4, 60.0
    rays = model.rays()
    columns, rows = np.arange(0, 40, 4), np.arange(0, 30, 4)
    assert rays.shape == (len(columns) * len(rows), 3)
    f = camera_focal_px(model)
    j, i = np.meshgrid(rows, columns, indexing="ij")
    expected = np.column_stack([((i + 0.5) - 20).ravel() / f, ((j + 0.5) - 15).ravel() / f,
                                np.ones(i.size)])
    expected /= np.linalg.norm(expected, axis=1, keepdims=True)
    np.testing.assert_allclose(rays, expected, atol=1e-14)


def test_the_lidars_rays_are_its_rings_at_each_azimuth():
    model = planarkit.LidarModel()
    model.rings, model.vertical_fov_deg, model.horizontal_step_deg = 4, 30.0, 45.0
    rays = model.rays()
    assert rays.shape == (8 * 4, 3)
    for j in range(8):
        for k in range(4):
            e, a = np.radians(-15.0 + k * 10.0), np.radians(j * 45.0)
            np.testing.assert_allclose(rays[4 * j + k], [np.cos(e) * np.sin(a), -np.sin(e), np.cos(e) * np.cos(a)],
                                       atol=1e-14)


WALL = np.array([[[-1.0, -1.0, 3.0], [1.0, -1.0, 3.0], [1.0, 1.0, 3.0], [-1.0, 1.0, 3.0]]])


def test_noise_free_hits_give_the_patchs_plane_in_the_camera():
    model = planarkit.DepthCameraModel()
    rays = model.rays()
    on_wall = rays * (3.0 / rays[:, 2:3])
    expected_hits = int(np.sum((np.abs(on_wall[:, 0]) < 1) & (np.abs(on_wall[:, 1]) < 1)))
    seen = planarkit.observe_planes(model, IDENTITY, WALL)
    assert list(seen["hits_per_patch"]) == [expected_hits]
    (fit,) = seen["fits"]
    assert fit["patch"] == 0 and fit["num_points"] == expected_hits
    np.testing.assert_allclose(fit["closest_point"], [0, 0, 3], atol=1e-12)
    np.testing.assert_allclose(abs(fit["normal"] @ [0, 0, 1]), 1.0, atol=1e-12)
    assert fit["distance"] * fit["normal"] == pytest.approx(fit["closest_point"], abs=1e-12)
    covariance = fit["covariance"]
    np.testing.assert_allclose(covariance, covariance.T, atol=1e-20)
    assert np.all(np.linalg.eigvalsh(covariance) > 0)
    # From a moved camera the fit is the world plane z = 3 seen from it.
    pose = pose_block([0.2, 1, 0], 0.1, [0.1, -0.1, 0.2])
    (moved,) = planarkit.observe_planes(model, planarkit.SE3Pose.from_block(pose), WALL)["fits"]
    np.testing.assert_allclose(moved["closest_point"], predicted_closest_point(pose, np.array([0, 0, 3.0])),
                               atol=1e-12)


def test_each_hit_moves_along_its_ray_by_its_draw_times_its_deviation():
    model = planarkit.DepthCameraModel()
    rays = model.rays()
    draws = np.random.default_rng(5).normal(size=len(rays))
    seen = planarkit.observe_planes(model, IDENTITY, WALL, normal_draws=draws, sigma_at="true", keep_points=True)
    points = seen["points"][0]
    p, u, sigmas = points["points"], points["rays"], points["sigmas"]
    # Which rays hit: those whose true hit lies on the wall, in ray order.
    hit = np.flatnonzero((np.abs(rays[:, 0] * 3 / rays[:, 2]) < 1) & (np.abs(rays[:, 1] * 3 / rays[:, 2]) < 1))
    np.testing.assert_allclose(u, rays[hit], atol=0)
    true_range = 3.0 / u[:, 2]
    cos_alpha = u[:, 2]
    sigma_z = model.depth_noise_a_m + model.depth_noise_b_per_m * 3.0**2
    np.testing.assert_allclose(sigmas, sigma_z / cos_alpha, rtol=1e-12)  # the deviation at the true range
    np.testing.assert_allclose(p, (true_range + sigmas * draws[hit])[:, None] * u, rtol=1e-12, atol=1e-14)
    # The fit of those points is fit_plane's of them.
    fit = planarkit.fit_plane(p, u, sigmas)
    (observed,) = seen["fits"]
    np.testing.assert_allclose(fit["closest_point"], observed["closest_point"], rtol=1e-14)
    np.testing.assert_allclose(fit["covariance"], observed["covariance"], rtol=1e-12)


def test_a_plane_fit_gives_the_plane_and_a_covariance_that_scales_with_the_variance():
    rng = np.random.default_rng(2)
    on_plane = np.column_stack([rng.uniform(-1, 1, 50), rng.uniform(-1, 1, 50), np.full(50, 2.0)])
    rays = on_plane / np.linalg.norm(on_plane, axis=1, keepdims=True)
    sigmas = np.full(50, 0.01)
    fit = planarkit.fit_plane(on_plane, rays, sigmas)
    np.testing.assert_allclose(fit["closest_point"], [0, 0, 2], atol=1e-12)
    doubled = planarkit.fit_plane(on_plane, rays, 2 * sigmas)
    np.testing.assert_allclose(doubled["covariance"], 4 * fit["covariance"], rtol=1e-9)
    line = np.column_stack([np.linspace(-1, 1, 50), np.zeros(50), np.full(50, 2.0)])
    line_rays = line / np.linalg.norm(line, axis=1, keepdims=True)
    assert planarkit.fit_plane(line, line_rays, sigmas) is None  # points on a line fix no plane


SCENE = PointScene()


def points_with(**changes):
    arguments = dict(poses=SCENE.initial_poses, planes=SCENE.initial_planes, pairs=SCENE.pairs, points=SCENE.points,
                     weights=SCENE.weights)
    arguments.update(changes)
    return lambda: planarkit.PointPlaneProblem.from_points(**arguments)


def out_of_range_pair():
    pairs = SCENE.pairs.copy()
    pairs[0, 1] = 4
    return pairs


BAD_INPUT = [  # (what, call, words the message must hold)
    ("planes not P x 4", points_with(planes=np.zeros((4, 3))), "planes: expected shape (N, 4)"),
    ("pairs not M x 2", points_with(pairs=np.zeros((12, 3))), "pairs: expected shape (N, 2)"),
    ("a pair's plane out of range", points_with(pairs=out_of_range_pair()), "pairs: row 0: plane index"),
    ("fewer point arrays than pairs", points_with(points=SCENE.points[:-1]), "points: one (K, 3) array per pair"),
    ("points not K x 3", points_with(points=[x[:, :2] for x in SCENE.points]), "points[0]: expected shape (N, 3)"),
    ("a weight array too short", points_with(weights=[w[:-1] for w in SCENE.weights]), "weights[0]: expected shape"),
    ("a weight not positive", points_with(weights=[-w for w in SCENE.weights]), "weights[0]: entry 0 is not positive"),
    ("a non-finite point", points_with(points=[x * np.nan for x in SCENE.points]), "points[0]"),
    ("a zero normal", points_with(planes=np.zeros((4, 4))), "the normal is zero"),
    ("an unknown point method", lambda: planarkit.solve_points(SCENE.problem(), method="ml"), "'ml' is not one of"),
    ("pa-elim with a fixed plane", lambda: planarkit.solve_points(SCENE.problem(fixed_planes=[1]), method="pa-elim"),
     "plane 1 is fixed"),
    ("a sensor that is not one", lambda: planarkit.observe_planes("kinect", IDENTITY, WALL), "sensor: expected"),
    ("patches not Q x 4 x 3", lambda: planarkit.observe_planes(planarkit.LidarModel(), IDENTITY, WALL[:, :3]),
     "patches: expected shape (N, 4, 3)"),
    ("draws not one per ray", lambda: planarkit.observe_planes(planarkit.LidarModel(), IDENTITY, WALL,
                                                               normal_draws=np.zeros(3)), "normal_draws: expected shape"),
    ("an unknown deviation range", lambda: planarkit.observe_planes(planarkit.LidarModel(), IDENTITY, WALL,
                                                                    sigma_at="oracle"), "sigma_at: 'oracle'"),
    ("a pose not a 7-vector", lambda: planarkit.observe_planes(planarkit.LidarModel(), np.zeros(6), WALL),
     "pose: expected shape (7,)"),
    ("a model out of its domain", lambda: planarkit.observe_planes(invalid_lidar(), IDENTITY, WALL),
     "outside its domain"),
    ("rays not unit", lambda: planarkit.fit_plane(np.ones((5, 3)), np.ones((5, 3)), np.ones(5)), "not a unit vector"),
    ("sigmas not one per point", lambda: planarkit.fit_plane(np.ones((5, 3)), np.ones((5, 3)), np.ones(4)),
     "sigmas: expected shape (5,)"),
]


def invalid_lidar():
    lidar = planarkit.LidarModel()
    lidar.rings = 0
    return lidar


@pytest.mark.parametrize("what, call, words", BAD_INPUT, ids=[case[0] for case in BAD_INPUT])
def test_bad_point_and_sensor_input_is_one_value_error(what, call, words):
    with pytest.raises(ValueError) as raised:
        call()
    assert words in str(raised.value), str(raised.value)


def range_scene():
    """Two depth cameras seeing the floor y = 1, the wall z = 4 and the side wall x = -1.5 (three normals, so
that the poses are fixed): each pair's rays and exact ranges."""
    camera = planarkit.DepthCameraModel()
    floor = [[-2.0, 1.0, 0.5], [2.0, 1.0, 0.5], [2.0, 1.0, 4.0], [-2.0, 1.0, 4.0]]
    wall = [[-2.0, -1.5, 4.0], [2.0, -1.5, 4.0], [2.0, 1.0, 4.0], [-2.0, 1.0, 4.0]]
    side = [[-1.5, -1.5, 0.5], [-1.5, -1.5, 4.0], [-1.5, 1.0, 4.0], [-1.5, 1.0, 0.5]]
    poses = np.array([IDENTITY, pose_block([0, 1, 0.1], 0.1, [0.1, 0.0, 0.05])])
    planes = np.array([[0.0, 1.0, 0.0, 1.0], [0.0, 0.0, 1.0, 4.0], [-1.0, 0.0, 0.0, 1.5]])
    pairs, rays, ranges = [], [], []
    for i, pose in enumerate(poses):
        for k, hits in planarkit.observe_planes(camera, pose, np.array([floor, wall, side]), keep_points=True)["points"].items():
            pairs.append([i, k])
            rays.append(hits["rays"])
            ranges.append(np.linalg.norm(hits["points"], axis=1))
    return camera, poses, planes, np.array(pairs, dtype=float), rays, ranges


def test_the_range_estimator_reaches_the_truth_on_exact_ranges():
    camera, poses, planes, pairs, rays, ranges = range_scene()
    assert len(pairs) == 6
    start_poses = poses.copy()
    start_poses[1] = planarkit.SE3Pose.from_block(poses[1]).left_plus([0.01, -0.01, 0.0, 0.02, 0.0, -0.02]).block()
    start_planes = planes + [0.0, 0.01, 0.0, 0.03]
    result = planarkit.solve_ranges(start_poses, start_planes, pairs, rays, ranges, camera, fixed=[0], iterations=20)
    assert result.summary.method == "ml" and result.summary.usable and result.solves >= 1
    np.testing.assert_allclose(result.poses, poses, atol=1e-8)
    np.testing.assert_allclose(result.planes, planes, atol=1e-8)
    np.testing.assert_array_equal(start_poses[0], poses[0])


def test_bad_range_input_is_one_value_error():
    camera, poses, planes, pairs, rays, ranges = range_scene()
    cases = [
        (dict(rays=rays[:-1]), "rays, ranges: one array each per pair"),
        (dict(ranges=[r[:-1] for r in ranges]), "ranges[0]: expected shape"),
        (dict(ranges=[-r for r in ranges]), "range"),
        (dict(sensor="kinect"), "sensor: expected"),
    ]
    for changes, words in cases:
        arguments = dict(poses=poses, planes=planes, pairs=pairs, rays=rays, ranges=ranges, sensor=camera, fixed=[0])
        arguments.update(changes)
        with pytest.raises(ValueError) as raised:
            planarkit.solve_ranges(**arguments)
        assert words in str(raised.value), (changes.keys(), str(raised.value))
