// The fast solver's Hesse and quaternion plane forms and its robust losses: the normal equations it
// assembles against finite differences of the cost Ceres would minimise (Ceres' own loss functions and
// plane manifolds), solves from exact data, and the rejection of blocks a form cannot hold and of a bad
// loss scale.
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/product_manifold.h>
#include <ceres/sphere_manifold.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "planarkit/schur_plane_solver.h"
#include "solver_test_support.h"
#include "support/numeric_jacobian.h"

namespace {

using planarkit::PosePlaneProblem;
using planarkit::SchurSolverOptions;
using PlaneForm = PosePlaneProblem::PlaneForm;
using Loss = SchurSolverOptions::Loss;

// The update of each form's block, as planelab's Ceres problems give it.
std::unique_ptr<ceres::Manifold> FormManifold(PlaneForm form) {
  if (form == PlaneForm::kHesse) {
    return std::make_unique<ceres::ProductManifold<ceres::SphereManifold<3>, ceres::EuclideanManifold<1>>>();
  }
  if (form == PlaneForm::kQuaternion) return std::make_unique<ceres::EigenQuaternionManifold>();
  return std::make_unique<ceres::EuclideanManifold<3>>();
}

std::unique_ptr<ceres::LossFunction> CeresLoss(Loss loss, double scale) {
  if (loss == Loss::kHuber) return std::make_unique<ceres::HuberLoss>(scale);
  if (loss == Loss::kCauchy) return std::make_unique<ceres::CauchyLoss>(scale);
  return std::make_unique<ceres::TrivialLoss>();
}

// The block of the world plane v_w = n·d, d > 0, in a form: (n, d), or q = (n, −d)/√(1 + d²).
Eigen::Vector4d BlockOf(PlaneForm form, const Eigen::Vector3d& v_w) {
  const double d = v_w.norm();
  Eigen::Vector4d block;
  block << v_w / d, d;
  if (form == PlaneForm::kQuaternion) {
    block[3] = -d;
    block /= std::sqrt(1.0 + d * d);
  }
  return block;
}

// The world closest-point vector of a block: n·d for (n, d); −b·a/|a|² for the homogeneous (a, b).
Eigen::Vector3d ClosestPointOf(PlaneForm form, const PosePlaneProblem::Plane& plane) {
  if (form == PlaneForm::kHesse) return plane.block.head<3>() * plane.block[3];
  if (form == PlaneForm::kQuaternion) {
    const Eigen::Vector3d a = plane.block.head<3>();
    return (-plane.block[3] / a.squaredNorm()) * a;
  }
  return plane.v_w;
}

PosePlaneProblem InForm(PosePlaneProblem problem, PlaneForm form) {
  problem.plane_form = form;
  for (PosePlaneProblem::Plane& plane : problem.planes) plane.block = BlockOf(form, plane.v_w);
  return problem;
}

// Observation o's residual S·(m − predicted), from the scene files' observation model.
Eigen::Vector3d Residual(const PosePlaneProblem& problem, std::size_t o) {
  const PosePlaneProblem::Observation& observation = problem.observations[o];
  const PosePlaneProblem::Pose& pose = problem.poses[static_cast<std::size_t>(observation.pose)];
  const Eigen::Vector3d v_w =
      ClosestPointOf(problem.plane_form, problem.planes[static_cast<std::size_t>(observation.plane)]);
  const Eigen::Vector3d error =
      observation.m_c - solver_test::ObservePlane(v_w, pose.T_cw.rotation(), pose.T_cw.translation());
  return observation.whitened ? Eigen::Vector3d(observation.sqrt_information * error) : error;
}

Eigen::VectorXd StackedResiduals(const PosePlaneProblem& problem) {
  Eigen::VectorXd r(3 * static_cast<Eigen::Index>(problem.observations.size()));
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    r.segment<3>(3 * static_cast<Eigen::Index>(o)) = Residual(problem, o);
  }
  return r;
}

// ρ(s), ρ'(s), ρ''(s) of Ceres' loss at every observation.
std::vector<std::array<double, 3>> LossValues(const ceres::LossFunction& loss, const Eigen::VectorXd& r) {
  std::vector<std::array<double, 3>> values(static_cast<std::size_t>(r.size() / 3));
  for (std::size_t o = 0; o < values.size(); ++o) {
    loss.Evaluate(r.segment<3>(3 * static_cast<Eigen::Index>(o)).squaredNorm(), values[o].data());
  }
  return values;
}

double RobustCost(const ceres::LossFunction& loss, const PosePlaneProblem& problem) {
  double cost = 0.0;
  for (const auto& rho : LossValues(loss, StackedResiduals(problem))) cost += 0.5 * rho[0];
  return cost;
}

// The problem moved by delta in the normal equations' layout: poses by T ← Exp(δ)·T, planes by their
// form's manifold.
PosePlaneProblem Moved(const PosePlaneProblem& problem, const planarkit::PosePlaneNormalEquations& layout,
                       const Eigen::VectorXd& delta) {
  PosePlaneProblem moved = problem;
  for (std::size_t i = 0; i < layout.free_poses.size(); ++i) {
    PosePlaneProblem::Pose& pose = moved.poses[static_cast<std::size_t>(layout.free_poses[i])];
    pose.T_cw = pose.T_cw.LeftPlus(delta.segment<6>(6 * static_cast<Eigen::Index>(i)));
  }
  const std::unique_ptr<ceres::Manifold> manifold = FormManifold(problem.plane_form);
  const Eigen::Index offset = 6 * static_cast<Eigen::Index>(layout.free_poses.size());
  for (std::size_t k = 0; k < layout.free_planes.size(); ++k) {
    PosePlaneProblem::Plane& plane = moved.planes[static_cast<std::size_t>(layout.free_planes[k])];
    const Eigen::Vector3d step = delta.segment<3>(offset + 3 * static_cast<Eigen::Index>(k));
    double* x = problem.plane_form == PlaneForm::kClosestPoint ? plane.v_w.data() : plane.block.data();
    Eigen::Vector4d x_plus = Eigen::Vector4d::Zero();
    manifold->Plus(x, step.data(), x_plus.data());
    std::copy(x_plus.data(), x_plus.data() + manifold->AmbientSize(), x);
  }
  return moved;
}

struct FormLossCase {
  std::string name;
  PlaneForm form;
  Loss loss;
  std::vector<int> fixed_planes;
  bool whitened = false;
};

void PrintTo(const FormLossCase& c, std::ostream* os) { *os << c.name; }

class FormLossNormalEquationsTest : public testing::TestWithParam<FormLossCase> {};

// With a loss the gradient is that of ½Σρ(|r|²), and JᵀJ is Σ ρ'·J_oᵀJ_o: Ceres drops the curvature term
// where ρ'' ≤ 0, which holds everywhere for huber and cauchy.
TEST_P(FormLossNormalEquationsTest, MatchFiniteDifferencesOfCeresCost) {
  const FormLossCase& c = GetParam();
  solver_test::RandomSceneSpec recipe;
  recipe.seed = 11;
  recipe.cameras = 4;
  recipe.planes = 5;
  recipe.min_visible = 3;
  recipe.max_visible = 5;
  recipe.measurement_noise = 0.05;
  const planarkit::BAScene scene = solver_test::MakeRandomScene(recipe);
  PosePlaneProblem problem =
      InForm(solver_test::MakeProblem(scene, c.whitened ? solver_test::RandomInformations(scene.observations.size(), 4)
                                                        : std::vector<Eigen::Matrix3d>()),
             c.form);
  problem.poses[0].fixed = false;
  for (const int k : c.fixed_planes) problem.planes[static_cast<std::size_t>(k)].fixed = true;
  for (std::size_t o = 0; o < problem.observations.size(); o += 3) {
    problem.observations[o].m_c += Eigen::Vector3d(0.4, -0.3, 0.5);  // outliers: the loss's far region
  }
  const double scale = 0.1;
  SchurSolverOptions options;
  options.loss = c.loss;
  options.loss_scale = scale;
  planarkit::SchurPlaneSolver solver(options);
  const planarkit::PosePlaneNormalEquations equations = solver.NormalEquations(problem);
  const int size = static_cast<int>(equations.JtJ.rows());
  ASSERT_EQ(size, 6 * 4 + 3 * (5 - static_cast<int>(c.fixed_planes.size())));

  const std::unique_ptr<ceres::LossFunction> loss = CeresLoss(c.loss, scale);
  const auto plus = [&](const PosePlaneProblem& p, const Eigen::VectorXd& delta) { return Moved(p, equations, delta); };
  const Eigen::VectorXd r = StackedResiduals(problem);
  const std::vector<std::array<double, 3>> rho = LossValues(*loss, r);
  Eigen::MatrixXd J = test_support::NumericJacobian(StackedResiduals, problem, plus, size);
  for (std::size_t o = 0; o < rho.size(); ++o) {
    J.middleRows<3>(3 * static_cast<Eigen::Index>(o)) *= std::sqrt(rho[o][1]);
  }
  const Eigen::MatrixXd JtJ = J.transpose() * J;
  const auto cost_of = [&](const PosePlaneProblem& p) { return Eigen::VectorXd::Constant(1, RobustCost(*loss, p)); };
  const Eigen::VectorXd gradient = test_support::NumericJacobian(cost_of, problem, plus, size).transpose();

  const double cost = RobustCost(*loss, problem);
  EXPECT_NEAR(equations.cost, cost, 1e-12 * cost);
  EXPECT_NEAR(planarkit::PosePlaneCost(problem), 0.5 * r.squaredNorm(), 1e-12 * r.squaredNorm());  // no loss
  test_support::ExpectJacobianNear(equations.JtJ, JtJ, "JᵀJ");
  test_support::ExpectJacobianNear(equations.gradient, gradient, "gradient");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormLossNormalEquationsTest,
    testing::Values(FormLossCase{"hesse", PlaneForm::kHesse, Loss::kNone, {}},
                    FormLossCase{"quat", PlaneForm::kQuaternion, Loss::kNone, {}},
                    FormLossCase{"cp_huber", PlaneForm::kClosestPoint, Loss::kHuber, {}},
                    FormLossCase{"cp_cauchy_fixed_plane", PlaneForm::kClosestPoint, Loss::kCauchy, {2}},
                    FormLossCase{"hesse_huber_fixed_plane", PlaneForm::kHesse, Loss::kHuber, {0}},
                    FormLossCase{"quat_cauchy", PlaneForm::kQuaternion, Loss::kCauchy, {}},
                    FormLossCase{"hesse_whitened", PlaneForm::kHesse, Loss::kNone, {}, true},
                    FormLossCase{"cp_whitened_cauchy", PlaneForm::kClosestPoint, Loss::kCauchy, {1}, true},
                    FormLossCase{"quat_whitened_huber", PlaneForm::kQuaternion, Loss::kHuber, {}, true}),
    [](const testing::TestParamInfo<FormLossCase>& info) { return info.param.name; });

// From exact measurements every form comes back to the truth, and its blocks stay on their manifolds.
TEST(PlaneFormSolveTest, ExactMeasurementsReturnEveryFormToTheTruth) {
  solver_test::RandomSceneSpec recipe;
  recipe.seed = 5;
  const planarkit::BAScene scene = solver_test::MakeRandomScene(recipe);
  for (const PlaneForm form : {PlaneForm::kHesse, PlaneForm::kQuaternion}) {
    SCOPED_TRACE(form == PlaneForm::kHesse ? "hesse" : "quat");
    PosePlaneProblem problem = InForm(solver_test::MakeProblem(scene), form);
    const planarkit::SchurSolveSummary summary =
        planarkit::SolvePosePlaneProblem(solver_test::FullIterations(30), problem);
    EXPECT_TRUE(summary.usable);
    EXPECT_LT(summary.final_cost, 1e-20);
    for (std::size_t k = 0; k < problem.planes.size(); ++k) {
      EXPECT_LT((ClosestPointOf(form, problem.planes[k]) - scene.true_planes[k]).norm(), 1e-9) << k;
      const double unit =
          form == PlaneForm::kHesse ? problem.planes[k].block.head<3>().norm() : problem.planes[k].block.norm();
      EXPECT_NEAR(unit, 1.0, 1e-14) << k;
    }
  }
}

// The general model under threads: a solve repeats bit for bit at one thread count and agrees with one
// thread up to rounding.
TEST(PlaneFormSolveTest, ThreadsAgreeWithOneThreadAndRepeatExactly) {
  solver_test::RandomSceneSpec recipe;
  recipe.seed = 9;
  recipe.cameras = 80;  // threads start from 64 free poses
  recipe.planes = 12;
  recipe.measurement_noise = 0.02;
  const planarkit::BAScene scene = solver_test::MakeRandomScene(recipe);
  const PosePlaneProblem start = InForm(solver_test::MakeProblem(scene), PlaneForm::kQuaternion);
  SchurSolverOptions options = solver_test::FullIterations();
  options.loss = Loss::kCauchy;
  options.loss_scale = 0.05;
  const auto solve = [&](int threads) {
    PosePlaneProblem problem = start;
    SchurSolverOptions threaded = options;
    threaded.num_threads = threads;
    const planarkit::SchurSolveSummary summary = planarkit::SolvePosePlaneProblem(threaded, problem);
    EXPECT_TRUE(summary.usable);
    return std::make_pair(summary.final_cost, problem);
  };
  const auto [one_cost, one] = solve(1);
  const auto [four_cost, four] = solve(4);
  const auto [again_cost, again] = solve(4);
  EXPECT_EQ(four_cost, again_cost);
  EXPECT_TRUE(solver_test::SameFinalCost(one_cost, four_cost)) << one_cost << " " << four_cost;
  for (std::size_t k = 0; k < start.planes.size(); ++k) {
    EXPECT_EQ(four.planes[k].block, again.planes[k].block) << k;
    EXPECT_LT((one.planes[k].block - four.planes[k].block).norm(), 1e-9) << k;
  }
}

// The plane side (the planes eliminated), dense and sparse, follows the pose side iterate for iterate for
// every form and loss, on a few cameras seeing many planes and on many cameras seeing a few, with gross
// outliers in the measurements so that the losses re-weight some residuals.
TEST(PlaneFormSolveTest, ThePlaneSideFollowsThePoseSideForEveryFormAndLoss) {
  std::vector<planarkit::BAScene> scenes;
  for (const auto& [cameras, planes] : {std::pair{3, 24}, std::pair{40, 4}}) {
    solver_test::RandomSceneSpec recipe;
    recipe.seed = 13;
    recipe.cameras = cameras;
    recipe.planes = planes;
    recipe.min_visible = planes;
    recipe.max_visible = planes;
    recipe.measurement_noise = 0.01;
    scenes.push_back(solver_test::MakeRandomScene(recipe));
  }
  for (const planarkit::BAScene& scene : scenes) {
    PosePlaneProblem base = solver_test::MakeProblem(scene);
    for (std::size_t o = 0; o < base.observations.size(); o += 7) {
      base.observations[o].m_c += Eigen::Vector3d(0.8, -0.5, 0.6);
    }
    for (const PlaneForm form : {PlaneForm::kClosestPoint, PlaneForm::kHesse, PlaneForm::kQuaternion}) {
      for (const Loss loss : {Loss::kNone, Loss::kHuber, Loss::kCauchy}) {
        SCOPED_TRACE(std::to_string(scene.num_cameras) + " cameras, form " + std::to_string(static_cast<int>(form)) +
                     ", loss " + std::to_string(static_cast<int>(loss)));
        SchurSolverOptions options = solver_test::FullIterations();
        options.loss = loss;
        options.loss_scale = 0.1;
        options.elimination_side = planarkit::SchurEliminationSide::kPoses;
        options.linear_solver = planarkit::SchurLinearSolver::kDense;
        PosePlaneProblem reference_problem = InForm(base, form);
        const planarkit::SchurSolveSummary reference = planarkit::SolvePosePlaneProblem(options, reference_problem);
        ASSERT_TRUE(reference.usable);
        for (const auto solver : {planarkit::SchurLinearSolver::kDense, planarkit::SchurLinearSolver::kSparse}) {
          options.elimination_side = planarkit::SchurEliminationSide::kPlanes;
          options.linear_solver = solver;
          PosePlaneProblem problem = InForm(base, form);
          const planarkit::SchurSolveSummary summary = planarkit::SolvePosePlaneProblem(options, problem);
          // Converged to rounding, a solve summing in another order may meet the (zero) function tolerance
          // an iteration early: compared over the iterations both ran, and by the final cost.
          EXPECT_NEAR(summary.final_cost, reference.final_cost, 1e-9 * reference.final_cost);
          const std::size_t compared = std::min(summary.cost_per_iteration.size(), reference.cost_per_iteration.size());
          for (std::size_t i = 0; i < compared; ++i) {
            EXPECT_NEAR(summary.cost_per_iteration[i], reference.cost_per_iteration[i],
                        1e-9 * reference.cost_per_iteration[i])
                << "iteration " << i;
          }
          for (std::size_t k = 0; k < problem.planes.size(); ++k) {
            EXPECT_LT(
                (ClosestPointOf(form, problem.planes[k]) - ClosestPointOf(form, reference_problem.planes[k])).norm(),
                1e-8)
                << k;
          }
        }
      }
    }
  }
}

struct BadBlockCase {
  std::string name;
  PlaneForm form;
  Eigen::Vector4d block;
  std::string message;
};

void PrintTo(const BadBlockCase& c, std::ostream* os) { *os << c.name; }

class BadPlaneBlockTest : public testing::TestWithParam<BadBlockCase> {};

TEST_P(BadPlaneBlockTest, IsRejectedByName) {
  const BadBlockCase& c = GetParam();
  PosePlaneProblem problem;
  problem.plane_form = c.form;
  problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero());
  problem.AddPlaneBlock(Eigen::Vector4d(0.0, 0.0, 1.0, 2.0));
  problem.AddPlaneBlock(c.block);
  problem.AddObservation(0, 1, Eigen::Vector3d(0.0, 0.0, 1.0));
  std::string error;
  EXPECT_FALSE(planarkit::CheckPosePlaneProblem(problem, &error));
  EXPECT_EQ(error, c.message);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, BadPlaneBlockTest,
    testing::Values(
        BadBlockCase{"hesse_zero_normal", PlaneForm::kHesse, Eigen::Vector4d(0, 0, 0, 1), "plane 1 has a zero normal"},
        BadBlockCase{"hesse_nan", PlaneForm::kHesse, Eigen::Vector4d(0, 0, 1, kNaN), "plane 1 is not finite"},
        BadBlockCase{"quat_at_infinity", PlaneForm::kQuaternion, Eigen::Vector4d(0, 0, 0, 1),
                     "plane 1 has a quaternion with a zero vector part (the plane at infinity)"}),
    [](const testing::TestParamInfo<BadBlockCase>& info) { return info.param.name; });

// A Hesse plane through the world origin is an ordinary plane in that form.
TEST(PlaneFormSolveTest, AHessePlaneThroughTheOriginIsAccepted) {
  PosePlaneProblem problem;
  problem.plane_form = PlaneForm::kHesse;
  problem.AddPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero());
  problem.AddPlaneBlock(Eigen::Vector4d(0.0, 0.0, 1.0, 0.0));
  EXPECT_TRUE(planarkit::CheckPosePlaneProblem(problem, nullptr));
}

TEST(PlaneFormSolveTest, ALossScaleMustBePositiveAndFinite) {
  SchurSolverOptions options;
  options.loss_scale = 0.0;
  EXPECT_TRUE(options.IsValid(nullptr));  // read only with a loss
  options.loss = Loss::kHuber;
  for (const double scale : {0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    options.loss_scale = scale;
    std::string error;
    EXPECT_FALSE(options.IsValid(&error)) << scale;
    EXPECT_NE(error.find("loss_scale"), std::string::npos) << error;
  }
}

}  // namespace
