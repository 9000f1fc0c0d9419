// The Levenberg–Marquardt damping of the fast solver, step for step: the first step of a solve against
// the step formed here with plain dense algebra from the normal equations (which the solver's own tests
// check against finite differences),
//
//   s_j = 1 / (1 + √(JᵀJ)_jj)  (1 without Jacobi scaling),
//   D_j = clamp((JᵀJ)_jj·s_j², min_lm_diagonal, max_lm_diagonal) / (radius·s_j²),
//   δ   = −(JᵀJ + diag D)⁻¹·Jᵀr,
//
// on a scene made so that the clamp and the scaling matter: one camera sees a single axis-aligned plane
// (its normal the camera's z axis), so three of its coordinates (rotation about z, translation along x
// and y) have a zero JᵀJ diagonal and exist in the step only through the clamp; the options of each case
// put the other coordinates' diagonals on either side of the clamp with and without scaling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <string>

#include "planarkit/schur_plane_solver.h"
#include "planarkit/se3_pose.h"
#include "solver_test_support.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::SchurSolverOptions;
using planarkit::SE3Pose;

// Four planes (three axis-aligned, one oblique) and four cameras: 0 fixed, 1 and 2 seeing every plane,
// 3 looking along the world axes and seeing the plane z = 5 only. Measurements are exact at the truth;
// the initial guess is off by a few centimetres and milliradians.
PosePlaneProblem MakeLonelyCameraProblem() {
  const std::vector<Eigen::Vector3d> planes_true{Eigen::Vector3d(3.0, 0.0, 0.0), Eigen::Vector3d(0.0, 4.0, 0.0),
                                                 Eigen::Vector3d(0.0, 0.0, 5.0), Eigen::Vector3d(2.0, 2.0, 2.0)};
  const std::vector<SE3Pose> poses_true{
      SE3Pose(), SE3Pose(planarkit::SO3Exp(Eigen::Vector3d(0.1, -0.2, 0.05)), Eigen::Vector3d(0.3, -0.2, 0.1)),
      SE3Pose(planarkit::SO3Exp(Eigen::Vector3d(-0.15, 0.1, 0.2)), Eigen::Vector3d(-0.4, 0.1, 0.6)),
      SE3Pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0.1, 0.2, 0.3))};
  const std::vector<Eigen::Vector3d> pose_offsets{Eigen::Vector3d::Zero(), Eigen::Vector3d(0.02, -0.01, 0.03),
                                                  Eigen::Vector3d(-0.03, 0.02, 0.01),
                                                  Eigen::Vector3d(0.01, -0.02, 0.04)};
  PosePlaneProblem problem;
  for (std::size_t i = 0; i < poses_true.size(); ++i) {
    // Camera 3's rotation stays the identity, so that its plane's normal is exactly its z axis.
    const Eigen::Quaterniond q_cw = i == 1 || i == 2
                                        ? planarkit::SO3Exp(0.2 * pose_offsets[i]) * poses_true[i].rotation()
                                        : poses_true[i].rotation();
    problem.AddPose(q_cw, poses_true[i].translation() + pose_offsets[i], i == 0);
  }
  // The plane z = 5 moves along its normal only, and stays axis-aligned.
  const std::vector<Eigen::Vector3d> plane_offsets{Eigen::Vector3d(0.03, -0.015, 0.0),
                                                   Eigen::Vector3d(0.02, 0.01, -0.02), Eigen::Vector3d(0.0, 0.0, 0.04),
                                                   Eigen::Vector3d(-0.01, 0.03, 0.02)};
  for (std::size_t k = 0; k < planes_true.size(); ++k) {
    problem.AddPlane(planes_true[k] + plane_offsets[k]);
  }
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 4; ++k) {
      const SE3Pose& T_cw = poses_true[static_cast<std::size_t>(i)];
      problem.AddObservation(
          i, k,
          solver_test::ObservePlane(planes_true[static_cast<std::size_t>(k)], T_cw.rotation(), T_cw.translation()));
    }
  }
  problem.AddObservation(
      3, 2, solver_test::ObservePlane(planes_true[2], poses_true[3].rotation(), poses_true[3].translation()));
  return problem;
}

// The damped step of the options' first iteration, in the normal equations' layout.
Eigen::VectorXd DenseStep(const planarkit::PosePlaneNormalEquations& equations, const SchurSolverOptions& options) {
  const Eigen::VectorXd diagonal = equations.JtJ.diagonal();
  const Eigen::VectorXd scale = options.jacobi_scaling ? Eigen::VectorXd((1.0 + diagonal.array().sqrt()).inverse())
                                                       : Eigen::VectorXd(Eigen::VectorXd::Ones(diagonal.size()));
  Eigen::MatrixXd damped = equations.JtJ;
  for (Eigen::Index j = 0; j < diagonal.size(); ++j) {
    const double scaled =
        std::clamp(diagonal[j] * scale[j] * scale[j], options.min_lm_diagonal, options.max_lm_diagonal);
    damped(j, j) += scaled / (options.initial_trust_region_radius * scale[j] * scale[j]);
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(damped);
  EXPECT_EQ(llt.info(), Eigen::Success);
  return -llt.solve(equations.gradient);
}

// The problem moved by a step in the normal equations' layout: poses on the left, planes additively.
PosePlaneProblem Stepped(const PosePlaneProblem& problem, const planarkit::PosePlaneNormalEquations& layout,
                         const Eigen::VectorXd& step) {
  PosePlaneProblem moved = problem;
  for (std::size_t p = 0; p < layout.free_poses.size(); ++p) {
    SE3Pose& T_cw = moved.poses[static_cast<std::size_t>(layout.free_poses[p])].T_cw;
    T_cw = T_cw.LeftPlus(step.segment<6>(6 * static_cast<Eigen::Index>(p)));
  }
  const Eigen::Index plane_offset = 6 * static_cast<Eigen::Index>(layout.free_poses.size());
  for (std::size_t l = 0; l < layout.free_planes.size(); ++l) {
    moved.planes[static_cast<std::size_t>(layout.free_planes[l])].v_w +=
        step.segment<3>(plane_offset + 3 * static_cast<Eigen::Index>(l));
  }
  return moved;
}

struct DampingCase {
  std::string name;
  double min_lm_diagonal;
  double max_lm_diagonal;
  double radius;
  bool jacobi_scaling;
  // The clamp acts on coordinates with a non-zero diagonal, so that the other scaling, or no clamp
  // beyond a floor at the zero diagonals, changes the step. (At the zero diagonals the clamp decides only
  // whether camera 3's damped block can be factored: the gradient and the couplings are zero there.)
  bool clamp_acts_beyond_zero_diagonals;
};

class LmDampingTest : public testing::TestWithParam<DampingCase> {};

TEST_P(LmDampingTest, FirstStepIsTheClampedScaledDampedStep) {
  const DampingCase& c = GetParam();
  SchurSolverOptions options = solver_test::FullIterations(1);
  options.min_lm_diagonal = c.min_lm_diagonal;
  options.max_lm_diagonal = c.max_lm_diagonal;
  options.initial_trust_region_radius = c.radius;
  options.jacobi_scaling = c.jacobi_scaling;

  PosePlaneProblem problem = MakeLonelyCameraProblem();
  const planarkit::PosePlaneNormalEquations equations = planarkit::SchurPlaneSolver().NormalEquations(problem);
  // The fixture's point: camera 3 (free pose 2) has zero diagonal entries at ω_z, υ_x, υ_y.
  ASSERT_EQ(equations.free_poses, (std::vector<int>{1, 2, 3}));
  for (const int j : {12 + 2, 12 + 3, 12 + 4}) {
    ASSERT_EQ(equations.JtJ(j, j), 0.0) << j;
  }
  const Eigen::VectorXd step = DenseStep(equations, options);
  const PosePlaneProblem expected = Stepped(problem, equations, step);

  const planarkit::SchurSolveSummary summary = planarkit::SchurPlaneSolver(options).Solve(problem);
  ASSERT_EQ(summary.successful_steps, 1) << summary.message;
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    EXPECT_LT((problem.poses[i].T_cw.rotation().coeffs() - expected.poses[i].T_cw.rotation().coeffs()).norm(), 1e-11)
        << "pose " << i;
    EXPECT_LT((problem.poses[i].T_cw.translation() - expected.poses[i].T_cw.translation()).norm(), 1e-11)
        << "pose " << i;
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    EXPECT_LT((problem.planes[k].v_w - expected.planes[k].v_w).norm(), 1e-11) << "plane " << k;
  }

  // The case tells the clamp and the scaling apart: the step with the other scaling, and the step whose
  // clamp is only a floor at the zero diagonals, differ from it far beyond the tolerance above.
  if (c.clamp_acts_beyond_zero_diagonals) {
    SchurSolverOptions other_scaling = options;
    other_scaling.jacobi_scaling = !options.jacobi_scaling;
    EXPECT_GT((DenseStep(equations, other_scaling) - step).norm(), 1e-6);
    SchurSolverOptions floor_only = options;
    floor_only.min_lm_diagonal = 1e-12;
    floor_only.max_lm_diagonal = 1e32;
    EXPECT_GT((DenseStep(equations, floor_only) - step).norm(), 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LmDampingTest,
                         testing::Values(
                             // Without the clamp camera 3's damped block is singular and the step is refused.
                             DampingCase{"default_clamp_on_zero_diagonals", 1e-6, 1e32, 1e4, true, false},
                             DampingCase{"default_clamp_small_radius", 1e-6, 1e32, 1e-2, true, false},
                             // Scaled diagonals x/(1 + √x)² below 0.5 (x below about 5.8) are raised to it.
                             DampingCase{"lower_clamp_with_scaling", 0.5, 1e32, 1.0, true, true},
                             // Diagonals below 2 (the translations') are raised to it.
                             DampingCase{"lower_clamp_without_scaling", 2.0, 1e32, 1.0, false, true},
                             DampingCase{"upper_clamp_with_scaling", 1e-6, 0.05, 0.1, true, true},
                             DampingCase{"upper_clamp_without_scaling", 1e-6, 0.05, 0.1, false, true}),
                         [](const testing::TestParamInfo<DampingCase>& info) { return info.param.name; });

}  // namespace
