// Plane bundle adjustment solved online: the frames (the poses in index order) arrive one at a time into
// a sliding window (sliding_window.h) whose blocks, updates and costs are those of the batch solve of the
// same form (solver.h's Ceres problem: the library's pose block and SE(3) left update, the form's plane
// block and manifold), for the forms the fast path holds (cp, hesse, quat).
//
// Frame k: its pose starts from the previous pose's estimate composed with the initial guess's relative
// motion, T_k = (T⁰_k·T⁰_{k−1}⁻¹)·T_{k−1} (T⁰ the initial guess); a plane it is the first to see starts
// from the initial guess's plane carried by the same correction, so that the new camera sees it as the
// initial guess had it. The frame's measurements are added, the window solved, then slid. The pose fixed
// by the problem is held at its initial value while it is in the window.
#pragma once

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "planarkit/lab/methods/plane_parametrisation.h"
#include "planarkit/lab/methods/sliding_window.h"
#include "planarkit/lab/methods/solver.h"

namespace planarkit::lab {

struct OnlineOptions {
  int window = 10;      // ≥ 2
  int iterations = 5;   // per frame; 0 only linearises (a window run at a known point)
  Marginalisation marginal = Marginalisation::kSchur;
  LossOptions loss;
  // Ceres' stopping tolerances of each frame's solve: the library's by default.
  double function_tolerance = SolverOptions().function_tolerance;
  double gradient_tolerance = SolverOptions().gradient_tolerance;
  double parameter_tolerance = SolverOptions().parameter_tolerance;
  // c, which turns the window's covariance into the measurements' (σ² for measured planes solved with
  // the identity; 1 for whitened residuals).
  double covariance_scale = 1.0;
};

// The newest pose of one frame, after its solve.
struct NewestPoseStep {
  int pose = 0;
  // Its error against the truth (when given): the angle of R_est·R_trueᵀ (degrees) and the distance of
  // the camera centres (metres).
  double rotation_deg = 0.0;
  double translation_m = 0.0;
  // c·(the window's marginal covariance): 6×6, left-update tangent (ω, υ); none for a held pose or a
  // singular window.
  std::optional<Eigen::MatrixXd> covariance;
  // eᵀΣ⁻¹e with e = Log(T_est·T_true⁻¹), when the truth and the covariance are there.
  std::optional<double> nees;
  double frame_seconds = 0.0;  // adding the frame, solving and sliding, wall clock
};

struct OnlineResult {
  // Each pose as it left the window (or at the end), each plane at its last estimate (a plane no frame
  // saw at the initial guess); the report: the last frame's costs and iterations, the steps of every frame
  // summed, usable when every frame's solve was.
  SolveResult solved;
  std::vector<NewestPoseStep> steps;  // one per frame
  int frames_unusable = 0;
  std::size_t peak_state_bytes = 0;   // SlidingWindow::StateBytes at its largest
};

// `truth` may be null (no errors, no NEES). The form must be one HasFastPath holds.
OnlineResult SolveOnline(PlaneParametrisation form, const PlaneBAProblem& problem, const SceneEstimate& initial,
                         const SceneEstimate* truth, const OnlineOptions& options);

}  // namespace planarkit::lab
