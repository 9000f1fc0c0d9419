// The sliding window: exact marginalisation on a linear-Gaussian problem, the batch's estimates when no
// pose leaves, and the prior's and first-estimate costs' Jacobians against finite differences.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "planarkit/lab/methods/marginal_prior.h"
#include "planarkit/lab/methods/online_solver.h"
#include "planarkit/lab/methods/plane_forms.h"
#include "planarkit/lab/methods/sliding_window.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/schur_plane_solver.h"
#include "planarkit/se3_left_manifold.h"

namespace planarkit::lab {
namespace {

constexpr int kDim = 2;  // the linear problem's variables: points of the plane
using Vec = Eigen::Vector2d;

// r = (a − b) − z: a landmark seen from a pose (a landmark, b pose) or an odometry step (a newer pose,
// b older), linear in both.
class DifferenceCost final : public ceres::SizedCostFunction<kDim, kDim, kDim> {
 public:
  explicit DifferenceCost(const Vec& z) : z_(z) {}
  bool Evaluate(double const* const* x, double* residuals, double** jacobians) const override {
    using Block = Eigen::Matrix<double, kDim, kDim, Eigen::RowMajor>;
    Eigen::Map<Vec> residual(residuals);
    residual = Eigen::Map<const Vec>(x[0]) - Eigen::Map<const Vec>(x[1]) - z_;
    if (jacobians != nullptr && jacobians[0] != nullptr) Eigen::Map<Block>{jacobians[0]}.setIdentity();
    if (jacobians != nullptr && jacobians[1] != nullptr) Eigen::Map<Block>{jacobians[1]} = -Block::Identity();
    return true;
  }

 private:
  Vec z_;
};

// The linear problem: poses 0 … N−1 (0 fixed at the origin), each seeing three landmarks of a moving
// window and the landmark 0 that every pose sees, with odometry between neighbours.
struct LinearFactor {
  int a;  // variable indices: poses 0 … N−1, then the landmarks
  int b;
  Vec z;
};

struct LinearProblem {
  int poses = 12;
  int landmarks = 0;
  std::vector<std::vector<LinearFactor>> by_frame;  // the factors each frame brings
};

LinearProblem MakeLinearProblem() {
  LinearProblem problem;
  problem.landmarks = problem.poses + 3;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 0.1);
  auto pose_truth = [](int i) { return Vec(std::cos(0.4 * i) * 3.0, std::sin(0.4 * i) * 3.0); };
  auto landmark_truth = [](int j) { return Vec(0.5 * j, 4.0 - 0.3 * j); };
  problem.by_frame.resize(static_cast<std::size_t>(problem.poses));
  for (int i = 0; i < problem.poses; ++i) {
    auto& factors = problem.by_frame[static_cast<std::size_t>(i)];
    for (const int j : {0, i + 1, i + 2, i + 3}) {
      const Vec z = landmark_truth(j) - pose_truth(i) + Vec(noise(rng), noise(rng));
      factors.push_back({problem.poses + j, i, z});
    }
    if (i > 0) factors.push_back({i, i - 1, pose_truth(i) - pose_truth(i - 1) + Vec(noise(rng), noise(rng))});
  }
  return problem;
}

// The least-squares solution of frames 0 … k (pose 0 at the origin) over every variable they hold:
// the normal equations solved directly. Variables not yet introduced are left at zero.
Eigen::VectorXd BatchSolution(const LinearProblem& problem, int k) {
  const int n = problem.poses + problem.landmarks;
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(kDim * n, kDim * n);
  Eigen::VectorXd g = Eigen::VectorXd::Zero(kDim * n);
  std::vector<bool> seen(static_cast<std::size_t>(n), false);
  for (int f = 0; f <= k; ++f) {
    for (const LinearFactor& factor : problem.by_frame[static_cast<std::size_t>(f)]) {
      seen[static_cast<std::size_t>(factor.a)] = seen[static_cast<std::size_t>(factor.b)] = true;
      const int a = kDim * factor.a;
      const int b = kDim * factor.b;
      H.block<kDim, kDim>(a, a) += Eigen::Matrix2d::Identity();
      H.block<kDim, kDim>(b, b) += Eigen::Matrix2d::Identity();
      H.block<kDim, kDim>(a, b) -= Eigen::Matrix2d::Identity();
      H.block<kDim, kDim>(b, a) -= Eigen::Matrix2d::Identity();
      g.segment<kDim>(a) += factor.z;
      g.segment<kDim>(b) -= factor.z;
    }
  }
  seen[0] = false;  // the fixed pose
  for (int v = 0; v < n; ++v) {
    if (seen[static_cast<std::size_t>(v)]) continue;
    H.block(kDim * v, 0, kDim, kDim * n).setZero();
    H.block(0, kDim * v, kDim * n, kDim).setZero();
    H.block<kDim, kDim>(kDim * v, kDim * v).setIdentity();
    g.segment<kDim>(kDim * v).setZero();
  }
  return H.ldlt().solve(g);
}

// The largest difference, over every step k and every variable active after it, between the window's
// estimate after the step's solve and the batch solution of frames 0 … k.
double LargestStepDifference(Marginalisation marginal, int window_size) {
  const LinearProblem problem = MakeLinearProblem();
  ceres::EuclideanManifold<kDim> manifold;
  SlidingWindowOptions options;
  options.window = window_size;
  options.marginal = marginal;
  options.solver.max_iterations = 20;
  options.solver.function_tolerance = options.solver.gradient_tolerance = options.solver.parameter_tolerance = 0.0;
  SlidingWindow window(options);
  std::vector<int> ids(static_cast<std::size_t>(problem.poses + problem.landmarks), -1);
  const Vec origin = Vec::Zero();
  const Vec start(0.3, -0.2);  // every new variable starts here, away from its solution
  double largest = 0.0;
  for (int k = 0; k < problem.poses; ++k) {
    ids[static_cast<std::size_t>(k)] = window.AddPose(k == 0 ? origin.data() : start.data(), &manifold, k == 0);
    for (const LinearFactor& factor : problem.by_frame[static_cast<std::size_t>(k)]) {
      int& landmark = ids[static_cast<std::size_t>(factor.a)];
      if (landmark < 0) landmark = window.AddLandmark(start.data(), &manifold);
      window.AddFactor(new DifferenceCost(factor.z), {landmark, ids[static_cast<std::size_t>(factor.b)]}, false);
    }
    EXPECT_TRUE(window.Solve().usable) << "step " << k;
    const Eigen::VectorXd batch = BatchSolution(problem, k);
    for (std::size_t v = 0; v < ids.size(); ++v) {
      if (ids[v] < 0 || !window.Active(ids[v])) continue;
      const Vec estimate(window.Value(ids[v]).data());
      largest = std::max(largest, (estimate - batch.segment<kDim>(kDim * static_cast<Eigen::Index>(v))).norm());
    }
    window.Slide();
  }
  return largest;
}

TEST(SlidingWindowLinear, SchurAndFirstEstimatesMarginaliseExactlyAtEveryStepAndDropDoesNot) {
  for (const int window_size : {2, 3, 5}) {
    EXPECT_LT(LargestStepDifference(Marginalisation::kSchur, window_size), 1e-9) << "window " << window_size;
    EXPECT_LT(LargestStepDifference(Marginalisation::kFirstEstimates, window_size), 1e-9) << "window " << window_size;
    EXPECT_GT(LargestStepDifference(Marginalisation::kDrop, window_size), 1e-3) << "window " << window_size;
  }
}

// The prior's quadratic is the marginalised system's: SᵀS = H*, Sᵀe = b*, and H* is the inverse of the
// full system's inverse restricted to the kept coordinates.
TEST(MarginalPrior, SchurComplementAndSquareRootReproduceTheMarginal) {
  std::mt19937 rng(3);
  std::normal_distribution<double> normal;
  const int n = 9;
  Eigen::MatrixXd A(12, n);
  for (Eigen::Index i = 0; i < A.size(); ++i) A.data()[i] = normal(rng);
  const Eigen::MatrixXd H = A.transpose() * A;
  Eigen::VectorXd b(n);
  for (int i = 0; i < n; ++i) b[i] = normal(rng);
  const ReducedSystem reduced = EliminateLeading(H, b, 3);
  const Eigen::MatrixXd marginal_covariance = H.inverse().bottomRightCorner(6, 6);
  EXPECT_LT((reduced.H.inverse() - marginal_covariance).norm(), 1e-9 * marginal_covariance.norm());
  // The minimiser of the reduced quadratic is the full minimiser's kept part.
  const Eigen::VectorXd full = -H.ldlt().solve(b);
  const Eigen::VectorXd kept = -reduced.H.ldlt().solve(reduced.b);
  EXPECT_LT((kept - full.tail(6)).norm(), 1e-9 * full.norm());

  const SquareRootPrior prior = SquareRootOf(reduced.H, reduced.b);
  EXPECT_LT((prior.sqrt_information.transpose() * prior.sqrt_information - reduced.H).norm(), 1e-9 * reduced.H.norm());
  EXPECT_LT((prior.sqrt_information.transpose() * prior.offset - reduced.b).norm(), 1e-9 * reduced.b.norm());

  // A rank-deficient quadratic keeps its range only.
  Eigen::MatrixXd singular = Eigen::MatrixXd::Zero(4, 4);
  singular.topLeftCorner(2, 2) = Eigen::Matrix2d{{2.0, 1.0}, {1.0, 3.0}};
  const SquareRootPrior partial = SquareRootOf(singular, Eigen::Vector4d(1.0, -1.0, 0.0, 0.0));
  EXPECT_EQ(partial.sqrt_information.rows(), 2);
  EXPECT_LT((partial.sqrt_information.transpose() * partial.sqrt_information - singular).norm(), 1e-12);
}

// The update rules a prior is built over, with a point of each.
struct ManifoldCase {
  std::string name;
  std::shared_ptr<ceres::Manifold> manifold;
  std::vector<double> point;
};

std::vector<ManifoldCase> ManifoldCases() {
  std::vector<double> pose(7);
  SE3Pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized())),
          Eigen::Vector3d(0.4, -1.0, 2.0))
      .ToBlock(pose.data());
  const Eigen::Vector3d v_w(1.0, -2.0, 0.5);
  return {{"se3", std::make_shared<SE3LeftManifold>(), pose},
          {"cp", std::shared_ptr<ceres::Manifold>(MakePlaneManifold(PlaneParametrisation::kClosestPoint)),
           PlaneBlockFromClosestPoint(PlaneParametrisation::kClosestPoint, v_w, SE3Pose())},
          {"hesse", std::shared_ptr<ceres::Manifold>(MakePlaneManifold(PlaneParametrisation::kHesse)),
           PlaneBlockFromClosestPoint(PlaneParametrisation::kHesse, v_w, SE3Pose())},
          {"quat", std::shared_ptr<ceres::Manifold>(MakePlaneManifold(PlaneParametrisation::kQuaternion)),
           PlaneBlockFromClosestPoint(PlaneParametrisation::kQuaternion, v_w, SE3Pose())}};
}

std::vector<double> PlusOf(const ceres::Manifold& manifold, const std::vector<double>& x, const Eigen::VectorXd& delta) {
  std::vector<double> moved(x.size());
  manifold.Plus(x.data(), delta.data(), moved.data());
  return moved;
}

// ∂cost/∂δ at Plus(x, δ) = x by central differences, for a cost over one block.
Eigen::MatrixXd NumericTangentJacobian(const ceres::CostFunction& cost, const ceres::Manifold& manifold,
                                       const std::vector<double>& x) {
  const int rows = cost.num_residuals();
  const int tangent = manifold.TangentSize();
  const double h = 1e-6;
  Eigen::MatrixXd jacobian(rows, tangent);
  for (int i = 0; i < tangent; ++i) {
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(tangent);
    Eigen::VectorXd plus(rows);
    Eigen::VectorXd minus(rows);
    delta[i] = h;
    std::vector<double> forward = PlusOf(manifold, x, delta);
    std::vector<double> backward = PlusOf(manifold, x, -delta);
    const double* p_forward[] = {forward.data()};
    const double* p_backward[] = {backward.data()};
    cost.Evaluate(p_forward, plus.data(), nullptr);
    cost.Evaluate(p_backward, minus.data(), nullptr);
    jacobian.col(i) = (plus - minus) / (2.0 * h);
  }
  return jacobian;
}

Eigen::MatrixXd AnalyticTangentJacobian(const ceres::CostFunction& cost, const ceres::Manifold& manifold,
                                        const std::vector<double>& x) {
  const int rows = cost.num_residuals();
  std::vector<double> ambient(static_cast<std::size_t>(rows * manifold.AmbientSize()));
  Eigen::VectorXd residual(rows);
  const double* parameters[] = {x.data()};
  double* jacobians[] = {ambient.data()};
  EXPECT_TRUE(cost.Evaluate(parameters, residual.data(), jacobians));
  return TangentJacobian(manifold, x.data(), ambient.data(), rows);
}

TEST(MarginalPrior, ResidualFollowsMinusAndItsJacobianMatchesFiniteDifferences) {
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  for (const ManifoldCase& c : ManifoldCases()) {
    const int tangent = c.manifold->TangentSize();
    SquareRootPrior prior;
    prior.sqrt_information = Eigen::MatrixXd(tangent + 1, tangent);
    for (Eigen::Index i = 0; i < prior.sqrt_information.size(); ++i) prior.sqrt_information.data()[i] = normal(rng);
    prior.offset = Eigen::VectorXd::LinSpaced(tangent + 1, -1.0, 1.0);
    const std::unique_ptr<ceres::CostFunction> cost(CreateMarginalPriorCost({{c.manifold.get(), c.point}}, prior));

    // At x = Plus(x̄, δ) the residual is S·δ + e: Minus undoes Plus.
    Eigen::VectorXd delta(tangent);
    for (int i = 0; i < tangent; ++i) delta[i] = 0.05 * normal(rng);
    const std::vector<double> moved = PlusOf(*c.manifold, c.point, delta);
    Eigen::VectorXd residual(tangent + 1);
    const double* parameters[] = {moved.data()};
    ASSERT_TRUE(cost->Evaluate(parameters, residual.data(), nullptr)) << c.name;
    EXPECT_LT((residual - (prior.sqrt_information * delta + prior.offset)).norm(), 1e-12) << c.name;

    // At x̄ the tangent Jacobian is S; at x̄ and away from it, what finite differences find.
    const Eigen::MatrixXd analytic = AnalyticTangentJacobian(*cost, *c.manifold, c.point);
    EXPECT_LT((analytic - prior.sqrt_information).norm(), 1e-8) << c.name;
    EXPECT_LT((NumericTangentJacobian(*cost, *c.manifold, c.point) - analytic).norm(), 1e-7) << c.name;
    EXPECT_LT((NumericTangentJacobian(*cost, *c.manifold, moved) - AnalyticTangentJacobian(*cost, *c.manifold, moved))
                  .norm(),
              1e-7)
        << c.name;
  }
}

// The first-estimate cost: its residual at the current point, its tangent Jacobian the inner cost's at
// the first estimate, carried to the current point's tangent by the chart: J̄·C(x, x̄), C by finite
// differences of Minus(Plus(x, ε), x̄).
TEST(FirstEstimateCost, ResidualAtTheCurrentPointJacobianAtTheFirstEstimate) {
  const Eigen::Vector3d m_c(0.3, -1.2, 2.0);
  for (const PlaneParametrisation form :
       {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse, PlaneParametrisation::kQuaternion}) {
    const std::unique_ptr<ceres::Manifold> plane_manifold = MakePlaneManifold(form);
    PlaneMeasurement measurement;
    measurement.m_c = m_c;
    const std::unique_ptr<ceres::CostFunction> inner(PlaneMeasurementCost(form, measurement));
    const std::vector<double> first = PlaneBlockFromClosestPoint(form, Eigen::Vector3d(1.0, -2.0, 0.5), SE3Pose());
    const std::vector<double> current = PlusOf(*plane_manifold, first, Eigen::Vector3d(0.1, -0.05, 0.08));
    std::vector<double> pose(7);
    SE3Pose(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())), Eigen::Vector3d(0.2, 0.1, -0.4))
        .ToBlock(pose.data());
    const SE3LeftManifold pose_manifold;
    const FirstEstimateCost cost(inner.get(), {plane_manifold.get(), &pose_manifold}, {first.data(), nullptr});

    Eigen::Vector3d residual;
    Eigen::Vector3d inner_residual;
    std::vector<double> plane_ambient(3 * first.size());
    std::vector<double> pose_ambient(21);
    const double* at_current[] = {current.data(), pose.data()};
    double* jacobians[] = {plane_ambient.data(), pose_ambient.data()};
    ASSERT_TRUE(cost.Evaluate(at_current, residual.data(), jacobians));
    ASSERT_TRUE(inner->Evaluate(at_current, inner_residual.data(), nullptr));
    EXPECT_LT((residual - inner_residual).norm(), 1e-15);

    // The inner cost's tangent Jacobian in the plane at the first estimate, by finite differences.
    const Eigen::MatrixXd reported = TangentJacobian(*plane_manifold, current.data(), plane_ambient.data(), 3);
    const double h = 1e-6;
    Eigen::Matrix3d numeric;
    for (int i = 0; i < 3; ++i) {
      Eigen::Vector3d step = Eigen::Vector3d::Zero();
      step[i] = h;
      const std::vector<double> forward = PlusOf(*plane_manifold, first, step);
      const std::vector<double> backward = PlusOf(*plane_manifold, first, -step);
      Eigen::Vector3d plus;
      Eigen::Vector3d minus;
      const double* p_forward[] = {forward.data(), pose.data()};
      const double* p_backward[] = {backward.data(), pose.data()};
      inner->Evaluate(p_forward, plus.data(), nullptr);
      inner->Evaluate(p_backward, minus.data(), nullptr);
      numeric.col(i) = (plus - minus) / (2.0 * h);
    }
    Eigen::Matrix3d chart;
    for (int i = 0; i < 3; ++i) {
      Eigen::Vector3d step = Eigen::Vector3d::Zero();
      step[i] = h;
      Eigen::Vector3d forward;
      Eigen::Vector3d backward;
      plane_manifold->Minus(PlusOf(*plane_manifold, current, step).data(), first.data(), forward.data());
      plane_manifold->Minus(PlusOf(*plane_manifold, current, -step).data(), first.data(), backward.data());
      chart.col(i) = (forward - backward) / (2.0 * h);
    }
    EXPECT_LT((reported - numeric * chart).norm(), 1e-7) << PlaneParametrisationKey(form);
  }
}

// Largest |a − b|/max(1, |b|) over every pose and plane coordinate.
double RelativeDifference(const SceneEstimate& a, const SceneEstimate& b) {
  double largest = 0.0;
  auto compare = [&largest](double x, double y) {
    largest = std::max(largest, std::abs(x - y) / std::max(1.0, std::abs(y)));
  };
  for (std::size_t j = 0; j < b.poses.size(); ++j) {
    for (int i = 0; i < 4; ++i) compare(a.poses[j].rotation().coeffs()[i], b.poses[j].rotation().coeffs()[i]);
    for (int i = 0; i < 3; ++i) compare(a.poses[j].translation()[i], b.poses[j].translation()[i]);
  }
  for (std::size_t k = 0; k < b.planes.size(); ++k) {
    for (int i = 0; i < 3; ++i) compare(a.planes[k][i], b.planes[k][i]);
  }
  return largest;
}

// With a window as long as the trajectory no pose leaves, and every frame's solve run to convergence
// reaches the batch's minimiser, for every form and marginalisation.
TEST(OnlineSolver, WindowAsLongAsTheTrajectoryGivesTheBatchEstimates) {
  ExperimentConfig config;
  config.cameras = 12;
  config.noise.measurement_m = 0.01;
  config.noise.rotation_rad = 0.02;
  config.noise.translation_m = 0.05;
  config.noise.plane_m = 0.05;
  const Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  const TrialProblem trial = MakeTrialProblem(prepared.value(), config, 0);
  constexpr int kIterations = 100;
  for (const PlaneParametrisation form :
       {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse, PlaneParametrisation::kQuaternion}) {
    PosePlaneProblem batch = FastPosePlaneProblem(form, trial.problem, trial.initial);
    SchurSolverOptions batch_options;
    batch_options.max_iterations = kIterations;
    batch_options.function_tolerance = batch_options.gradient_tolerance = batch_options.parameter_tolerance = 0.0;
    ASSERT_TRUE(SolvePosePlaneProblem(batch_options, batch).usable);
    SceneEstimate batch_estimate;
    for (const auto& pose : batch.poses) batch_estimate.poses.push_back(pose.T_cw);
    for (const auto& plane : batch.planes) {
      batch_estimate.planes.push_back(form == PlaneParametrisation::kClosestPoint
                                          ? plane.v_w
                                          : ClosestPointFromPlaneBlock(form, plane.block.data(), SE3Pose()));
    }
    for (const Marginalisation marginal :
         {Marginalisation::kDrop, Marginalisation::kSchur, Marginalisation::kFirstEstimates}) {
      OnlineOptions options;
      options.window = config.cameras;
      options.iterations = kIterations;
      options.marginal = marginal;
      options.function_tolerance = options.gradient_tolerance = options.parameter_tolerance = 0.0;
      const OnlineResult online = SolveOnline(form, trial.problem, trial.initial, &prepared.value().truth, options);
      EXPECT_TRUE(online.solved.report.usable);
      EXPECT_LT(RelativeDifference(online.solved.estimate, batch_estimate), 1e-9)
          << PlaneParametrisationKey(form) << " marginal " << static_cast<int>(marginal);
    }
  }
}

}  // namespace
}  // namespace planarkit::lab
