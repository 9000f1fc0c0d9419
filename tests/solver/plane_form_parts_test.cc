// The parts behind the fast solver's plane forms and losses: ρ against Ceres' own loss functions, the
// residual and Jacobian correction against the second-order model it stands for, and the forms' Plus and
// Plus Jacobian against Ceres' Plus and Minus and finite differences.
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/product_manifold.h>
#include <ceres/sphere_manifold.h>
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_loss.h"
#include "support/numeric_jacobian.h"

namespace {

using planarkit::SchurSolverOptions;
using planarkit::internal::LossCorrector;
using planarkit::internal::LossValues;
using planarkit::internal::PlaneForm;
using Loss = SchurSolverOptions::Loss;

// The losses take s, the squared residual length, so with scale 0.3 the border lies at s = 0.3² =
// 0.09. The samples 0.09 and 0.0900001 sit on either side of it, where huber changes branch. At s
// = 0.5 huber gives ρ = 2·0.3·√0.5 − 0.09 ≈ 0.334, ρ' = 0.3/√0.5 ≈ 0.424 and ρ'' = −ρ'/(2s) ≈
// −0.424.
TEST(PosePlaneLossTest, MatchesCeresLossFunctionsInsideAndOutsideTheScale) {
  const double scale = 0.3;
  const ceres::HuberLoss huber(scale);
  const ceres::CauchyLoss cauchy(scale);
  for (const double s : {0.0, 1e-6, 0.05, 0.09, 0.0900001, 0.5, 40.0, 1e12}) {
    for (const auto& [loss, reference] :
         {std::pair<Loss, const ceres::LossFunction*>{Loss::kHuber, &huber}, {Loss::kCauchy, &cauchy}}) {
      double rho[3];
      reference->Evaluate(s, rho);
      const LossValues values = planarkit::internal::EvaluateLoss(loss, scale, s);
      EXPECT_DOUBLE_EQ(values.rho, rho[0]) << s;
      EXPECT_DOUBLE_EQ(values.rho1, rho[1]) << s;
      EXPECT_DOUBLE_EQ(values.rho2, rho[2]) << s;
    }
    // Without a loss the scale must have no effect: ρ is the identity, so these comparisons are
    // exact, not within a few ulps.
    const LossValues none = planarkit::internal::EvaluateLoss(Loss::kNone, scale, s);
    EXPECT_EQ(none.rho, s);
    EXPECT_EQ(none.rho1, 1.0);
    EXPECT_EQ(none.rho2, 0.0);
  }
}

// The loss values are picked by hand, since huber and cauchy have ρ'' ≤ 0 everywhere and would
// never reach the kept-curvature branch. ρ itself stays 0 because the expected gradient and
// Hessian use its derivatives only.
struct CorrectionCase {
  std::string name;
  double residual_length;  // the residual is this times a fixed direction
  LossValues values;
  bool curvature_kept;  // ρ'' > 0 and s > 0
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
// failure would dump the struct's raw bytes.
void PrintTo(const CorrectionCase& c, std::ostream* os) { *os << c.name; }

class LossCorrectorTest : public testing::TestWithParam<CorrectionCase> {};

// The corrected r̃, J̃ give the gradient ρ'·Jᵀr always, and the model Hessian ρ'·JᵀJ + 2ρ''·Jᵀr·rᵀJ where
// the curvature is kept, ρ'·JᵀJ where it is dropped.
TEST_P(LossCorrectorTest, GivesTheRobustGradientAndModelHessian) {
  const CorrectionCase& c = GetParam();
  // The direction's squared norm is 0.98, so "convex" has s = 0.7²·0.98 ≈ 0.480. The matrix
  // between Jᵀ and J in its model Hessian then has the factor 0.8 + 2·0.25·0.480 ≈ 1.04 along r
  // and 0.8 across it.
  const Eigen::Vector3d r = c.residual_length * Eigen::Vector3d(0.3, -0.5, 0.8);
  Eigen::Matrix<double, 3, 4> J;
  J << 1.0, 0.2, -0.3, 0.5, 0.1, -1.2, 0.4, 0.0, 0.7, 0.3, 0.9, -0.6;
  const LossCorrector corrector(r.squaredNorm(), c.values);
  Eigen::Matrix<double, 3, 4> J_corrected = J;
  Eigen::Vector3d r_corrected = r;
  // The Jacobian's correction is given the residual before correction, which is why r is kept
  // apart from r_corrected.
  corrector.CorrectJacobian(r, J_corrected);
  corrector.CorrectResidual(r_corrected);

  const Eigen::Vector4d gradient = c.values.rho1 * J.transpose() * r;
  Eigen::Matrix4d hessian = c.values.rho1 * J.transpose() * J;
  if (c.curvature_kept) {
    const Eigen::Vector4d Jt_r = J.transpose() * r;
    hessian += 2.0 * c.values.rho2 * Jt_r * Jt_r.transpose();
  }
  // The 1 in the tolerance keeps it above zero for "zero_residual", whose gradient vanishes. A NaN
  // from dividing by s = 0 would fail here too, as it compares false.
  EXPECT_LT((J_corrected.transpose() * r_corrected - gradient).norm(), 1e-13 * (1.0 + gradient.norm()));
  EXPECT_LT((J_corrected.transpose() * J_corrected - hessian).norm(), 1e-13 * (1.0 + hessian.norm()));
}

INSTANTIATE_TEST_SUITE_P(Cases, LossCorrectorTest,
                         testing::Values(CorrectionCase{"convex", 0.7, {0.0, 0.8, 0.25}, true},
                                         CorrectionCase{"strongly_convex", 2.0, {0.0, 0.3, 1.5}, true},
                                         CorrectionCase{"concave_drops_curvature", 0.7, {0.0, 0.4, -0.2}, false},
                                         CorrectionCase{"zero_residual", 0.0, {0.0, 0.6, 0.5}, false},
                                         CorrectionCase{"flat", 1.1, {0.0, 1.0, 0.0}, false}),
                         [](const testing::TestParamInfo<CorrectionCase>& info) { return info.param.name; });

// x must already lie on its form's manifold: a unit normal followed by the offset for Hesse, a
// unit quaternion stored x, y, z, w for the other.
struct PlaneBlockCase {
  std::string name;
  PlaneForm form;
  Eigen::Vector4d x;
  Eigen::Vector3d delta;
};

void PrintTo(const PlaneBlockCase& c, std::ostream* os) { *os << c.name; }

// Both manifolds have four stored and three tangent coordinates. For Hesse the first two steps
// turn the normal and the third adds to the offset. Any form other than Hesse gets the quaternion
// manifold, so closest-point blocks have a test of their own below.
std::unique_ptr<ceres::Manifold> CeresManifold(PlaneForm form) {
  if (form == PlaneForm::kHesse) {
    return std::make_unique<ceres::ProductManifold<ceres::SphereManifold<3>, ceres::EuclideanManifold<1>>>();
  }
  return std::make_unique<ceres::EigenQuaternionManifold>();
}

class PlaneManifoldTest : public testing::TestWithParam<PlaneBlockCase> {};

TEST_P(PlaneManifoldTest, PlusIsCeresPlusAndItsJacobianIsItsDerivative) {
  const PlaneBlockCase& c = GetParam();
  using planarkit::internal::PlanePlus;
  // A zero step must return x exactly, which also covers the division by the step's length.
  EXPECT_EQ(PlanePlus(c.form, c.x, Eigen::Vector3d::Zero()), c.x);
  const Eigen::Vector4d y = PlanePlus(c.form, c.x, c.delta);
  const std::unique_ptr<ceres::Manifold> manifold = CeresManifold(c.form);
  Eigen::Vector4d y_ceres;
  manifold->Plus(c.x.data(), c.delta.data(), y_ceres.data());
  // Equality is exact, so even a reordering of PlanePlus's arithmetic that changes only the
  // rounding can fail here.
  EXPECT_EQ(y, y_ceres);
  Eigen::Vector3d delta_back;
  manifold->Minus(y.data(), c.x.data(), delta_back.data());
  EXPECT_LT((delta_back - c.delta).norm(), 1e-12);

  // The Jacobian is the derivative at a zero step, 4×3, so c.delta plays no part in it.
  const auto plus = [&](const Eigen::VectorXd& delta) {
    return Eigen::VectorXd(PlanePlus(c.form, c.x, Eigen::Vector3d(delta)));
  };
  test_support::ExpectJacobianNear(planarkit::internal::PlanePlusJacobian(c.form, c.x),
                                   test_support::NumericJacobian(plus, 3), c.name);
}

// The inputs are exact binary fractions, so equality is exact. The unused fourth coordinate stays
// 0 and its Jacobian row is zero.
TEST(PlaneManifoldTest, TheClosestPointFormIsAdditive) {
  const Eigen::Vector4d x(1.0, -2.0, 3.0, 0.0);
  const Eigen::Vector3d delta(0.25, 0.5, -1.0);
  using planarkit::internal::PlanePlus;
  EXPECT_EQ(PlanePlus(PlaneForm::kClosestPoint, x, delta), Eigen::Vector4d(1.25, -1.5, 2.0, 0.0));
  Eigen::Matrix<double, 4, 3> identity = Eigen::Matrix<double, 4, 3>::Zero();
  identity.topRows<3>().setIdentity();
  EXPECT_EQ(planarkit::internal::PlanePlusJacobian(PlaneForm::kClosestPoint, x), identity);
}

const Eigen::Vector4d kTilted = Eigen::Vector4d(0.48, -0.6, 0.64, 2.5);

// The edge cases: a normal along −z, where the Householder vector behind the sphere's tangent
// basis has a special case; offsets starting at 0, one of which ends at −0.5 and must keep its
// sign; and a quaternion step of length about 1.543, a turn of twice that, just short of π.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaneManifoldTest,
    testing::Values(PlaneBlockCase{"hesse_generic", PlaneForm::kHesse, kTilted, Eigen::Vector3d(0.1, -0.2, 0.3)},
                    PlaneBlockCase{"hesse_tiny_step", PlaneForm::kHesse, kTilted, Eigen::Vector3d(1e-9, 2e-9, -1e-9)},
                    PlaneBlockCase{"hesse_normal_minus_z", PlaneForm::kHesse, Eigen::Vector4d(0, 0, -1, 0.0),
                                   Eigen::Vector3d(0.3, 0.1, -0.5)},
                    PlaneBlockCase{"hesse_through_origin", PlaneForm::kHesse, Eigen::Vector4d(1, 0, 0, 0.0),
                                   Eigen::Vector3d(-0.2, 0.4, 0.1)},
                    PlaneBlockCase{"quat_generic", PlaneForm::kQuaternion, Eigen::Vector4d(0.2, -0.4, 0.4, -0.8),
                                   Eigen::Vector3d(0.1, 0.2, -0.05)},
                    PlaneBlockCase{"quat_near_pi", PlaneForm::kQuaternion, Eigen::Vector4d(0.6, 0.0, 0.8, 0.0),
                                   Eigen::Vector3d(1.5, 0.2, -0.3)},
                    PlaneBlockCase{"quat_tiny_step", PlaneForm::kQuaternion, Eigen::Vector4d(0.5, 0.5, 0.5, -0.5),
                                   Eigen::Vector3d(1e-10, -3e-10, 2e-10)}),
    [](const testing::TestParamInfo<PlaneBlockCase>& info) { return info.param.name; });

}  // namespace
