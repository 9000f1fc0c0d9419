/*
 * Condenses a quadratic ½·δᵀHδ + bᵀδ into a prior for a Ceres problem, and keeps other costs
 * linearised at their first estimates. EliminateLeading removes the leading variables by a Schur
 * complement, SquareRootOf factors the result, and CreateMarginalPriorCost wraps the factor as a
 * cost function. Both cost classes form their derivatives in tangent space and convert them to the
 * ambient Jacobians Ceres expects, with ChartJacobian relating steps at the current value to steps
 * at the fixed linearisation point.
 */
#include "planarkit/lab/methods/marginal_prior.h"

#include <Eigen/Eigenvalues>
#include <utility>
#include <vector>

namespace planarkit::lab {
namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The eigen-decomposition of a symmetric H with the eigenvalues at or below the relative threshold set
// to zero: the columns of `vectors` kept, and their eigenvalues.
struct KeptEigen {
  Eigen::MatrixXd vectors;
  Eigen::VectorXd values;
};

// H is symmetrised first because the solver assumes symmetry and reads one triangle only. An empty
// H returns at once, since it has no largest eigenvalue to take.
KeptEigen KeptEigenOf(const Eigen::MatrixXd& H) {
  KeptEigen kept;
  if (H.rows() == 0) return kept;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(0.5 * (H + H.transpose()));
  const Eigen::VectorXd& values = eigen.eigenvalues();
  // The clamp at zero keeps the threshold from going negative: eigenvalues −1 and 0 give threshold
  // 0 and, the comparison being strict, nothing is kept.
  const double threshold = kPriorRelativeEigenvalue * std::max(values.maxCoeff(), 0.0);
  std::vector<Eigen::Index> columns;
  for (Eigen::Index i = 0; i < values.size(); ++i) {
    if (values[i] > threshold) columns.push_back(i);
  }
  kept.vectors.resize(H.rows(), static_cast<Eigen::Index>(columns.size()));
  kept.values.resize(static_cast<Eigen::Index>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto k = static_cast<Eigen::Index>(c);
    kept.vectors.col(k) = eigen.eigenvectors().col(columns[c]);
    kept.values[k] = values[columns[c]];
  }
  return kept;
}

int TangentSizeOf(const ceres::Manifold* manifold) { return manifold->TangentSize(); }

// The prior ½|S·δ + e|², δ = Minus(x, x̄) block by block.
class MarginalPriorCost final : public ceres::CostFunction {
 public:
  MarginalPriorCost(std::vector<PriorBlock> blocks, SquareRootPrior prior)
      : blocks_(std::move(blocks)), prior_(std::move(prior)) {
    // One residual per kept eigenvalue, so a rank-deficient prior has fewer residuals than tangent
    // dimensions.
    set_num_residuals(static_cast<int>(prior_.sqrt_information.rows()));
    for (const PriorBlock& block : blocks_) mutable_parameter_block_sizes()->push_back(block.manifold->AmbientSize());
  }

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Index rows = prior_.sqrt_information.rows();
    Eigen::Map<Eigen::VectorXd> residual(residuals, rows);
    residual = prior_.offset;
    Eigen::Index column = 0;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const ceres::Manifold& manifold = *blocks_[i].manifold;
      const int tangent = TangentSizeOf(&manifold);
      Eigen::VectorXd delta(tangent);
      if (!manifold.Minus(parameters[i], blocks_[i].linearisation_point.data(), delta.data())) return false;
      const auto S_block = prior_.sqrt_information.middleCols(column, tangent);
      residual += S_block * delta;
      // Ceres passes a null entry for a block whose derivative it doesn't need; the residual still
      // has to include that block.
      if (jacobians != nullptr && jacobians[i] != nullptr) {
        const int ambient = manifold.AmbientSize();
        RowMajorMatrix minus_jacobian(tangent, ambient);
        if (!manifold.MinusJacobian(parameters[i], minus_jacobian.data())) return false;
        const Eigen::MatrixXd chart =
            ChartJacobian(manifold, parameters[i], blocks_[i].linearisation_point.data());
        // S_block·chart is the derivative by a tangent step at x. Ceres multiplies the ambient
        // Jacobian by the manifold's PlusJacobian at x, and MinusJacobian·PlusJacobian is the
        // identity there, so the solver gets back exactly S_block·chart.
        Eigen::Map<RowMajorMatrix>(jacobians[i], rows, ambient) = S_block * chart * minus_jacobian;
      }
      column += tangent;
    }
    return true;
  }

 private:
  std::vector<PriorBlock> blocks_;
  SquareRootPrior prior_;
};

}  // namespace

// With H = V·Λ·Vᵀ over the kept eigenvalues, S = Λ^½·Vᵀ and e = Λ^−½·Vᵀ·b, so SᵀS gives H and Sᵀe
// gives b, both without the dropped directions. For H = diag(4, 0) and b = (2, 0), S is [2 0] and
// e is 1, up to a common sign. The inverse root is finite because each kept eigenvalue is
// positive.
SquareRootPrior SquareRootOf(const Eigen::MatrixXd& H, const Eigen::VectorXd& b) {
  const KeptEigen kept = KeptEigenOf(H);
  SquareRootPrior prior;
  const Eigen::VectorXd root = kept.values.cwiseSqrt();
  prior.sqrt_information = root.asDiagonal() * kept.vectors.transpose();
  prior.offset = root.cwiseInverse().asDiagonal() * (kept.vectors.transpose() * b);
  return prior;
}

// The variables to eliminate must come first in H and b. For H = [2 1; 1 3], b = (4, 5) and one
// eliminated variable, the reduced H is 3 − 1·½·1 = 2.5 and the reduced b is 5 − ½·4 = 3. With
// none eliminated, the system comes back unchanged apart from symmetrising.
ReducedSystem EliminateLeading(const Eigen::MatrixXd& H, const Eigen::VectorXd& b, int eliminated) {
  const Eigen::Index m = eliminated;
  const Eigen::Index r = H.rows() - m;
  const KeptEigen kept = KeptEigenOf(H.topLeftCorner(m, m));
  // H_mm⁺ = V·Λ⁻¹·Vᵀ over the kept eigenvalues.
  const Eigen::MatrixXd H_rm_V = H.bottomLeftCorner(r, m) * kept.vectors;
  const Eigen::MatrixXd scaled = H_rm_V * kept.values.cwiseInverse().asDiagonal();
  ReducedSystem reduced;
  reduced.H = H.bottomRightCorner(r, r) - scaled * H_rm_V.transpose();
  reduced.H = 0.5 * (reduced.H + reduced.H.transpose());
  reduced.b = b.tail(r) - scaled * (kept.vectors.transpose() * b.head(m));
  return reduced;
}

// The cost is allocated with new and ownership passes to the caller.
ceres::CostFunction* CreateMarginalPriorCost(const std::vector<PriorBlock>& blocks, const SquareRootPrior& prior) {
  return new MarginalPriorCost(blocks, prior);
}

// The two lists run parallel to the inner cost's parameter blocks. A null first estimate leaves
// that block at its current value, and its manifold is then not used. Copying the residual count
// and block sizes lets this cost take the same parameters as the inner one.
FirstEstimateCost::FirstEstimateCost(const ceres::CostFunction* inner, std::vector<const ceres::Manifold*> manifolds,
                                     std::vector<const double*> first_estimates)
    : inner_(inner), manifolds_(std::move(manifolds)), first_estimates_(std::move(first_estimates)) {
  set_num_residuals(inner_->num_residuals());
  *mutable_parameter_block_sizes() = inner_->parameter_block_sizes();
}

bool FirstEstimateCost::Evaluate(double const* const* parameters, double* residuals, double** jacobians) const {
  // Residuals come from the current values; only the derivatives below are taken at the first
  // estimates.
  if (!inner_->Evaluate(parameters, residuals, nullptr)) return false;
  if (jacobians == nullptr) return true;
  const std::size_t blocks = first_estimates_.size();
  std::vector<const double*> at_first(parameters, parameters + blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    if (first_estimates_[i] != nullptr) at_first[i] = first_estimates_[i];
  }
  // The second evaluation also writes residuals, those at the first estimates; they go to a
  // scratch buffer so the current ones survive.
  std::vector<double> scratch(static_cast<std::size_t>(num_residuals()));
  if (!inner_->Evaluate(at_first.data(), scratch.data(), jacobians)) return false;
  const int rows = num_residuals();
  for (std::size_t i = 0; i < blocks; ++i) {
    if (first_estimates_[i] == nullptr || jacobians[i] == nullptr) continue;
    const ceres::Manifold& manifold = *manifolds_[i];
    // Reads the ambient Jacobian at the first estimate, reduces it to that point's tangent space,
    // then re-expresses it for steps taken at the current value. The product is stored in its own
    // matrix before jacobians[i] is overwritten below.
    const Eigen::MatrixXd tangent = TangentJacobian(manifold, first_estimates_[i], jacobians[i], rows) *
                                    ChartJacobian(manifold, parameters[i], first_estimates_[i]);
    RowMajorMatrix minus_jacobian(manifold.TangentSize(), manifold.AmbientSize());
    if (!manifold.MinusJacobian(parameters[i], minus_jacobian.data())) return false;
    Eigen::Map<RowMajorMatrix>(jacobians[i], rows, manifold.AmbientSize()) = tangent * minus_jacobian;
  }
  return true;
}

// Differentiates Minus(Plus(x, step), x_bar) by the step at zero, one column per tangent
// direction, using central differences. On a flat manifold the result is the identity: ((x + h −
// x̄) − (x − h − x̄))/(2h) = 1. On a curved one it departs from the identity as x moves away from
// x_bar.
Eigen::MatrixXd ChartJacobian(const ceres::Manifold& manifold, const double* x, const double* x_bar) {
  const int tangent = manifold.TangentSize();
  const int ambient = manifold.AmbientSize();
  Eigen::MatrixXd chart(tangent, tangent);
  Eigen::VectorXd step = Eigen::VectorXd::Zero(tangent);
  std::vector<double> moved(static_cast<std::size_t>(ambient));
  Eigen::VectorXd forward(tangent);
  Eigen::VectorXd backward(tangent);
  for (int i = 0; i < tangent; ++i) {
    step[i] = kChartStep;
    manifold.Plus(x, step.data(), moved.data());
    manifold.Minus(moved.data(), x_bar, forward.data());
    step[i] = -kChartStep;
    manifold.Plus(x, step.data(), moved.data());
    manifold.Minus(moved.data(), x_bar, backward.data());
    // Reset so that the next column perturbs its own direction alone.
    step[i] = 0.0;
    chart.col(i) = (forward - backward) / (2.0 * kChartStep);
  }
  return chart;
}

// `ambient` holds a row-major Jacobian of `rows` by the ambient size, the layout Ceres uses. For a
// unit quaternion, rows×4 times the 4×3 PlusJacobian gives rows×3.
Eigen::MatrixXd TangentJacobian(const ceres::Manifold& manifold, const double* x, const double* ambient, int rows) {
  RowMajorMatrix plus_jacobian(manifold.AmbientSize(), manifold.TangentSize());
  manifold.PlusJacobian(x, plus_jacobian.data());
  return Eigen::Map<const RowMajorMatrix>(ambient, rows, manifold.AmbientSize()) * plus_jacobian;
}

}  // namespace planarkit::lab
