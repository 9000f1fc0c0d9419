"""planarkit from Python: poses, planes, pose-plane problems, their solvers and bounds.

Conventions, as the library states them: poses are world-to-camera (x_c = R x_w + t), given as
7-vectors [qx, qy, qz, qw, tx, ty, tz] (the quaternion x, y, z, w, whatever a file format writes);
planes as world closest-point vectors n d (metres, off the origin); arrays are float64 in C order, and a
wrong shape or value raises ValueError. planarkit.lab loads planelab's results as pandas data frames.
"""

from dataclasses import dataclass, field
import numbers

import numpy as np

from . import _planarkit
from ._planarkit import (
    SE3Pose,
    Problem,
    read_problem,
    hesse_to_homogeneous,
    homogeneous_to_hesse,
    hesse_to_quaternion,
    spherical_to_closest_point,
    closest_point_to_hesse,
    hesse_to_closest_point,
    MAX_COVARIANCE_PLANES,
    PointPlaneProblem,
    DepthCameraModel,
    LidarModel,
    observe_planes,
    fit_plane,
)

__all__ = [
    "SE3Pose", "Problem", "read_problem", "solve", "SolveResult", "SolveSummary", "marginal_covariances",
    "Covariances", "cramer_rao_bound", "CramerRaoBound", "hesse_to_homogeneous", "homogeneous_to_hesse",
    "hesse_to_quaternion", "spherical_to_closest_point", "closest_point_to_hesse", "hesse_to_closest_point",
    "MAX_COVARIANCE_PLANES", "PointPlaneProblem", "solve_points", "PointSolveResult", "DepthCameraModel",
    "LidarModel", "observe_planes", "fit_plane", "solve_ranges", "RangeSolveResult", "estimate_solve_memory",
    "DEFAULT_SOLVE_MEMORY_LIMIT",
]

# Bytes: the limit solve() refuses a fast solve beyond unless told otherwise, planelab's (4 GiB).
DEFAULT_SOLVE_MEMORY_LIMIT = _planarkit.DEFAULT_SOLVE_MEMORY_LIMIT

METHODS = ("fast", "ceres")
POINT_METHODS = ("pa", "pa-elim")
PLANE_FORMS = ("cp", "hesse", "quat")
LOSSES = (None, "huber", "cauchy")


@dataclass(frozen=True)
class SolveSummary:
    """What a solve did. Costs are 1/2 sum rho(|r|^2); iterations count the zeroth (the initial point).

    termination is "convergence", "no_convergence" or "failure"; iteration_log holds one dict per
    iteration (fast path only); timings the wall time of the solve's parts in seconds (fast path only);
    linear_solver and elimination_side the ones that ran.
    """
    method: str
    plane_form: str
    initial_cost: float
    final_cost: float
    iterations: int
    termination: str
    message: str
    usable: bool
    solve_seconds: float
    cost_per_iteration: np.ndarray
    successful_steps: int = 0
    unsuccessful_steps: int = 0
    iteration_log: list = field(default_factory=list)
    timings: dict = field(default_factory=dict)
    linear_solver: str = ""
    elimination_side: str = ""


@dataclass(frozen=True)
class SolveResult:
    """The estimates (poses N x 7, planes P x 3 closest-point vectors) and the summary of a solve."""
    poses: np.ndarray
    planes: np.ndarray
    summary: SolveSummary
    problem: Problem  # the solved problem, a copy holding the estimates

    def pose(self, index):
        return SE3Pose.from_block(self.poses[index])


def _check_choice(name, value, choices):
    if value not in choices:
        shown = ", ".join("None" if c is None else c for c in choices)
        raise ValueError(f"{name}: {value!r} is not one of {shown}")


def _check_integer(name, value, least):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < least:
        raise ValueError(f"{name}: expected an integer of at least {least}, got {value!r}")
    return int(value)


def _check_positive(name, value):
    try:
        value = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name}: expected a number, got {value!r}") from None
    if not np.isfinite(value) or value <= 0.0:
        raise ValueError(f"{name}: must be positive and finite, got {value!r}")
    return value


def _request(method, iterations, plane_form, loss, loss_scale, threads, linear_solver, elimination,
             tolerances):
    if not isinstance(method, str):
        raise ValueError(f"method: expected a string, got {method!r}")
    _check_choice("method", method, METHODS)
    _check_choice("plane_form", plane_form, PLANE_FORMS)
    _check_choice("loss", loss, LOSSES)
    request = _planarkit._SolveRequest()
    request.method = method
    request.iterations = _check_integer("iterations", iterations, 0)
    request.plane_form = plane_form
    request.loss = "none" if loss is None else loss
    request.loss_scale = _check_positive("loss_scale", loss_scale)
    request.threads = _check_integer("threads", threads, 1)
    request.linear_solver = linear_solver
    request.elimination = elimination
    for name, value in tolerances.items():
        setattr(request, name, float(value))
    return request


def _problem_of(problem):
    if not isinstance(problem, Problem):
        raise ValueError(f"problem: expected a planarkit.Problem, got {type(problem).__name__}")
    return problem


def _byte_text(count):
    """'3.2 GiB', '512 MiB', '12 KiB', as planelab writes sizes."""
    units = ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
    unit = 0
    while count >= 1024.0 and unit + 1 < len(units):
        count /= 1024.0
        unit += 1
    return f"{count:.0f} {units[unit]}" if unit == 0 or count >= 100 else f"{count:.1f} {units[unit]}"


def estimate_solve_memory(problem, threads=1, linear_solver="auto", elimination="auto"):
    """The bytes a fast solve of the problem would need, estimated before anything is built
    (include/planarkit/schur_solve_memory.h): a dict with bytes (the total), reduced_system_bytes,
    observations and observation_bytes (1 KiB each), and the reduced system estimated: elimination_side and
    linear_solver (the automatic choices resolved), block_size, blocks, block_pairs and copies."""
    request = _request("fast", 10, "cp", None, 1.0, threads, linear_solver, elimination, {})
    return _planarkit._solve_memory(_problem_of(problem), request)


def _refuse_beyond(problem, request, memory_limit):
    """MemoryError naming the estimate and the limit when a fast solve would need more than memory_limit."""
    if memory_limit is None:
        return
    try:
        limit = float(memory_limit)
    except (TypeError, ValueError):
        raise ValueError(f"memory_limit: expected a number of bytes or None, got {memory_limit!r}") from None
    if not limit > 0.0:
        raise ValueError(f"memory_limit: must be positive, got {memory_limit!r}")
    memory = _planarkit._solve_memory(problem, request)
    if memory["bytes"] <= limit:
        return
    over = "planes" if memory["elimination_side"] == "poses" else "poses"
    if memory["reduced_system_bytes"] < memory["observation_bytes"]:
        part = f"{memory['observations']} observations"
    elif memory["linear_solver"] == "sparse":
        b = memory["block_size"]
        part = (f"the sparse reduced system over the {over}, {memory['copies']} x up to "
                f"{memory['block_pairs']:.0f} pairs of {over} of {b} x {b} doubles each")
    else:
        n = memory["block_size"] * memory["blocks"]
        part = f"the dense reduced system over the {over}, {memory['copies']} x {n} x {n} doubles"
    raise MemoryError(f"solve: the problem is too large to solve: the fast solver would need about "
                      f"{_byte_text(memory['bytes'])} (mostly {part}), more than the limit of "
                      f"{_byte_text(limit)}; use fewer poses or planes, or a larger memory_limit")


def solve(problem, method="fast", iterations=10, plane_form="cp", loss=None, loss_scale=1.0, threads=1,
          linear_solver="auto", elimination="auto", function_tolerance=1e-6, gradient_tolerance=1e-10,
          parameter_tolerance=1e-8, memory_limit=DEFAULT_SOLVE_MEMORY_LIMIT):
    """Levenberg-Marquardt from the problem's estimates; the problem itself is left as it is.

    method "fast" runs the library's structure-exploiting solver (plane_form cp, hesse or quat; loss
    None, "huber" or "cauchy" with loss_scale in the residual's units; linear_solver auto, dense or
    sparse; elimination auto, poses or planes); "ceres" the library's Ceres graph (cp, no loss). The
    defaults are the library's. Bad input raises ValueError, a solve that cannot start RuntimeError, and
    a fast solve whose estimate (estimate_solve_memory) exceeds memory_limit bytes MemoryError before
    anything is built (None: no limit).
    """
    request = _request(method, iterations, plane_form, loss, loss_scale, threads, linear_solver, elimination,
                       dict(function_tolerance=function_tolerance, gradient_tolerance=gradient_tolerance,
                            parameter_tolerance=parameter_tolerance))
    problem = _problem_of(problem)
    if method == "fast":
        _refuse_beyond(problem, request, memory_limit)
    poses, planes, summary, solved = _planarkit._solve(problem, request)
    summary["cost_per_iteration"] = np.asarray(summary["cost_per_iteration"], dtype=np.float64)
    return SolveResult(poses=poses, planes=planes, summary=SolveSummary(**summary), problem=solved)


@dataclass(frozen=True)
class Covariances:
    """Marginal covariance blocks: per free pose 6 x 6 in its left update's tangent (omega, then
    upsilon), per free plane 3 x 3 in its form's update (the closest-point vector for cp)."""
    free_poses: np.ndarray
    pose_covariances: np.ndarray
    free_planes: np.ndarray
    plane_covariances: np.ndarray


def marginal_covariances(problem, method="fast", plane_form="cp", loss=None, loss_scale=1.0, threads=1):
    """The blocks of (J^T J)^-1 at the problem's estimates (normally a solution: SolveResult.problem).

    The fast path inverts the reduced plane system densely: at most MAX_COVARIANCE_PLANES free planes.
    """
    request = _request(method, 10, plane_form, loss, loss_scale, threads, "auto", "auto", {})
    return Covariances(**_planarkit._marginal_covariances(_problem_of(problem), request))


@dataclass(frozen=True)
class CramerRaoBound:
    """The bound's six predicted root-mean-square figures (rms, a dict keyed as planelab's figures),
    its marginal blocks (per pose 6 x 6 in (omega, upsilon), zero for the fixed pose; per plane 3 x 3 of
    the closest-point vector) and, when the scene does not determine every parameter, which do not."""
    identifiable: bool
    rms: dict
    pose_covariances: np.ndarray
    plane_covariances: np.ndarray
    unidentifiable_poses: list
    unidentifiable_planes: list
    unidentifiable_reason: str


def cramer_rao_bound(poses, planes=None, observations=None, information=None, sigma=None, fixed_pose=0,
                     plane_points=None, max_reduced_parameters=3000):
    """The Cramer-Rao bound at the TRUE poses (N x 7) and planes (P x 3) for the observations (M x 2
    pose and plane indices, or the M x 5 observation array), each with information Lambda (M x 3 x 3,
    1/m^2), or sigma^-2 I for all, or the identity.

    cramer_rao_bound(problem, sigma=...) takes a Problem's ground truth (or, without one, its
    estimates), its observations and, unless information or sigma is given, S^T S of its square-root
    information.
    """
    if isinstance(poses, Problem):
        problem = poses
        truth = problem.true_poses is not None
        poses = problem.true_poses if truth else problem.poses
        planes = problem.true_planes if truth else problem.planes
        observations = problem.observations
        sqrt_information = problem.sqrt_information
        if information is None and sigma is None and sqrt_information is not None:
            information = np.einsum("mki,mkj->mij", sqrt_information, sqrt_information)
    if planes is None or observations is None:
        raise ValueError("cramer_rao_bound: needs poses, planes and observations, or a Problem")
    bound = _planarkit._cramer_rao_bound(poses, planes, observations, information, sigma,
                                         _check_integer("fixed_pose", fixed_pose, 0), plane_points,
                                         _check_integer("max_reduced_parameters", max_reduced_parameters, 1))
    return CramerRaoBound(**bound)


@dataclass(frozen=True)
class PointSolveResult:
    """The estimates of a point solve (poses N x 7, planes P x 4 Hesse blocks n, d) and its summary."""
    poses: np.ndarray
    planes: np.ndarray
    summary: SolveSummary
    problem: PointPlaneProblem  # the solved problem, a copy holding the estimates


def solve_points(problem, method="pa", iterations=10, threads=1, function_tolerance=1e-6,
                 gradient_tolerance=1e-10, parameter_tolerance=1e-8):
    """Point-to-plane adjustment of a PointPlaneProblem from its estimates; the problem is left as it is.

    method "pa" adjusts poses and planes jointly, "pa-elim" eliminates the planes in closed form and
    iterates over the free poses (every plane free). Bad input raises ValueError, a solve that cannot
    start RuntimeError.
    """
    if not isinstance(problem, PointPlaneProblem):
        raise ValueError(f"problem: expected a planarkit.PointPlaneProblem, got {type(problem).__name__}")
    if not isinstance(method, str):
        raise ValueError(f"method: expected a string, got {method!r}")
    _check_choice("method", method, POINT_METHODS)
    poses, planes, summary, solved = _planarkit._solve_points(
        problem, method, _check_integer("iterations", iterations, 0), _check_integer("threads", threads, 1),
        float(function_tolerance), float(gradient_tolerance), float(parameter_tolerance))
    summary["cost_per_iteration"] = np.asarray(summary["cost_per_iteration"], dtype=np.float64)
    return PointSolveResult(poses=poses, planes=planes, summary=SolveSummary(**summary), problem=solved)


@dataclass(frozen=True)
class RangeSolveResult:
    """The estimates of the ml estimator (poses N x 7, planes P x 4 Hesse blocks n, d), the summary of its
    weighted solves taken as one, and its reweighting: the solves run, the largest relative move of a
    deviation at the last refresh, and whether that is below the tolerance."""
    poses: np.ndarray
    planes: np.ndarray
    summary: SolveSummary
    solves: int
    deviation_change: float
    deviations_converged: bool


def solve_ranges(poses, planes, pairs, rays, ranges, sensor, fixed=None, fixed_planes=None, iterations=10,
                 max_solves=10, deviation_tolerance=1e-6, threads=1):
    """Range-space maximum likelihood (planelab's ml back-end) from the given estimates: each pair's points
    are their unit rays (K x 3, camera frame) and measured ranges along them (K,), each range weighed by the
    sensor's (a DepthCameraModel or LidarModel) deviation at the range the estimate predicts, reweighted
    between at most max_solves Levenberg-Marquardt solves of `iterations` steps. Planes are Hesse blocks
    (P x 4), pairs M x 2 (pose index, plane index)."""
    poses_out, planes_out, summary = _planarkit._solve_ranges(
        poses, planes, pairs, list(rays), list(ranges), sensor, fixed, fixed_planes,
        _check_integer("iterations", iterations, 0), _check_integer("max_solves", max_solves, 1),
        float(deviation_tolerance), _check_integer("threads", threads, 1))
    reweighting = {key: summary.pop(key) for key in ("solves", "deviation_change", "deviations_converged")}
    summary["cost_per_iteration"] = np.asarray(summary["cost_per_iteration"], dtype=np.float64)
    return RangeSolveResult(poses=poses_out, planes=planes_out, summary=SolveSummary(**summary), **reweighting)
