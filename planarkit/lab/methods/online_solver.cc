/*
 * Solves the problem one frame at a time in a single SlidingWindow. SolveOnline starts each pose
 * from the previous estimate, adds the pose, its planes and its measurements, solves, measures the
 * newest pose and only then slides, so the measured covariance belongs to the window just solved.
 * pose_ids and plane_ids link problem indices to window variables, and every later read of an
 * estimate goes through them. After the last frame the poses and planes are read back by those ids
 * into one scene estimate.
 */
#include "planarkit/lab/methods/online_solver.h"

#include <Eigen/Cholesky>
#include <chrono>
#include <cmath>
#include <memory>

#include "geometry/plane_observation.h"
#include "planarkit/lab/methods/plane_forms.h"
#include "planarkit/se3_left_manifold.h"

namespace planarkit::lab {
namespace {

constexpr double kDegPerRad = 180.0 / 3.14159265358979323846;

std::vector<double> PoseBlock(const SE3Pose& pose) {
  std::vector<double> block(SE3Pose::kBlockSize);
  pose.ToBlock(block.data());
  return block;
}

// The measurements of each camera, in problem order.
std::vector<std::vector<const PlaneMeasurement*>> MeasurementsByCamera(const PlaneBAProblem& problem) {
  // A camera without measurements keeps an empty list, so its frame adds a pose and no factors.
  std::vector<std::vector<const PlaneMeasurement*>> by_camera(static_cast<std::size_t>(problem.num_poses));
  for (const PlaneMeasurement& measurement : problem.measurements) {
    // The lists hold pointers into problem.measurements, so they stay valid only while that vector
    // lives and is not resized.
    by_camera[static_cast<std::size_t>(measurement.camera)].push_back(&measurement);
  }
  return by_camera;
}

// The plane v_w (world closest-point vector of the initial guess) carried by `world_est_from_init`:
// n' = R·n, d' = d + n'·t.
Eigen::Vector3d CarriedPlane(const Eigen::Vector3d& v_w, const SE3Pose& world_est_from_init) {
  const double d = v_w.norm();
  return geometry::ClosestPointCameraFromHesse(v_w / d, d, world_est_from_init.rotationMatrix(),
                                               world_est_from_init.translation());
}

SolverOptions FrameSolverOptions(const OnlineOptions& options) {
  // Settings not assigned here keep the defaults of SolverOptions.
  SolverOptions solver;
  solver.max_iterations = options.iterations;
  solver.function_tolerance = options.function_tolerance;
  solver.gradient_tolerance = options.gradient_tolerance;
  solver.parameter_tolerance = options.parameter_tolerance;
  return solver;
}

// The newest pose's error, covariance and NEES after its frame's solve.
void MeasureNewest(const SlidingWindow& window, int pose_variable, const SceneEstimate* truth,
                   const OnlineOptions& options, NewestPoseStep& step) {
  const SE3Pose estimate = SE3Pose::FromUnitBlock(window.Value(pose_variable).data());
  const std::optional<Eigen::MatrixXd> covariance = window.NewestPoseCovariance();
  // Scaled before the NEES is formed, so a covariance_scale of 4 divides the NEES by 4.
  if (covariance) step.covariance = options.covariance_scale * *covariance;
  // Without a truth the covariance is still kept, while the errors stay at 0 and the NEES unset.
  if (truth == nullptr) return;
  const SE3Pose& true_pose = truth->poses[static_cast<std::size_t>(step.pose)];
  step.rotation_deg = estimate.rotation().angularDistance(true_pose.rotation()) * kDegPerRad;
  // Centres are compared rather than translations, because t = −R·C would mix the rotation error
  // into the distance.
  step.translation_m = (estimate.Centre() - true_pose.Centre()).norm();
  if (!step.covariance) return;
  const Vector6d error = estimate.LeftMinus(true_pose);
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(*step.covariance);
  step.nees = error.dot(ldlt.solve(Eigen::VectorXd(error)));
}

}  // namespace

OnlineResult SolveOnline(PlaneParametrisation form, const PlaneBAProblem& problem, const SceneEstimate& initial,
                         const SceneEstimate* truth, const OnlineOptions& options) {
  // The window receives raw pointers to the manifolds and the loss. They are declared before it so
  // that they are destroyed after it.
  const SE3LeftManifold pose_manifold;
  const std::unique_ptr<ceres::Manifold> plane_manifold = MakePlaneManifold(form);
  const std::unique_ptr<ceres::LossFunction> loss = MakeLossFunction(options.loss);
  SlidingWindowOptions window_options;
  window_options.window = options.window;
  window_options.solver = FrameSolverOptions(options);
  window_options.marginal = options.marginal;
  window_options.loss = loss.get();
  SlidingWindow window(window_options);

  const auto by_camera = MeasurementsByCamera(problem);
  // −1 marks a variable that has not entered the window; the plane ids are tested for it below.
  std::vector<int> pose_ids(static_cast<std::size_t>(problem.num_poses), -1);
  std::vector<int> plane_ids(static_cast<std::size_t>(problem.num_planes), -1);
  OnlineResult online;
  online.solved.report.usable = true;
  for (int k = 0; k < problem.num_poses; ++k) {
    const auto start = std::chrono::steady_clock::now();
    SE3Pose pose = initial.poses[static_cast<std::size_t>(k)];
    if (k > 0) {
      const SE3Pose& previous_initial = initial.poses[static_cast<std::size_t>(k - 1)];
      const SE3Pose previous = SE3Pose::FromUnitBlock(window.Value(pose_ids[static_cast<std::size_t>(k - 1)]).data());
      // For pure translations along one axis with initial guesses 1 and 3 and a previous estimate
      // of 1.5, the start is 3 − 1 + 1.5 = 3.5: the relative motion of 2 is kept and the
      // correction carried on.
      pose = pose * previous_initial.inverse() * previous;
    }
    const std::vector<double> pose_block = PoseBlock(pose);
    const int pose_id = window.AddPose(pose_block.data(), &pose_manifold, k == problem.fixed_pose);
    pose_ids[static_cast<std::size_t>(k)] = pose_id;
    // Chosen so that pose · world_est_from_init equals the initial pose k. For k = 0 the pose is
    // the initial guess itself and this is the identity.
    const SE3Pose world_est_from_init = pose.inverse() * initial.poses[static_cast<std::size_t>(k)];
    for (const PlaneMeasurement* measurement : by_camera[static_cast<std::size_t>(k)]) {
      // A reference, so the id given to a new plane below is stored for later frames.
      int& plane_id = plane_ids[static_cast<std::size_t>(measurement->plane)];
      if (plane_id < 0) {
        const Eigen::Vector3d v_w = CarriedPlane(initial.planes[static_cast<std::size_t>(measurement->plane)],
                                                 world_est_from_init);
        // The anchor pose is read only by the anchored form, so an identity pose serves here.
        const std::vector<double> block = PlaneBlockFromClosestPoint(form, v_w, SE3Pose());
        plane_id = window.AddLandmark(block.data(), plane_manifold.get());
      } else {
        window.Reactivate(plane_id);
      }
      // The ids follow the cost's parameter order, plane block first and pose block second.
      window.AddFactor(PlaneMeasurementCost(form, *measurement), {plane_id, pose_id}, true);
    }
    const SolveSummary summary = window.Solve();
    // One unusable frame marks the whole run unusable, but the loop goes on to the next frame.
    online.solved.report.usable = online.solved.report.usable && summary.usable;
    online.frames_unusable += summary.usable ? 0 : 1;
    online.solved.report.steps_taken += summary.steps_taken;
    online.solved.report.solve_seconds += summary.solve_seconds;
    online.solved.report.initial_cost = summary.initial_cost;
    online.solved.report.final_cost = summary.final_cost;
    online.solved.report.cost_per_iteration = summary.cost_per_iteration;
    const auto solved = std::chrono::steady_clock::now();

    NewestPoseStep step;
    step.pose = k;
    MeasureNewest(window, pose_id, truth, options, step);
    const auto measured = std::chrono::steady_clock::now();
    online.peak_state_bytes = std::max(online.peak_state_bytes, window.StateBytes());
    window.Slide();
    // The time spent in MeasureNewest is left out: 3 ms to add and solve, 5 ms to measure and 2 ms
    // to slide give 5 ms.
    const std::chrono::duration<double> frame = (solved - start) + (std::chrono::steady_clock::now() - measured);
    step.frame_seconds = frame.count();
    online.steps.push_back(std::move(step));
  }

  for (int k = 0; k < problem.num_poses; ++k) {
    online.solved.estimate.poses.push_back(
        SE3Pose::FromUnitBlock(window.Value(pose_ids[static_cast<std::size_t>(k)]).data()));
  }
  for (int p = 0; p < problem.num_planes; ++p) {
    const int id = plane_ids[static_cast<std::size_t>(p)];
    // A plane with no measurement never got an id and keeps its initial value.
    online.solved.estimate.planes.push_back(id < 0 ? initial.planes[static_cast<std::size_t>(p)]
                                                   : ClosestPointFromPlaneBlock(form, window.Value(id).data(), SE3Pose()));
  }
  online.solved.report.termination = "ONLINE: " + std::to_string(problem.num_poses) + " frames, window of " +
                                     std::to_string(options.window) + ", " + std::to_string(options.iterations) +
                                     " iterations a frame";
  return online;
}

}  // namespace planarkit::lab
