// An online least-squares back-end over any Ceres costs: variables arrive with their frames, each frame's
// active problem is solved for a few Levenberg–Marquardt steps from the previous estimates, and the oldest
// pose leaves once more than `window` poses are active, its information dropped or marginalised into a
// prior (marginal_prior.h).
//
// The active problem: the last `window` poses (one more between a frame's arrival and its slide), every
// other variable a factor of theirs or the prior ties, every factor between active variables, and the
// prior. What holds the gauge:
//   drop    the oldest active pose, held at its current estimate (the gauge moves with the window), and
//           any variable added fixed;
//   schur   only the variables added fixed (the first pose): once it leaves, its information on the
//   fej     variables it saw stays in the prior, which holds the gauge from then on.
// Marginalising pose m takes every active factor of m and the previous prior, linearises them (robust
// factors weighted by √ρ′ of their squared norm) in the tangents of the variables at their linearisation
// points, and eliminates m (EliminateLeading): the Schur complement is the new prior, over every variable
// those factors tie except m and the fixed ones. With schur each variable of the prior is linearised at
// its current estimate; with fej at its first estimate (the one it had when it first entered a prior),
// and every factor touching such a variable is given its Jacobians there (FirstEstimateCost), so that the
// prior and the factors share one linearisation point and the problem's unobservable directions stay
// unobservable. On measurements linear in Euclidean variables both are exact: the active problem's
// minimiser is the batch one's restricted to the active variables.
//
// Cost per frame: bounded by the active problem's size (its factors, and a dense system over its free
// variables' tangents for the marginalisation and the covariance), not by the frames so far; the prior
// keeps every variable it has ever tied (the planes seen so far) until the window ends.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "planarkit/ceres_driver.h"
#include "planarkit/lab/methods/marginal_prior.h"

namespace planarkit::lab {

enum class Marginalisation { kDrop, kSchur, kFirstEstimates };

struct SlidingWindowOptions {
  int window = 10;  // active poses kept after each slide, ≥ 2
  // Each frame's solve: Levenberg–Marquardt with these settings (max_iterations steps; 0 only linearises,
  // for a window run at a known point).
  SolverOptions solver;
  Marginalisation marginal = Marginalisation::kSchur;
  const ceres::LossFunction* loss = nullptr;  // of the factors added robust; borrowed
};

class SlidingWindow {
 public:
  explicit SlidingWindow(const SlidingWindowOptions& options);

  // A variable from its ambient block, with its update rule (borrowed; it must outlive the window). A pose
  // becomes the newest pose; poses must arrive in frame order.
  int AddPose(const double* block, const ceres::Manifold* manifold, bool fixed);
  int AddLandmark(const double* block, const ceres::Manifold* manifold);
  // A landmark that left the window (no active factor and no prior tied it) made active again, at its
  // last estimate, before a factor of a new frame reads it.
  void Reactivate(int landmark);
  // A factor over active variables (the window owns the cost); robust factors take options.loss.
  void AddFactor(ceres::CostFunction* cost, std::vector<int> variables, bool robust);

  // The active problem solved from the current estimates.
  SolveSummary Solve();
  // While more than `window` poses are active, the oldest leaves (dropped or marginalised).
  void Slide();

  const std::vector<double>& Value(int variable) const { return variables_[Index(variable)].value; }
  bool Active(int variable) const { return variables_[Index(variable)].active; }
  int NewestPose() const { return poses_.empty() ? -1 : poses_.back(); }
  bool HasPrior() const { return !prior_variables_.empty(); }

  // The newest pose's covariance in the tangent of its update: its block of the inverse of the active
  // problem's Gauss–Newton matrix (the prior's included) at the current estimates, over the free
  // variables; none when the newest pose is held or the matrix is singular.
  std::optional<Eigen::MatrixXd> NewestPoseCovariance() const;

  // What the window holds now: its active blocks, its factors' blocks and residuals, the prior's matrix and
  // the dense system over the free tangents that the marginalisation and the covariance form (bytes).
  std::size_t StateBytes() const;

 private:
  struct Variable {
    std::vector<double> value;
    const ceres::Manifold* manifold = nullptr;
    bool is_pose = false;
    bool fixed = false;
    bool active = true;
    int factors = 0;                    // active factors that read it
    bool in_prior = false;
    std::vector<double> first_estimate;  // fej: its value when it first entered a prior; empty otherwise
  };
  struct Factor {
    std::unique_ptr<ceres::CostFunction> cost;
    std::vector<int> variables;
    bool robust = false;
  };
  // The tangent offset of each free variable of a dense system, sorted by variable id.
  class ColumnMap {
   public:
    void Add(int variable, int tangent_size);
    void Sort();
    int Offset(int variable) const;  // −1 for a variable without a column
    int Size() const { return size_; }

   private:
    std::vector<std::pair<int, int>> entries_;
    int size_ = 0;
  };

  static std::size_t Index(int variable) { return static_cast<std::size_t>(variable); }
  int AddVariable(const double* block, const ceres::Manifold* manifold, bool is_pose, bool fixed);
  bool Held(int variable) const;
  std::vector<int> ActiveVariables() const;
  // The factor's cost as a solve uses it: with fej, its Jacobians at the first estimates it reads.
  std::unique_ptr<ceres::CostFunction> FirstEstimateWrapper(const Factor& factor) const;
  ceres::CostFunction* PriorCost() const;
  // The free active variables' columns (the held ones have none), in id order.
  ColumnMap FreeColumns(const std::vector<int>& variables, int first) const;
  void Linearise(const Factor& factor, const ColumnMap& columns, bool at_first_estimates, Eigen::MatrixXd& H,
                 Eigen::VectorXd& b) const;
  void LinearisePrior(const ColumnMap& columns, Eigen::MatrixXd& H, Eigen::VectorXd& b) const;
  void MarginalisePose(int pose, const std::vector<const Factor*>& leaving);

  SlidingWindowOptions options_;
  std::vector<Variable> variables_;
  std::deque<int> poses_;       // active, oldest first
  std::vector<int> landmarks_;  // active
  std::vector<Factor> factors_;  // active
  std::vector<int> prior_variables_;
  std::vector<PriorBlock> prior_blocks_;
  SquareRootPrior prior_;
};

}  // namespace planarkit::lab
