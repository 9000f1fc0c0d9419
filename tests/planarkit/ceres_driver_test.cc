// The library's one way of driving Ceres: option checks, the conversions each way, and a graph solve
// refused for bad options.
#include "planarkit/ceres_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/plane_bundle_adjustment.h"

namespace {

using planarkit::SolverOptions;
using planarkit::SolveSummary;

// NaN compares false with every number, so a check written as "value < 0" would let it through.
// Its rows in the table hold the tolerance checks to refusing whatever is not at least 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Options that no solve can run with, and the field each names.
struct BadOptions {
  const char* name;
  SolverOptions options;
  // The refusal message has to begin with this text, both from IsValid and after "FAILURE: " in a
  // graph's summary.
  const char* field;
};

// Shared by the direct IsValid test and the graph test, so a row added here is checked in both.
// Each row must break one field only: with two bad fields, the one named would depend on the order
// of the checks.
std::vector<BadOptions> BadOptionsTable() {
  // Starts each row from default options, which the next test shows to be valid, and applies one
  // change, so the changed field alone can cause the refusal.
  const auto with = [](auto change) {
    SolverOptions options;
    change(options);
    return options;
  };
  return {
      {"no iterations", with([](SolverOptions& o) { o.max_iterations = 0; }), "max_iterations"},
      {"negative iterations", with([](SolverOptions& o) { o.max_iterations = -3; }), "max_iterations"},
      {"no threads", with([](SolverOptions& o) { o.num_threads = 0; }), "num_threads"},
      {"negative threads", with([](SolverOptions& o) { o.num_threads = -2; }), "num_threads"},
      {"negative function tolerance", with([](SolverOptions& o) { o.function_tolerance = -1e-6; }),
       "function_tolerance"},
      {"NaN function tolerance", with([](SolverOptions& o) { o.function_tolerance = kNaN; }), "function_tolerance"},
      {"NaN gradient tolerance", with([](SolverOptions& o) { o.gradient_tolerance = kNaN; }), "gradient_tolerance"},
      {"negative gradient tolerance", with([](SolverOptions& o) { o.gradient_tolerance = -kInfinity; }),
       "gradient_tolerance"},
      {"negative parameter tolerance", with([](SolverOptions& o) { o.parameter_tolerance = -1.0; }),
       "parameter_tolerance"},
      {"NaN parameter tolerance", with([](SolverOptions& o) { o.parameter_tolerance = kNaN; }), "parameter_tolerance"},
  };
}

TEST(SolverOptionsTest, DefaultsAndTheEdgesOfTheValidRangeAreAccepted) {
  // A sentinel rather than an empty string, so that a success which cleared or wrote the message
  // would show.
  std::string error = "untouched";
  EXPECT_TRUE(SolverOptions().IsValid(&error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(SolverOptions().IsValid(nullptr));

  SolverOptions edges;
  edges.max_iterations = 1;
  edges.num_threads = 1;
  edges.function_tolerance = 0.0;  // run every iteration
  edges.gradient_tolerance = 0.0;
  // Infinity is accepted while NaN and negative infinity are refused: the tolerances have a lower
  // bound of 0 and no upper one.
  edges.parameter_tolerance = kInfinity;  // stop at once
  EXPECT_TRUE(edges.IsValid(&error));
}

TEST(SolverOptionsTest, EachBadOptionIsRejectedByName) {
  for (const BadOptions& c : BadOptionsTable()) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a message left by an earlier row cannot satisfy a later
    // one.
    std::string error;
    EXPECT_FALSE(c.options.IsValid(&error));
    EXPECT_THAT(error, testing::StartsWith(c.field));
    EXPECT_FALSE(c.options.IsValid(nullptr));
  }
}

TEST(SolverOptionsTest, TheMessageGivesTheValue) {
  SolverOptions options;
  // Small enough that fixed six-decimal formatting would print it as -0.000000; the expected text
  // needs the exponent form.
  options.gradient_tolerance = -1e-12;
  std::string error;
  EXPECT_FALSE(options.IsValid(&error));
  EXPECT_EQ(error, "gradient_tolerance is -1e-12, must be a number no less than 0");
  // Back to defaults first, or the bad gradient tolerance would still be set and could be the
  // field reported.
  options = SolverOptions();
  options.max_iterations = 0;
  EXPECT_FALSE(options.IsValid(&error));
  EXPECT_EQ(error, "max_iterations is 0, must be at least 1");
}

TEST(CeresDriverTest, OptionsBecomeLevenbergMarquardtWithTheirSettings) {
  SolverOptions options;
  // The three tolerances differ from one another, as do the two counts, so a conversion that
  // swapped two fields would fail below.
  options.max_iterations = 7;
  options.linear_solver = ceres::SPARSE_SCHUR;
  options.function_tolerance = 1e-3;
  options.gradient_tolerance = 2e-4;
  options.parameter_tolerance = 5e-5;
  options.num_threads = 3;
  const ceres::Solver::Options quiet = planarkit::ToCeresSolverOptions(options);
  EXPECT_EQ(quiet.minimizer_type, ceres::TRUST_REGION);
  EXPECT_EQ(quiet.trust_region_strategy_type, ceres::LEVENBERG_MARQUARDT);
  EXPECT_EQ(quiet.linear_solver_type, ceres::SPARSE_SCHUR);
  EXPECT_EQ(quiet.max_num_iterations, 7);
  EXPECT_EQ(quiet.function_tolerance, 1e-3);
  EXPECT_EQ(quiet.gradient_tolerance, 2e-4);
  EXPECT_EQ(quiet.parameter_tolerance, 5e-5);
  EXPECT_EQ(quiet.num_threads, 3);
  EXPECT_FALSE(quiet.minimizer_progress_to_stdout);
  // Ceres logs each minimizer iteration by default, so quiet has to be set explicitly, separately
  // from the progress printed to stdout.
  EXPECT_EQ(quiet.logging_type, ceres::SILENT);

  options.verbose = true;
  const ceres::Solver::Options verbose = planarkit::ToCeresSolverOptions(options);
  EXPECT_TRUE(verbose.minimizer_progress_to_stdout);
  EXPECT_EQ(verbose.logging_type, ceres::PER_MINIMIZER_ITERATION);

  const ceres::Problem::Options problem = planarkit::CeresProblemOptions();
  // The problem deletes its cost functions but not its manifolds or losses. Whoever creates those
  // two must keep them alive as long as the problem, and one object may then serve several blocks.
  EXPECT_EQ(problem.cost_function_ownership, ceres::TAKE_OWNERSHIP);
  EXPECT_EQ(problem.manifold_ownership, ceres::DO_NOT_TAKE_OWNERSHIP);
  EXPECT_EQ(problem.loss_function_ownership, ceres::DO_NOT_TAKE_OWNERSHIP);
}

// Builds by hand what a solve would report, one iteration entry per cost, with entry 0 standing
// for the starting point. No costs at all stands for a solve that ended before evaluating it.
ceres::Solver::Summary CeresSummaryWithCosts(const std::vector<double>& costs, ceres::TerminationType type) {
  ceres::Solver::Summary summary;
  for (std::size_t i = 0; i < costs.size(); ++i) {
    ceres::IterationSummary iteration;
    iteration.iteration = static_cast<int>(i);
    iteration.cost = costs[i];
    summary.iterations.push_back(iteration);
  }
  // front() and back() are undefined on an empty vector, hence the 0.0 for both costs.
  summary.initial_cost = costs.empty() ? 0.0 : costs.front();
  summary.final_cost = costs.empty() ? 0.0 : costs.back();
  summary.termination_type = type;
  summary.message = "a message";
  summary.total_time_in_seconds = 0.25;
  return summary;
}

TEST(CeresDriverTest, TheSummaryCountsTheStepsAfterTheZerothIteration) {
  const SolveSummary ran =
      planarkit::FromCeresSummary(CeresSummaryWithCosts({8.0, 4.0, 2.0, 1.5}, ceres::NO_CONVERGENCE));
  // Four costs, the first of them at the start, make 4 - 1 = 3 steps. Running out of iterations
  // still counts as usable.
  EXPECT_EQ(ran.steps_taken, 3);
  EXPECT_EQ(ran.cost_per_iteration, std::vector<double>({8.0, 4.0, 2.0, 1.5}));
  EXPECT_EQ(ran.initial_cost, 8.0);
  EXPECT_EQ(ran.final_cost, 1.5);
  EXPECT_EQ(ran.termination, "NO_CONVERGENCE: a message");
  EXPECT_TRUE(ran.usable);
  EXPECT_EQ(ran.solve_seconds, 0.25);

  // Converged at the initial point: no step taken.
  const SolveSummary at_once = planarkit::FromCeresSummary(CeresSummaryWithCosts({0.0}, ceres::CONVERGENCE));
  EXPECT_EQ(at_once.steps_taken, 0);
  EXPECT_EQ(at_once.cost_per_iteration.size(), 1u);
  EXPECT_TRUE(at_once.usable);

  // Failed before the zeroth iteration finished.
  const SolveSummary failed = planarkit::FromCeresSummary(CeresSummaryWithCosts({}, ceres::FAILURE));
  // With no entries, size minus one would give -1 or wrap around; the count has to stay at 0.
  EXPECT_EQ(failed.steps_taken, 0);
  EXPECT_TRUE(failed.cost_per_iteration.empty());
  EXPECT_EQ(failed.termination, "FAILURE: a message");
  EXPECT_FALSE(failed.usable);
}

// Two cameras, the first fixed, watching two planes; the free camera starts off the truth.
void BuildSmallGraph(planarkit::PlaneBAGraph& graph) {
  const Eigen::Vector3d planes_w[] = {{0.0, 0.0, 3.0}, {2.0, 0.0, 0.5}};
  for (int id = 0; id < 2; ++id) {
    auto pose = std::make_unique<planarkit::VertexSE3Pose>();
    pose->setId(id);
    pose->setFixed(id == 0);
    // With id 0 each offset vanishes and the fixed camera sits exactly at the identity. Camera 1
    // starts slightly turned and moved by (0.1, 0, -0.05).
    pose->setEstimate(planarkit::SE3Pose(Eigen::Quaterniond(1.0, 0.02 * id, -0.01 * id, 0.03 * id),
                                         Eigen::Vector3d(0.1 * id, 0.0, -0.05 * id)));
    // The ASSERT macros return without a value, so this helper must be void and hands the graph
    // back through its reference.
    ASSERT_TRUE(graph.addVertex(std::move(pose)));
  }
  for (int k = 0; k < 2; ++k) {
    auto plane = std::make_unique<planarkit::VertexSBAPlaneomg>();
    // Planes take ids 2 and 3, after the cameras' 0 and 1; Blocks relies on this numbering.
    plane->setId(2 + k);
    plane->setEstimate(planes_w[k]);
    ASSERT_TRUE(graph.addVertex(std::move(plane)));
    for (int pose_id = 0; pose_id < 2; ++pose_id) {
      auto edge = std::make_unique<planarkit::EdgeSE3ProjectPlane>();
      edge->setVertices(2 + k, pose_id);
      // At the identity a plane's camera-frame vector equals its world vector, so at the start
      // only camera 1's edges have an error. Both planes contain the y direction, so they cannot
      // fix the camera's position along y, and a check on the solved pose could not count on it.
      edge->setMeasurement(planes_w[k]);  // both cameras at the origin in truth
      ASSERT_TRUE(graph.addEdge(std::move(edge)));
    }
  }
}

// Copies 2·7 pose values and 2·3 plane values, 20 in all, so a snapshot taken before a solve does
// not change with the graph.
std::vector<double> Blocks(const planarkit::PlaneBAGraph& graph) {
  std::vector<double> values;
  for (int id = 0; id < 2; ++id) {
    values.insert(values.end(), graph.poseVertex(id)->data(), graph.poseVertex(id)->data() + 7);
  }
  for (int id = 2; id < 4; ++id) {
    values.insert(values.end(), graph.planeVertex(id)->data(), graph.planeVertex(id)->data() + 3);
  }
  return values;
}

TEST(CeresDriverTest, AGraphRefusesBadOptionsAndRunsNothing) {
  for (const BadOptions& c : BadOptionsTable()) {
    SCOPED_TRACE(c.name);
    planarkit::PlaneBAGraph graph;
    BuildSmallGraph(graph);
    graph.setVerbose(true);  // even so, nothing is printed: no solve starts
    const std::vector<double> before = Blocks(graph);
    // Capture has to begin before optimize and end right after it, so that the text compared is
    // the solve's own output.
    testing::internal::CaptureStdout();
    const SolveSummary summary = graph.optimize(c.options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(summary.usable);
    EXPECT_THAT(summary.termination, testing::StartsWith(std::string("FAILURE: ") + c.field));
    EXPECT_EQ(summary.steps_taken, 0);
    EXPECT_TRUE(summary.cost_per_iteration.empty());
    // Exact equality: a refused solve may not even renormalize a quaternion or write back a
    // rounded value.
    EXPECT_EQ(Blocks(graph), before);
  }

  // The same graph with good options moves and solves.
  planarkit::PlaneBAGraph graph;
  BuildSmallGraph(graph);
  const std::vector<double> before = Blocks(graph);
  const SolveSummary summary = graph.optimize(SolverOptions());
  EXPECT_TRUE(summary.usable) << summary.termination;
  EXPECT_GT(summary.steps_taken, 0);
  // One cost for the starting point plus one for each step, the same count as in the summary test:
  // 3 steps, 4 costs.
  EXPECT_EQ(summary.cost_per_iteration.size(), static_cast<std::size_t>(summary.steps_taken) + 1);
  EXPECT_LT(summary.final_cost, summary.initial_cost);
  EXPECT_NE(Blocks(graph), before);
}

}  // namespace
