/*
 * Builds Ceres problems and solver options from a scene so that different residual layouts and
 * elimination orders can be run on the same data. CeresBlocks copies the initial poses and planes
 * into plain arrays, and their addresses then identify the parameters in the problem, the residual
 * blocks and the ordering. The layout selects both the cost functions and the pose manifold, so
 * MakePoseManifold and AddResidualBlocks must be given the same one. The cost functions compute
 * measurement minus prediction through one shared observation model and differ in how they deliver
 * the pose Jacobian and group the observations.
 */
#include "solver_paths_ceres.h"

#include <Eigen/Core>
#include <cstddef>
#include <utility>

#include "geometry/plane_observation.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/se3_left_manifold.h"
#include "planarkit/se3_pose.h"

namespace solver_paths {
namespace {

// SE(3) with the library's left update, but a Plus Jacobian of [I6; 0]: it pairs with cost functions that
// put the tangent Jacobian in the first six ambient columns (and zero in the seventh), so that Ceres'
// product with the Plus Jacobian hands the tangent Jacobian through unchanged.
class TangentLiftedSE3Manifold final : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 7; }
  int TangentSize() const override { return 6; }
  // The step itself is the library's exact one; only the Jacobians below are replaced, so both
  // manifolds move a pose identically.
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override {
    return exact_.Plus(x, delta, x_plus_delta);
  }
  bool PlusJacobian(const double* /*x*/, double* jacobian) const override {
    Eigen::Map<Eigen::Matrix<double, 7, 6, Eigen::RowMajor>> J(jacobian);
    J.setZero();
    // Independent of x: a 3×7 cost Jacobian times [I6; 0] is just its first six columns. This is
    // not the true derivative of Plus, so a cost function with real ambient derivatives would get
    // wrong gradients here.
    J.topRows<6>().setIdentity();
    return true;
  }
  bool Minus(const double* y, const double* x, double* y_minus_x) const override {
    return exact_.Minus(y, x, y_minus_x);
  }
  bool MinusJacobian(const double* /*x*/, double* jacobian) const override {
    Eigen::Map<Eigen::Matrix<double, 6, 7, Eigen::RowMajor>> J(jacobian);
    J.setZero();
    // [I6 0] is a left inverse of the Plus Jacobian: their product is I6, as Ceres expects of a
    // manifold.
    J.leftCols<6>().setIdentity();
    return true;
  }

 private:
  planarkit::SE3LeftManifold exact_;
};

// The plane observation with the tangent pose Jacobian in columns 0–5 (for TangentLiftedSE3Manifold).
class TangentPlaneObservationCost final : public ceres::SizedCostFunction<3, 3, 7> {
 public:
  explicit TangentPlaneObservationCost(const Eigen::Vector3d& m_c) : m_c_(m_c) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector3d> v_w(parameters[0]);
    const planarkit::SE3Pose T_cw = planarkit::SE3Pose::FromBlock(parameters[1]);
    // Ceres passes a null array when it wants residuals only, and a null entry for a block held
    // constant, such as the first pose.
    const bool want_plane = jacobians != nullptr && jacobians[0] != nullptr;
    const bool want_pose = jacobians != nullptr && jacobians[1] != nullptr;
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, 6> predicted_H_pose;
    const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
        v_w, T_cw.rotationMatrix(), T_cw.translation(), want_plane ? &predicted_H_plane : nullptr,
        want_pose ? &predicted_H_pose : nullptr);
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    // The prediction enters with a minus sign, hence the negated Jacobians below.
    residual = m_c_ - predicted;
    if (want_plane) {
      Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> J(jacobians[0]);
      J = -predicted_H_plane;
    }
    if (want_pose) {
      Eigen::Map<Eigen::Matrix<double, 3, 7, Eigen::RowMajor>> J(jacobians[1]);
      J.leftCols<6>() = -predicted_H_pose;
      // The zero row of the Plus Jacobian cancels this column in the product, but Ceres does not
      // clear the buffer beforehand, so it still has to be written.
      J.col(6).setZero();
    }
    return true;
  }

 private:
  const Eigen::Vector3d m_c_;
};

// All observations of one pose in one residual block: parameter blocks (pose, plane_1, …, plane_n).
class PosePlanesCost final : public ceres::CostFunction {
 public:
  explicit PosePlanesCost(std::vector<Eigen::Vector3d> measurements) : measurements_(std::move(measurements)) {
    // The sizes are read from the member because the argument has already been moved from. Four
    // measurements give 12 residuals and block sizes 7, 3, 3, 3, 3, the order in which Evaluate
    // reads its parameters.
    set_num_residuals(3 * static_cast<int>(measurements_.size()));
    mutable_parameter_block_sizes()->push_back(7);
    for (std::size_t j = 0; j < measurements_.size(); ++j) {
      mutable_parameter_block_sizes()->push_back(3);
    }
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const planarkit::SE3Pose T_cw = planarkit::SE3Pose::FromBlock(parameters[0]);
    const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
    const Eigen::Vector3d& t_cw = T_cw.translation();
    const bool want_pose = jacobians != nullptr && jacobians[0] != nullptr;
    planarkit::PoseMinusJacobianMatrix tangent_H_ambient;
    if (want_pose) {
      // Depends on the pose alone, so it is computed once and reused for every plane in the loop.
      tangent_H_ambient = planarkit::SE3LeftMinusJacobian(parameters[0]);
    }
    const int n = static_cast<int>(measurements_.size());
    const int rows = 3 * n;
    for (int j = 0; j < n; ++j) {
      const bool want_plane = jacobians != nullptr && jacobians[j + 1] != nullptr;
      Eigen::Matrix3d predicted_H_plane;
      Eigen::Matrix<double, 3, 6> predicted_H_pose;
      const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
          Eigen::Map<const Eigen::Vector3d>(parameters[j + 1]), R_cw, t_cw, want_plane ? &predicted_H_plane : nullptr,
          want_pose ? &predicted_H_pose : nullptr);
      Eigen::Map<Eigen::Vector3d> residual(residuals + 3 * j);
      residual = measurements_[static_cast<std::size_t>(j)] - predicted;
      if (want_pose) {
        // Rows 3j .. 3j + 2 of the row-major (3n)×7 pose Jacobian.
        planarkit::WriteAmbientPoseJacobian(tangent_H_ambient, -predicted_H_pose, jacobians[0] + 3 * j * 7);
      }
      if (want_plane) {
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>> J(jacobians[j + 1], rows, 3);
        // Plane j affects only its own three residuals, yet its Jacobian spans all rows. With n =
        // 4 and j = 2 it is 12×3, and only rows 6 to 8 are non-zero.
        J.setZero();
        J.middleRows<3>(3 * j) = -predicted_H_plane;
      }
    }
    return true;
  }

 private:
  std::vector<Eigen::Vector3d> measurements_;
};

// The per-pose layout: for each camera that sees a plane, one block over (pose, its planes).
void AddPerPoseBlocks(const planarkit::BAScene& scene, CeresBlocks& blocks, ceres::Problem& problem) {
  // The two lists are filled in step, so entry j of a camera's planes belongs to entry j of its
  // measurements.
  std::vector<std::vector<int>> planes_of(static_cast<std::size_t>(scene.num_cameras));
  std::vector<std::vector<Eigen::Vector3d>> measurements_of(static_cast<std::size_t>(scene.num_cameras));
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    planes_of[static_cast<std::size_t>(observation.camera)].push_back(observation.plane);
    measurements_of[static_cast<std::size_t>(observation.camera)].push_back(observation.m_c);
  }
  for (int i = 0; i < scene.num_cameras; ++i) {
    const auto iu = static_cast<std::size_t>(i);
    if (planes_of[iu].empty()) {
      continue;
    }
    // The pose goes first, then the planes in measurement order, to match PosePlanesCost. Ceres
    // rejects a parameter block repeated within one residual block, so a camera may observe a
    // given plane only once in this layout.
    std::vector<double*> parameters{blocks.poses[iu].data()};
    for (const int k : planes_of[iu]) {
      parameters.push_back(blocks.planes[static_cast<std::size_t>(k)].data());
    }
    problem.AddResidualBlock(new PosePlanesCost(measurements_of[iu]), nullptr, parameters);
  }
}

// The per-observation layouts: one block over (plane, pose) per observation.
void AddPerObservationBlocks(const planarkit::BAScene& scene, BlockLayout layout, CeresBlocks& blocks,
                             ceres::Problem& problem) {
  for (const planarkit::BASceneObservation& observation : scene.observations) {
    ceres::CostFunction* cost = nullptr;
    if (layout == BlockLayout::kTangentPerObservation) {
      cost = new TangentPlaneObservationCost(observation.m_c);
    } else {
      planarkit::EdgeSE3ProjectPlane edge;
      edge.setMeasurement(observation.m_c);
      // Identity leaves the residual unweighted, like the other cost functions here.
      edge.setInformation(Eigen::Matrix3d::Identity());
      cost = edge.createCostFunction();
    }
    // Plane before pose, the reverse of the per-pose layout; the null loss means plain least
    // squares.
    problem.AddResidualBlock(cost, nullptr, blocks.planes[static_cast<std::size_t>(observation.plane)].data(),
                             blocks.poses[static_cast<std::size_t>(observation.camera)].data());
  }
}

}  // namespace

// Ceres keeps raw pointers into these arrays, so once they are added to a problem the vectors must
// not grow and the object must outlive the solve.
CeresBlocks::CeresBlocks(const planarkit::BAScene& scene) {
  for (const planarkit::SE3Pose& pose : scene.initial_poses) {
    pose.ToBlock(poses.emplace_back().data());
  }
  for (const Eigen::Vector3d& v_w : scene.initial_planes) {
    planes.push_back({v_w.x(), v_w.y(), v_w.z()});
  }
}

// A mismatched layout would raise no error, since both manifolds have the same sizes, but would
// give wrong pose derivatives.
std::unique_ptr<ceres::Manifold> MakePoseManifold(BlockLayout layout) {
  if (layout == BlockLayout::kTangentPerObservation) return std::make_unique<TangentLiftedSE3Manifold>();
  return std::make_unique<planarkit::SE3LeftManifold>();
}

void AddParameterBlocks(CeresBlocks& blocks, ceres::Manifold* pose_manifold, ceres::Problem& problem) {
  for (std::size_t i = 0; i < blocks.poses.size(); ++i) {
    // All poses share one manifold object. The problem's ownership option decides who deletes it,
    // so a caller that keeps the unique_ptr must tell Ceres not to take ownership.
    problem.AddParameterBlock(blocks.poses[i].data(), 7, pose_manifold);
  }
  for (auto& plane : blocks.planes) {
    problem.AddParameterBlock(plane.data(), 3);
  }
  // Needs at least one pose, already added above.
  problem.SetParameterBlockConstant(blocks.poses[0].data());
}

void AddResidualBlocks(const planarkit::BAScene& scene, BlockLayout layout, CeresBlocks& blocks,
                       ceres::Problem& problem) {
  if (layout == BlockLayout::kPerPose) {
    AddPerPoseBlocks(scene, blocks, problem);
  } else {
    AddPerObservationBlocks(scene, layout, blocks, problem);
  }
}

ceres::Solver::Options SolverOptionsFor(const CeresSetup& setup, CeresBlocks& blocks, int threads, int iterations) {
  ceres::Solver::Options options;
  options.minimizer_type = ceres::TRUST_REGION;
  options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  options.linear_solver_type = setup.linear_solver;
  options.preconditioner_type = setup.preconditioner;
  options.max_num_iterations = iterations;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  options.num_threads = threads;
  options.logging_type = ceres::SILENT;
  // Without groups, poses_first has no effect.
  if (!setup.elimination_groups) {
    return options;  // Ceres' own ordering
  }
  // Group 0 is eliminated first. With 10 poses and 200 planes, poses first leaves a reduced system
  // of 600 plane unknowns, planes first one of at most 60. Schur solvers need group 0 to be
  // independent, with no two of its blocks in one residual block; kPerPose breaks this for planes
  // first as soon as a camera sees two planes.
  auto ordering = std::make_shared<ceres::ParameterBlockOrdering>();
  for (auto& pose : blocks.poses) {
    ordering->AddElementToGroup(pose.data(), setup.poses_first ? 0 : 1);
  }
  for (auto& plane : blocks.planes) {
    ordering->AddElementToGroup(plane.data(), setup.poses_first ? 1 : 0);
  }
  options.linear_solver_ordering = ordering;
  return options;
}

}  // namespace solver_paths
