// The Levenberg–Marquardt loop of the fast solver against scripted stand-ins for the evaluator and the
// linear system: the trust-region radius, step acceptance, the stopping tests in their order, and the
// count of consecutive invalid steps. Expected radii and counts are worked out by hand from Ceres' rules
// (levenberg_marquardt.h).
#include "planarkit/internal/levenberg_marquardt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using planarkit::SchurSolverOptions;
using planarkit::SchurSolveSummary;
using planarkit::SchurTermination;
using planarkit::internal::LevenbergMarquardt;
using planarkit::internal::TrustRegion;

// One scripted step: whether the linear system solves, the decrease it predicts, the step's norm and the
// decrease of the cost at the candidate from the iterate's.
struct ScriptedStep {
  // Says whether the elimination succeeds. A step with this set can still count as invalid when
  // its predicted decrease is not positive.
  bool valid = true;
  double model_decrease = 1.0;
  double step_norm = 1.0;
  // Taken off the iterate's cost to give the candidate's, so a negative value is a rise in cost
  // and NaN makes the candidate's cost NaN. The defaults describe a step of ratio 1.
  double actual_decrease = 1.0;
};

// Plays the script: each step consumed by the system is then read by the evaluator. The cost of the
// iterate moves to the candidate's when the loop accepts it. Every call checks that the loop hands the
// system the evaluator's linearization, and the evaluator the step the system last wrote.
class ScriptedProblem final : public planarkit::internal::LevenbergMarquardtEvaluator,
                              public planarkit::internal::LinearSystem {
 public:
  using Linearization = planarkit::internal::Linearization;
  using PosePlaneStep = planarkit::internal::PosePlaneStep;

  // The steps go into a deque because the script is consumed from the front while the loop runs.
  ScriptedProblem(double initial_cost, std::vector<ScriptedStep> steps)
      : cost_(initial_cost), steps_(steps.begin(), steps.end()) {}

  // Evaluator.
  double Linearize() override { return cost_; }
  Linearization linearization() const override { return Linearization{&blocks_, nullptr}; }
  double GradientMaxNorm() override { return gradient_max_norm; }
  double FormCandidate(const PosePlaneStep& step) override {
    EXPECT_EQ(&step, written_step_) << "the candidate is not formed from the system's step";
    EXPECT_EQ(step.planes.size(), 1);
    if (step.planes.size() == 1) {
      EXPECT_EQ(step.planes[0], static_cast<double>(radii.size())) << "the candidate is formed from a stale step";
    }
    return current_.step_norm;
  }
  double StateNorm() const override { return state_norm; }
  double CandidateCost() override { return cost_ - current_.actual_decrease; }
  void AcceptCandidate() override {
    cost_ -= current_.actual_decrease;
    ++accepted;
  }

  // Linear system.
  void ComputeJacobiScaling(const Linearization& at, bool enabled) override {
    ExpectOwnLinearization(at);
    scaling_enabled = enabled;
  }
  void ComputeDamping(const Linearization& at, double radius, double, double) override {
    ExpectOwnLinearization(at);
    radii.push_back(radius);
    EXPECT_FALSE(steps_.empty()) << "the loop asked for more steps than scripted";
    current_ = steps_.empty() ? ScriptedStep{} : steps_.front();
    if (!steps_.empty()) {
      steps_.pop_front();
    }
  }
  bool Eliminate(const Linearization& at) override {
    ExpectOwnLinearization(at);
    return current_.valid;
  }
  bool SolveReduced(PosePlaneStep& step) override {
    step.planes.setConstant(1, static_cast<double>(radii.size()));  // marks the step with its number
    return true;
  }
  double BackSubstitute(const Linearization& at, PosePlaneStep& step) override {
    ExpectOwnLinearization(at);
    written_step_ = &step;
    return current_.model_decrease;
  }

  double gradient_max_norm = 1.0;
  // With a norm of 1 the parameter test's bound tol·(|x| + tol) becomes tol·(1 + tol).
  double state_norm = 1.0;
  std::vector<double> radii;  // the radius of every step tried
  int accepted = 0;
  // Starts opposite to the value expected in the acceptance test, so a true there shows that the
  // loop passed the option on.
  bool scaling_enabled = false;

 private:
  void ExpectOwnLinearization(const Linearization& at) const {
    EXPECT_EQ(at.blocks, &blocks_) << "the system is not given the evaluator's linearization";
  }

  double cost_;
  std::deque<ScriptedStep> steps_;
  ScriptedStep current_;
  planarkit::internal::NormalBlocks blocks_;
  const PosePlaneStep* written_step_ = nullptr;
};

// With zero tolerances, steps of non-zero norm that change the cost do not trigger the convergence
// tests, so a case can switch on just the one it is about.
SchurSolverOptions NoTolerances(int iterations) {
  SchurSolverOptions options;
  options.max_iterations = iterations;
  options.function_tolerance = 0.0;
  options.gradient_tolerance = 0.0;
  options.parameter_tolerance = 0.0;
  return options;
}

SchurSolveSummary RunScript(const SchurSolverOptions& options, ScriptedProblem& problem) {
  SchurSolveSummary summary;
  // The same object is passed twice because it plays both the evaluator and the linear system,
  // which share the current step.
  LevenbergMarquardt(options).Run(problem, problem, LevenbergMarquardt::Clock::now(), summary);
  return summary;
}

// A step of relative decrease ρ: actual decrease ρ·predicted.
ScriptedStep StepWithRatio(double rho, double predicted = 1.0) {
  // Aggregate order: valid, predicted decrease, step norm, actual decrease. With the default
  // prediction of 1 the actual decrease is ρ itself.
  return ScriptedStep{true, predicted, 1.0, rho * predicted};
}

TEST(TrustRegionTest, RadiusFollowsTheStepQuality) {
  struct Case {
    double rho;
    double factor;  // new radius / old radius
  };
  // radius /= max(1/3, 1 − (2ρ − 1)³)
  for (const Case& c : {Case{1.0, 3.0}, Case{0.5, 1.0}, Case{0.25, 1.0 / 1.125}, Case{0.75, 1.0 / (1.0 - 0.125)},
                        Case{0.9, 1.0 / (1.0 - 0.8 * 0.8 * 0.8)}}) {
    // A fresh region for each case keeps the radii independent, and the cap of 1e16 is far above
    // the largest result, 30. For ρ = 0.25 the cube is (-0.5)³ = -0.125 and the divisor 1.125; for
    // ρ = 1 the divisor would be 0, so the floor of 1/3 gives the factor 3.
    TrustRegion region(10.0, 1e16);
    region.StepAccepted(c.rho);
    EXPECT_DOUBLE_EQ(region.radius(), 10.0 * c.factor) << "rho " << c.rho;
  }
}

// The divisor itself doubles with each rejection in a row: 64/2 = 32, 32/4 = 8, 8/8 = 1.
TEST(TrustRegionTest, RejectionsHalveThenQuarterUntilAStepIsTakenAndTheCapHolds) {
  TrustRegion region(64.0, 100.0);
  region.StepRejected();
  EXPECT_DOUBLE_EQ(region.radius(), 32.0);
  region.StepRejected();
  EXPECT_DOUBLE_EQ(region.radius(), 8.0);
  region.StepRejected();
  EXPECT_DOUBLE_EQ(region.radius(), 1.0);
  // At ρ = 0.5 the cube is zero and the divisor 1, so what changes is the rejection divisor.
  // Without its reset the next rejection would divide by 16 instead of 2.
  region.StepAccepted(0.5);  // radius kept, factor back to 2
  region.StepRejected();
  EXPECT_DOUBLE_EQ(region.radius(), 0.5);
  // From 0.5, tripling gives 1.5, 4.5, 13.5, 40.5 and then 121.5, which is cut to the cap of 100;
  // the remaining steps show that it stays there.
  for (int i = 0; i < 10; ++i) {
    region.StepAccepted(1.0);
  }
  EXPECT_DOUBLE_EQ(region.radius(), 100.0);
}

TEST(LevenbergMarquardtTest, AcceptsStepsAboveTheMinimumRelativeDecreaseOnly) {
  const double rho_taken = 0.9;
  const double rho_refused = 0.5e-3;  // below min_relative_decrease = 1e-3
  // The costs run 10 → 9.1, then a candidate at 9.0995 that is refused although it is lower, then
  // 9.1 → 8.1.
  ScriptedProblem problem(10.0, {StepWithRatio(rho_taken), StepWithRatio(rho_refused), StepWithRatio(1.0)});
  const SchurSolveSummary summary = RunScript(NoTolerances(3), problem);

  EXPECT_EQ(summary.termination, SchurTermination::kNoConvergence);
  // Three steps and the zeroth entry, which holds the starting point.
  EXPECT_EQ(summary.iterations, 4);
  EXPECT_EQ(summary.successful_steps, 2);
  EXPECT_EQ(summary.unsuccessful_steps, 1);
  EXPECT_EQ(problem.accepted, 2);
  EXPECT_TRUE(problem.scaling_enabled);
  EXPECT_DOUBLE_EQ(summary.initial_cost, 10.0);
  EXPECT_DOUBLE_EQ(summary.final_cost, 8.1);
  // The refused step repeats the iterate's cost, not the candidate's.
  const std::vector<double> costs{10.0, 9.1, 9.1, 8.1};
  EXPECT_THAT(summary.cost_per_iteration, testing::Pointwise(testing::DoubleEq(), costs));
  ASSERT_EQ(summary.iteration_log.size(), 4u);
  // Entry 0 is the start, so entry 2 is the second step: its system solved and its prediction was
  // positive, hence valid, but it was not taken.
  EXPECT_FALSE(summary.iteration_log[2].step_is_successful);
  EXPECT_TRUE(summary.iteration_log[2].step_is_valid);
  EXPECT_NEAR(summary.iteration_log[2].relative_decrease, rho_refused, 1e-12);

  // 1e4; after ρ = 0.9: /max(1/3, 1 − 0.8³); after the refusal: /2; after ρ = 1: ×3. (ρ is formed from
  // costs, so it carries their rounding.)
  const double r1 = 1e4;
  const double r2 = r1 / (1.0 - 0.8 * 0.8 * 0.8);
  const double r3 = r2 / 2.0;
  EXPECT_THAT(problem.radii, testing::Pointwise(testing::DoubleNear(1e-8), std::vector<double>{r1, r2, r3}));
  // The log holds the radius after the step's update. This last one is missing from problem.radii
  // because no further step was tried with it.
  EXPECT_NEAR(summary.iteration_log[3].trust_region_radius, 3.0 * r3, 1e-8);
}

struct StopCase {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  // Runs after the tolerances are zeroed and the problem is built, but before the solve, so it can
  // change either one.
  std::function<void(SchurSolverOptions&, ScriptedProblem&)> set_up;
  std::vector<ScriptedStep> steps;
  SchurTermination termination;
  std::string message;
  int iterations;  // log entries, the zeroth included
};

class LevenbergMarquardtStopTest : public testing::TestWithParam<StopCase> {};

TEST_P(LevenbergMarquardtStopTest, StopsWhereCeresStops) {
  const StopCase& c = GetParam();
  SchurSolverOptions options = NoTolerances(5);
  ScriptedProblem problem(10.0, c.steps);
  // Must come before RunScript, which hands the options to the loop's constructor.
  c.set_up(options, problem);
  const SchurSolveSummary summary = RunScript(options, problem);
  EXPECT_EQ(summary.termination, c.termination);
  EXPECT_THAT(summary.message, testing::HasSubstr(c.message));
  EXPECT_EQ(summary.iterations, c.iterations);
  // The counter and the log have to agree, also where the stopping iteration is left out of both.
  EXPECT_EQ(static_cast<int>(summary.iteration_log.size()), c.iterations);
}

const ScriptedStep kGoodStep{true, 1.0, 1.0, 1.0};

// The parameter bound is 1e-2·1.01 = 1.01e-2, so a norm of exactly that stops and 1.02e-2 does
// not. The function bound is 0.1, and a change of 0.05 meets it in either direction. In the radius
// case both steps raise the cost by 1 and are refused, giving the zeroth entry plus two. A NaN
// candidate cost is refused like a rise and the run goes on to its limit: one refused and four
// taken steps plus the zeroth make 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, LevenbergMarquardtStopTest,
    testing::Values(StopCase{"gradient_at_start",
                             [](SchurSolverOptions& o, ScriptedProblem& p) {
                               o.gradient_tolerance = 1e-3;
                               // Equality already stops, before any step, so the script can be
                               // empty and only the zeroth entry is logged.
                               p.gradient_max_norm = 1e-3;  // ≤ tolerance
                             },
                             {},
                             SchurTermination::kConvergence,
                             "Gradient tolerance",
                             1},
                    StopCase{"gradient_after_a_step",
                             [](SchurSolverOptions& o, ScriptedProblem& p) {
                               o.gradient_tolerance = 1e-3;
                               // The norm stays at twice the tolerance throughout, so all five
                               // steps are taken and the iteration limit ends the run.
                               p.gradient_max_norm = 2e-3;
                             },
                             {kGoodStep, kGoodStep, kGoodStep, kGoodStep, kGoodStep},
                             SchurTermination::kNoConvergence,
                             "Maximum number of iterations",
                             6},
                    // |step| ≤ tol·(|x| + tol) = 1e-2·(1 + 1e-2): the iteration is not recorded.
                    StopCase{"parameter",
                             [](SchurSolverOptions& o, ScriptedProblem&) { o.parameter_tolerance = 1e-2; },
                             {kGoodStep, ScriptedStep{true, 1.0, 1.01e-2, 1.0}},
                             SchurTermination::kConvergence,
                             "Parameter tolerance",
                             2},
                    StopCase{"parameter_just_above",
                             [](SchurSolverOptions& o, ScriptedProblem&) { o.parameter_tolerance = 1e-2; },
                             {ScriptedStep{true, 1.0, 1.02e-2, 1.0}, kGoodStep, kGoodStep, kGoodStep, kGoodStep},
                             SchurTermination::kNoConvergence,
                             "Maximum number of iterations",
                             6},
                    // |Δcost| ≤ tol·cost = 1e-2·10: the iteration is not recorded.
                    StopCase{"function",
                             [](SchurSolverOptions& o, ScriptedProblem&) { o.function_tolerance = 1e-2; },
                             {ScriptedStep{true, 1.0, 1.0, 0.05}},
                             SchurTermination::kConvergence,
                             "Function tolerance",
                             1},
                    StopCase{"function_counts_increases_too",
                             [](SchurSolverOptions& o, ScriptedProblem&) { o.function_tolerance = 1e-2; },
                             {ScriptedStep{true, 1.0, 1.0, -0.05}},
                             SchurTermination::kConvergence,
                             "Function tolerance",
                             1},
                    StopCase{"max_iterations",
                             [](SchurSolverOptions&, ScriptedProblem&) {},
                             {kGoodStep, kGoodStep, kGoodStep, kGoodStep, kGoodStep},
                             SchurTermination::kNoConvergence,
                             "Maximum number of iterations",
                             6},
                    // 1e4 → 5e3 → 1.25e3 after two refused steps: below a minimum of 2e3 before the third.
                    StopCase{"min_radius",
                             [](SchurSolverOptions& o, ScriptedProblem&) { o.min_trust_region_radius = 2e3; },
                             {ScriptedStep{true, 1.0, 1.0, -1.0}, ScriptedStep{true, 1.0, 1.0, -1.0}},
                             SchurTermination::kConvergence,
                             "Minimum trust region radius",
                             3},
                    StopCase{"failed_candidate_is_refused",
                             [](SchurSolverOptions&, ScriptedProblem&) {},
                             {ScriptedStep{true, 1.0, 1.0, std::numeric_limits<double>::quiet_NaN()}, kGoodStep,
                              kGoodStep, kGoodStep, kGoodStep},
                             SchurTermination::kNoConvergence,
                             "Maximum number of iterations",
                             6}),
    [](const testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST(LevenbergMarquardtTest, FailsAfterTooManyConsecutiveInvalidSteps) {
  const ScriptedStep invalid{false, 0.0, 0.0, 0.0};
  // The elimination succeeds and the cost would fall by 1, so the zero prediction alone
  // disqualifies this step. Placed between two failed eliminations, it shows that both kinds share
  // one count.
  const ScriptedStep no_decrease{true, 0.0, 1.0, 1.0};  // a predicted decrease ≤ 0 makes a step invalid
  SchurSolverOptions options = NoTolerances(20);
  // Two in a row are tolerated and the third ends the run, well before the limit of 20 iterations.
  options.max_consecutive_invalid_steps = 2;
  ScriptedProblem problem(10.0, {invalid, no_decrease, invalid});
  const SchurSolveSummary summary = RunScript(options, problem);

  EXPECT_EQ(summary.termination, SchurTermination::kFailure);
  EXPECT_THAT(summary.message, testing::HasSubstr("consecutive invalid steps"));
  // The starting cost was finite and no step was taken, so the state is still the valid starting
  // one despite the failure.
  EXPECT_TRUE(summary.usable);
  EXPECT_EQ(summary.iterations, 4);
  EXPECT_EQ(summary.unsuccessful_steps, 3);
  EXPECT_EQ(summary.successful_steps, 0);
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE(summary.iteration_log[static_cast<std::size_t>(i)].step_is_valid) << i;
    EXPECT_FALSE(summary.iteration_log[static_cast<std::size_t>(i)].step_is_successful) << i;
  }
  // Invalid steps shrink the region as refused ones do; the last is logged at the radius it was tried at.
  EXPECT_THAT(problem.radii, testing::Pointwise(testing::DoubleEq(), std::vector<double>{1e4, 5e3, 1.25e3}));
  // Another shrink would have divided by 8 and logged 156.25.
  EXPECT_DOUBLE_EQ(summary.iteration_log[3].trust_region_radius, 1.25e3);
  EXPECT_DOUBLE_EQ(summary.final_cost, 10.0);
}

// The count goes 1, 2, back to 0 at the refused step, then 1, 2, and the good step ends the
// script. Without the reset the fourth step would bring it to 3, above the limit of 2, and the run
// would fail.
TEST(LevenbergMarquardtTest, AValidStepResetsTheInvalidStepCount) {
  const ScriptedStep invalid{false, 0.0, 0.0, 0.0};
  SchurSolverOptions options = NoTolerances(6);  // six steps: the script below
  options.max_consecutive_invalid_steps = 2;
  // A refused (but valid) step resets the count as a taken one does.
  ScriptedProblem problem(10.0, {invalid, invalid, ScriptedStep{true, 1.0, 1.0, -1.0}, invalid, invalid, kGoodStep});
  const SchurSolveSummary summary = RunScript(options, problem);
  EXPECT_EQ(summary.termination, SchurTermination::kNoConvergence);
  EXPECT_EQ(summary.iterations, 7);
  // Four invalid steps and the refused one: both kinds count as unsuccessful.
  EXPECT_EQ(summary.unsuccessful_steps, 5);
  EXPECT_EQ(summary.successful_steps, 1);
}

// The check precedes the first log entry and the first damping, so both lists stay empty. Unlike
// the failure through invalid steps, this one leaves no usable result.
TEST(LevenbergMarquardtTest, AnInitialCostThatIsNotFiniteIsAFailure) {
  ScriptedProblem problem(std::numeric_limits<double>::infinity(), {});
  const SchurSolveSummary summary = RunScript(NoTolerances(5), problem);
  EXPECT_EQ(summary.termination, SchurTermination::kFailure);
  EXPECT_FALSE(summary.usable);
  EXPECT_TRUE(summary.iteration_log.empty());
  EXPECT_TRUE(problem.radii.empty());
}

TEST(LevenbergMarquardtTest, PassesTheJacobiScalingOptionOn) {
  // With no iterations allowed and an empty script, the option has to reach the linear system
  // during the setup, before any step.
  SchurSolverOptions options = NoTolerances(0);
  options.jacobi_scaling = false;
  ScriptedProblem problem(1.0, {});
  // Set against the expected value, since the field's default of false would pass even if the loop
  // made no call.
  problem.scaling_enabled = true;
  RunScript(options, problem);
  EXPECT_FALSE(problem.scaling_enabled);
}

}  // namespace
