/*
 * Keeps a bounded set of poses and landmarks, solves over them with Ceres and condenses what
 * leaves into a square-root prior. A frame adds variables, then the factors that read them, then
 * calls Solve, which writes the new estimates into the stored values, and Slide, which retires old
 * poses. Marginalising and the covariance share one path: FreeColumns lays out a dense system, and
 * Linearise and LinearisePrior add into it. Variable ids index a vector that never shrinks, so
 * they stay valid after a variable leaves; factor counts and prior membership decide which
 * landmarks remain active.
 */
#include "planarkit/lab/methods/sliding_window.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <utility>

namespace planarkit::lab {
namespace {

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

void SlidingWindow::ColumnMap::Add(int variable, int tangent_size) {
  // The offset is the size so far, so columns follow the order of the calls: adding variable 7
  // with 6 columns, then variable 3 with 3, gives offsets 0 and 6 and a size of 9. Sort reorders
  // only the lookup entries and leaves these offsets alone.
  entries_.push_back({variable, size_});
  size_ += tangent_size;
}

void SlidingWindow::ColumnMap::Sort() { std::sort(entries_.begin(), entries_.end()); }

int SlidingWindow::ColumnMap::Offset(int variable) const {
  // The binary search needs Sort to have run. Offsets are never negative, so the key {variable,
  // −1} sorts just before that variable's own entry and lower_bound lands on it.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<int, int>{variable, -1});
  return it != entries_.end() && it->first == variable ? it->second : -1;
}

SlidingWindow::SlidingWindow(const SlidingWindowOptions& options) : options_(options) {}

int SlidingWindow::AddVariable(const double* block, const ceres::Manifold* manifold, bool is_pose, bool fixed) {
  Variable variable;
  // The block is copied, so the caller's array may go away afterwards; the manifold is kept by
  // pointer.
  variable.value.assign(block, block + manifold->AmbientSize());
  variable.manifold = manifold;
  variable.is_pose = is_pose;
  variable.fixed = fixed;
  variables_.push_back(std::move(variable));
  return static_cast<int>(variables_.size()) - 1;
}

int SlidingWindow::AddPose(const double* block, const ceres::Manifold* manifold, bool fixed) {
  const int id = AddVariable(block, manifold, true, fixed);
  poses_.push_back(id);
  return id;
}

int SlidingWindow::AddLandmark(const double* block, const ceres::Manifold* manifold) {
  const int id = AddVariable(block, manifold, false, false);
  landmarks_.push_back(id);
  return id;
}

void SlidingWindow::Reactivate(int landmark) {
  Variable& variable = variables_[Index(landmark)];
  // Returning early for an active landmark keeps it from being listed twice in landmarks_.
  if (variable.active) return;
  variable.active = true;
  landmarks_.push_back(landmark);
}

void SlidingWindow::AddFactor(ceres::CostFunction* cost, std::vector<int> variables, bool robust) {
  // Slide lowers these counts over the same lists when the factor leaves; a landmark is released
  // only once its count is back to zero and no prior ties it.
  for (const int v : variables) ++variables_[Index(v)].factors;
  factors_.push_back({std::unique_ptr<ceres::CostFunction>(cost), std::move(variables), robust});
}

bool SlidingWindow::Held(int variable) const {
  if (variables_[Index(variable)].fixed) return true;
  // The front of the deque changes with each slide, so under kDrop the next oldest pose becomes
  // the held one as soon as its predecessor is popped.
  return options_.marginal == Marginalisation::kDrop && !poses_.empty() && variable == poses_.front();
}

std::vector<int> SlidingWindow::ActiveVariables() const {
  std::vector<int> active(poses_.begin(), poses_.end());
  active.insert(active.end(), landmarks_.begin(), landmarks_.end());
  std::sort(active.begin(), active.end());
  return active;
}

std::unique_ptr<ceres::CostFunction> SlidingWindow::FirstEstimateWrapper(const Factor& factor) const {
  if (options_.marginal != Marginalisation::kFirstEstimates) return nullptr;
  std::vector<const ceres::Manifold*> manifolds;
  std::vector<const double*> first_estimates;
  bool any = false;
  for (const int v : factor.variables) {
    const Variable& variable = variables_[Index(v)];
    manifolds.push_back(variable.manifold);
    // A null entry marks a variable that has not entered a prior yet. The others point into
    // variables_, and the wrapper also borrows the factor's cost, so it must be used and discarded
    // before either changes.
    first_estimates.push_back(variable.first_estimate.empty() ? nullptr : variable.first_estimate.data());
    any = any || !variable.first_estimate.empty();
  }
  if (!any) return nullptr;
  return std::make_unique<FirstEstimateCost>(factor.cost.get(), std::move(manifolds), std::move(first_estimates));
}

ceres::CostFunction* SlidingWindow::PriorCost() const { return CreateMarginalPriorCost(prior_blocks_, prior_); }

SolveSummary SlidingWindow::Solve() {
  ceres::Problem::Options problem_options;
  // Costs, loss and manifolds serve many frames while this problem lasts for one call, so it must
  // not delete them.
  problem_options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);
  for (const int v : ActiveVariables()) {
    Variable& variable = variables_[Index(v)];
    // Ceres takes its manifolds by non-const pointer but only calls their const members.
    problem.AddParameterBlock(variable.value.data(), static_cast<int>(variable.value.size()),
                              const_cast<ceres::Manifold*>(variable.manifold));
    if (Held(v)) problem.SetParameterBlockConstant(variable.value.data());
  }
  // Keeps the wrappers and the prior's cost alive through the solve, as the problem holds only raw
  // pointers to them.
  std::vector<std::unique_ptr<ceres::CostFunction>> owned;
  auto blocks_of = [this](const std::vector<int>& ids) {
    std::vector<double*> blocks;
    for (const int v : ids) blocks.push_back(variables_[Index(v)].value.data());
    return blocks;
  };
  ceres::LossFunction* loss = const_cast<ceres::LossFunction*>(options_.loss);
  for (const Factor& factor : factors_) {
    std::unique_ptr<ceres::CostFunction> wrapper = FirstEstimateWrapper(factor);
    ceres::CostFunction* cost = wrapper ? wrapper.get() : factor.cost.get();
    if (wrapper) owned.push_back(std::move(wrapper));
    problem.AddResidualBlock(cost, factor.robust ? loss : nullptr, blocks_of(factor.variables));
  }
  if (HasPrior()) {
    owned.emplace_back(PriorCost());
    // The prior takes no loss: the robust weights of the factors behind it were already applied
    // when they were linearised.
    problem.AddResidualBlock(owned.back().get(), nullptr, blocks_of(prior_variables_));
  }
  if (options_.solver.max_iterations > 0) return SolveCeresProblem(options_.solver, &problem);
  SolveSummary summary;  // linearising only: the cost where the window stands
  problem.Evaluate(ceres::Problem::EvaluateOptions(), &summary.initial_cost, nullptr, nullptr, nullptr);
  summary.final_cost = summary.initial_cost;
  summary.cost_per_iteration = {summary.initial_cost};
  summary.termination = "CONVERGENCE: no iteration asked";
  summary.usable = true;
  return summary;
}

// One factor's Gauss–Newton terms, added to (H, b) over the columns given: its Jacobians as the solve takes
// them (with fej, at the first estimates), its residual at the current estimates or, `at_first_estimates`,
// carried to the first estimates to first order, r − Σ J_i·Minus(x_i, x̄_i), for a prior linearised there.
void SlidingWindow::Linearise(const Factor& factor, const ColumnMap& columns, bool at_first_estimates,
                              Eigen::MatrixXd& H, Eigen::VectorXd& b) const {
  const std::unique_ptr<ceres::CostFunction> wrapper = FirstEstimateWrapper(factor);
  const ceres::CostFunction& cost = wrapper ? *wrapper : *factor.cost;
  const int rows = cost.num_residuals();
  const std::size_t blocks = factor.variables.size();
  std::vector<const double*> parameters;
  std::vector<RowMajorMatrix> ambient(blocks);
  std::vector<double*> jacobians(blocks, nullptr);
  for (std::size_t i = 0; i < blocks; ++i) {
    const Variable& variable = variables_[Index(factor.variables[i])];
    parameters.push_back(variable.value.data());
    // A variable without a column keeps a null Jacobian pointer, which tells Ceres to skip that
    // block. It still enters the residual at its present value, so the system is conditioned on
    // it.
    if (columns.Offset(factor.variables[i]) < 0) continue;
    ambient[i].resize(rows, variable.manifold->AmbientSize());
    jacobians[i] = ambient[i].data();
  }
  Eigen::VectorXd residual(rows);
  // A cost that cannot be evaluated adds nothing; H and b are still untouched here.
  if (!cost.Evaluate(parameters.data(), residual.data(), jacobians.data())) return;
  double weight = 1.0;
  if (factor.robust && options_.loss != nullptr) {
    double rho[3];
    options_.loss->Evaluate(residual.squaredNorm(), rho);
    // Scaling residual and Jacobian by √ρ′ scales H and b by ρ′. With a Huber loss of width 1 and
    // a squared norm of 4, ρ′ is 1/2, so the factor counts half. The norm is taken before the
    // residual is carried to the first estimates.
    weight = std::sqrt(std::max(rho[1], 0.0));
  }
  std::vector<Eigen::MatrixXd> tangent(blocks);
  for (std::size_t i = 0; i < blocks; ++i) {
    if (jacobians[i] == nullptr) continue;
    const Variable& variable = variables_[Index(factor.variables[i])];
    tangent[i] = TangentJacobian(*variable.manifold, parameters[i], jacobians[i], rows);
    if (at_first_estimates && !variable.first_estimate.empty() &&
        options_.marginal == Marginalisation::kFirstEstimates) {
      Eigen::VectorXd moved(variable.manifold->TangentSize());
      variable.manifold->Minus(parameters[i], variable.first_estimate.data(), moved.data());
      // Uses the tangent before its weight is applied, since the residual is still unweighted too.
      // For r = x − 5 with x = 3 and a first estimate of 2, r is −2, the move is 1, and the result
      // −3 is the residual at 2.
      residual -= tangent[i] * moved;
    }
    tangent[i] *= weight;
  }
  residual *= weight;
  for (std::size_t i = 0; i < blocks; ++i) {
    if (jacobians[i] == nullptr) continue;
    const int row = columns.Offset(factor.variables[i]);
    b.segment(row, tangent[i].cols()) += tangent[i].transpose() * residual;
    for (std::size_t j = 0; j < blocks; ++j) {
      if (jacobians[j] == nullptr) continue;
      const int column = columns.Offset(factor.variables[j]);
      H.block(row, column, tangent[i].cols(), tangent[j].cols()) += tangent[i].transpose() * tangent[j];
    }
  }
}

// The prior's terms: J = S block by block, r = S·Minus(x, x̄) + e at the current estimates. Carried to the
// linearisation point of the next prior (x̄ itself with fej, the current estimates with schur) this is e
// with fej and r with schur, which is what the caller gets: a fej prior keeps x̄ and sees r − S·Minus(x, x̄).
void SlidingWindow::LinearisePrior(const ColumnMap& columns, Eigen::MatrixXd& H, Eigen::VectorXd& b) const {
  const bool keeps_point = options_.marginal == Marginalisation::kFirstEstimates;
  Eigen::VectorXd residual = prior_.offset;
  std::vector<int> offsets;
  int column = 0;
  for (std::size_t i = 0; i < prior_variables_.size(); ++i) {
    const Variable& variable = variables_[Index(prior_variables_[i])];
    const int tangent = variable.manifold->TangentSize();
    if (!keeps_point) {
      Eigen::VectorXd delta(tangent);
      variable.manifold->Minus(variable.value.data(), prior_blocks_[i].linearisation_point.data(), delta.data());
      residual += prior_.sqrt_information.middleCols(column, tangent) * delta;
    }
    // The columns of sqrt_information follow prior_variables_, so this running offset advances for
    // every prior variable, including one that has no column in `columns`.
    offsets.push_back(column);
    column += tangent;
  }
  for (std::size_t i = 0; i < prior_variables_.size(); ++i) {
    const int row = columns.Offset(prior_variables_[i]);
    if (row < 0) continue;
    const int size_i = variables_[Index(prior_variables_[i])].manifold->TangentSize();
    const auto S_i = prior_.sqrt_information.middleCols(offsets[i], size_i);
    b.segment(row, size_i) += S_i.transpose() * residual;
    for (std::size_t j = 0; j < prior_variables_.size(); ++j) {
      const int col = columns.Offset(prior_variables_[j]);
      if (col < 0) continue;
      const int size_j = variables_[Index(prior_variables_[j])].manifold->TangentSize();
      H.block(row, col, size_i, size_j) += S_i.transpose() * prior_.sqrt_information.middleCols(offsets[j], size_j);
    }
  }
}

// Puts `first` in front whatever its id, because EliminateLeading removes leading columns. With
// pose 4 (6 columns) as `first` and landmarks 2 and 9 (3 each), the offsets are 0, 6 and 9. Held
// variables get none, and repeated ids in `variables` collapse to one entry.
SlidingWindow::ColumnMap SlidingWindow::FreeColumns(const std::vector<int>& variables, int first) const {
  ColumnMap columns;
  // `first` (when ≥ 0) takes the leading columns; the rest follow in id order.
  if (first >= 0 && !Held(first)) columns.Add(first, variables_[Index(first)].manifold->TangentSize());
  std::vector<int> rest;
  for (const int v : variables) {
    if (v != first && !Held(v)) rest.push_back(v);
  }
  std::sort(rest.begin(), rest.end());
  rest.erase(std::unique(rest.begin(), rest.end()), rest.end());
  for (const int v : rest) columns.Add(v, variables_[Index(v)].manifold->TangentSize());
  columns.Sort();
  return columns;
}

void SlidingWindow::MarginalisePose(int pose, const std::vector<const Factor*>& leaving) {
  std::vector<int> tied = prior_variables_;
  for (const Factor* factor : leaving) tied.insert(tied.end(), factor->variables.begin(), factor->variables.end());
  const ColumnMap columns = FreeColumns(tied, pose);
  const int n = columns.Size();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n);
  // Both linearisations must finish before the old prior is cleared below, since LinearisePrior
  // reads its variables, blocks and matrix.
  for (const Factor* factor : leaving) Linearise(*factor, columns, true, H, b);
  if (HasPrior()) LinearisePrior(columns, H, b);
  // A held pose never received columns, so nothing is eliminated and its factors pass on their
  // information given its fixed value.
  const int eliminated = Held(pose) ? 0 : variables_[Index(pose)].manifold->TangentSize();
  const ReducedSystem reduced = EliminateLeading(H, b, eliminated);

  for (const int v : prior_variables_) variables_[Index(v)].in_prior = false;
  prior_variables_.clear();
  prior_blocks_.clear();
  std::sort(tied.begin(), tied.end());
  tied.erase(std::unique(tied.begin(), tied.end()), tied.end());
  // Walking the ids in sorted order reproduces the column order FreeColumns gave the remaining
  // variables, so each prior block lines up with its part of the reduced system.
  for (const int v : tied) {
    if (v == pose || Held(v)) continue;
    Variable& variable = variables_[Index(v)];
    if (options_.marginal == Marginalisation::kFirstEstimates && variable.first_estimate.empty()) {
      // Set once and never overwritten. The factors above were linearised at this same value, so
      // the new prior and its recorded point agree.
      variable.first_estimate = variable.value;
    }
    variable.in_prior = true;
    prior_variables_.push_back(v);
    const bool at_first = options_.marginal == Marginalisation::kFirstEstimates;
    prior_blocks_.push_back({variable.manifold, at_first ? variable.first_estimate : variable.value});
  }
  prior_ = SquareRootOf(reduced.H, reduced.b);
  // No rows means no information was left, so the ties are undone; otherwise HasPrior would report
  // a prior and its landmarks would stay active.
  if (prior_.sqrt_information.rows() == 0) {
    for (const int v : prior_variables_) variables_[Index(v)].in_prior = false;
    prior_variables_.clear();
    prior_blocks_.clear();
  }
}

void SlidingWindow::Slide() {
  while (static_cast<int>(poses_.size()) > options_.window) {
    const int pose = poses_.front();
    // These pointers refer to elements of factors_, so marginalising and lowering the counts must
    // both come before the erase.
    std::vector<const Factor*> leaving;
    for (const Factor& factor : factors_) {
      if (std::find(factor.variables.begin(), factor.variables.end(), pose) != factor.variables.end()) {
        leaving.push_back(&factor);
      }
    }
    if (options_.marginal != Marginalisation::kDrop) MarginalisePose(pose, leaving);
    for (const Factor* factor : leaving) {
      for (const int v : factor->variables) --variables_[Index(v)].factors;
    }
    factors_.erase(std::remove_if(factors_.begin(), factors_.end(),
                                  [pose](const Factor& factor) {
                                    return std::find(factor.variables.begin(), factor.variables.end(), pose) !=
                                           factor.variables.end();
                                  }),
                   factors_.end());
    variables_[Index(pose)].active = false;
    poses_.pop_front();
    // Runs last because it depends on the lowered counts and on the new prior's in_prior flags.
    // The predicate also updates each landmark's active flag.
    landmarks_.erase(std::remove_if(landmarks_.begin(), landmarks_.end(),
                                    [this](int v) {
                                      Variable& variable = variables_[Index(v)];
                                      variable.active = variable.factors > 0 || variable.in_prior;
                                      return !variable.active;
                                    }),
                     landmarks_.end());
  }
}

std::optional<Eigen::MatrixXd> SlidingWindow::NewestPoseCovariance() const {
  const int newest = NewestPose();
  if (newest < 0 || Held(newest)) return std::nullopt;
  const ColumnMap columns = FreeColumns(ActiveVariables(), -1);
  const int n = columns.Size();
  Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n);
  for (const Factor& factor : factors_) Linearise(factor, columns, false, H, b);
  if (HasPrior()) LinearisePrior(columns, H, b);
  const Eigen::LLT<Eigen::MatrixXd> factor(H);
  if (factor.info() != Eigen::Success) return std::nullopt;
  const int offset = columns.Offset(newest);
  const int size = variables_[Index(newest)].manifold->TangentSize();
  // Solving against the pose's own unit columns yields just those columns of the inverse. With n =
  // 12 and a 6-wide pose at offset 6, the solution is 12×6 and its last six rows are the
  // covariance. This block of the inverse includes the uncertainty of the other free variables,
  // which inverting the pose's block of H would not.
  const Eigen::MatrixXd unit = Eigen::MatrixXd::Identity(n, n).middleCols(offset, size);
  const Eigen::MatrixXd solved = factor.solve(unit);
  if (!solved.allFinite()) return std::nullopt;
  return Eigen::MatrixXd(solved.middleRows(offset, size));
}

std::size_t SlidingWindow::StateBytes() const {
  std::size_t doubles = 0;
  std::size_t tangent = 0;
  for (const int v : ActiveVariables()) {
    doubles += variables_[Index(v)].value.size() + variables_[Index(v)].first_estimate.size();
    tangent += static_cast<std::size_t>(variables_[Index(v)].manifold->TangentSize());
  }
  for (const Factor& factor : factors_) {
    std::size_t parameters = 0;
    for (const int size : factor.cost->parameter_block_sizes()) parameters += static_cast<std::size_t>(size);
    // The residual and one Jacobian row per residual over every parameter.
    doubles += static_cast<std::size_t>(factor.cost->num_residuals()) * (1 + parameters);
  }
  doubles += static_cast<std::size_t>(prior_.sqrt_information.size() + prior_.offset.size());
  // The square matrix plus its right-hand side: 12 tangent dimensions take 12 · 13 = 156 doubles.
  doubles += tangent * (tangent + 1);
  return doubles * sizeof(double);
}

}  // namespace planarkit::lab
