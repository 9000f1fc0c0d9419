// The trials' structure-exploiting solves on their workers' kept solvers (FastSolverCache): a solve of
// the pattern its solver solved last takes that set-up, and every trial gives the bits it gives on fresh
// solvers.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {
namespace {

PreparedScene Prepare(const ExperimentConfig& config) {
  Expected<PreparedScene> prepared = PrepareScene(config);
  if (!prepared) ADD_FAILURE() << prepared.error().Text();
  return std::move(prepared.value());
}

void ExpectSameNees(const std::optional<TrialNees>& a, const std::optional<TrialNees>& b) {
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->poses, b->poses);
  EXPECT_EQ(a->planes, b->planes);
  EXPECT_EQ(a->joint, b->joint);
  EXPECT_EQ(a->variance_factor, b->variance_factor);
}

// Every figure, cost, count, estimate and NEES of the two solves bit for bit; the times aside.
void ExpectSameSolve(const MethodTrial& a, const MethodTrial& b) {
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    EXPECT_EQ(a.after.*figure.member, b.after.*figure.member) << figure.key;
  }
  EXPECT_EQ(a.report.initial_cost, b.report.initial_cost);
  EXPECT_EQ(a.report.final_cost, b.report.final_cost);
  EXPECT_EQ(a.report.steps_taken, b.report.steps_taken);
  EXPECT_EQ(a.report.cost_per_iteration, b.report.cost_per_iteration);
  EXPECT_EQ(a.report.termination, b.report.termination);
  EXPECT_EQ(a.report.usable, b.report.usable);
  ASSERT_EQ(a.estimate.has_value(), b.estimate.has_value());
  if (a.estimate) {
    ASSERT_EQ(a.estimate->poses.size(), b.estimate->poses.size());
    for (std::size_t j = 0; j < a.estimate->poses.size(); ++j) {
      EXPECT_EQ(a.estimate->poses[j].rotation().coeffs(), b.estimate->poses[j].rotation().coeffs()) << j;
      EXPECT_EQ(a.estimate->poses[j].translation(), b.estimate->poses[j].translation()) << j;
    }
    EXPECT_EQ(a.estimate->planes, b.estimate->planes);
  }
  ExpectSameNees(a.nees, b.nees);
}

void ExpectSameTrial(const TrialResult& a, const TrialResult& b) {
  EXPECT_EQ(a.trial, b.trial);
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    EXPECT_EQ(a.before.*figure.member, b.before.*figure.member) << figure.key;
  }
  ASSERT_EQ(a.methods.size(), b.methods.size());
  for (const auto& [key, method] : a.methods) {
    SCOPED_TRACE(key);
    ExpectSameSolve(method, b.methods.at(key));
  }
}

// Each method of the trial solved alone, on solvers of its own: every solve on a fresh solver.
TrialResult FreshTrial(const PreparedScene& prepared, const std::vector<Method>& methods,
                       const ExperimentConfig& config, int trial) {
  TrialResult fresh;
  for (const Method& method : methods) {
    const TrialResult alone = RunTrial(prepared, {method}, config, trial);
    fresh.trial = alone.trial;
    fresh.before = alone.before;
    fresh.methods[method.key] = alone.methods.at(method.key);
  }
  return fresh;
}

// The pattern a method's solve has (schur_plane_solver.h): each observation's camera, plane and whether it
// is whitened, in order. The poses and planes, and which of them is fixed, are the scene's in every trial.
using Pattern = std::vector<std::tuple<int, int, bool>>;

Pattern PatternOf(const PlaneBAProblem& problem) {
  Pattern pattern;
  for (const PlaneMeasurement& m : problem.measurements) pattern.emplace_back(m.camera, m.plane, m.whitened);
  return pattern;
}

// What the rule says each solve of trials 0 … trials − 1, run in order on one worker, reuses: the set-up of
// the last solve on its solver, one solver per weighting, when that solve had its pattern.
std::vector<std::map<std::string, bool>> ExpectedReuse(const PreparedScene& prepared, const ExperimentConfig& config,
                                                        const std::vector<Method>& methods) {
  std::map<Weighting, Pattern> last;
  std::vector<std::map<std::string, bool>> reuse(static_cast<std::size_t>(config.trials));
  for (int t = 0; t < config.trials; ++t) {
    const TrialProblem drawn = MakeTrialProblem(prepared, config, t);
    for (const Method& method : methods) {
      const Pattern pattern = PatternOf(MethodProblem(prepared, drawn, method));
      const auto kept = last.find(method.weighting);
      reuse[static_cast<std::size_t>(t)][method.key] = kept != last.end() && kept->second == pattern;
      last[method.weighting] = pattern;
    }
  }
  return reuse;
}

struct ReuseCase {
  const char* name;
  ExperimentConfig config;
};

std::vector<ReuseCase> ReuseCases() {
  ExperimentConfig plane;
  plane.cameras = 20;
  plane.planes = 8;
  plane.seed = 5;
  plane.noise = {0.02, 0.01, 0.03, 0.01};  // planes, rotations, translations, measurements
  plane.trials = 4;
  plane.threads = 1;
  // Every form of the fast solver on the one pattern, with their covariances: the forms share the solver.
  ExperimentConfig forms = plane;
  forms.plane_params = {PlaneParametrisation::kClosestPoint, PlaneParametrisation::kHesse,
                        PlaneParametrisation::kQuaternion};
  forms.covariance = true;
  forms.loss.kind = RobustLoss::kHuber;
  // Solves on two threads: the covariances, on one, must not undo their set-up.
  ExperimentConfig threaded = forms;
  threaded.solve_threads = 2;
  // A depth camera's fitted planes, whitened and not: two patterns in turn, each on its own solver.
  ExperimentConfig depth;
  depth.cameras = 10;
  depth.seed = 2;
  depth.sensor.kind = SensorKind::kRgbd;
  depth.noise.rotation_rad = 0.01;
  depth.noise.translation_m = 0.02;
  depth.noise.plane_m = 0.02;
  depth.weightings = {Weighting::kFitted, Weighting::kIdentity};
  depth.covariance = true;
  depth.trials = 3;
  depth.threads = 1;
  return {{"plane", plane}, {"forms", forms}, {"threaded", threaded}, {"depth", depth}};
}

TEST(LabSolverReuse, TrialsAfterTheFirstReuseTheSetUpAndGiveTheFreshSolversBits) {
  for (const ReuseCase& c : ReuseCases()) {
    SCOPED_TRACE(c.name);
    const PreparedScene prepared = Prepare(c.config);
    const std::vector<Method> methods = MakeMethods(c.config);
    const std::vector<TrialResult> kept = RunTrials(prepared, methods, c.config);
    const std::vector<std::map<std::string, bool>> expected = ExpectedReuse(prepared, c.config, methods);
    ASSERT_EQ(kept.size(), expected.size());
    int reused = 0;
    for (std::size_t t = 0; t < kept.size(); ++t) {
      SCOPED_TRACE(t);
      for (const auto& [key, reuse] : expected[t]) {
        EXPECT_EQ(kept[t].methods.at(key).setup_reused, reuse) << key;
        reused += reuse ? 1 : 0;
      }
      const TrialResult fresh = FreshTrial(prepared, methods, c.config, static_cast<int>(t));
      for (const auto& [key, method] : fresh.methods) EXPECT_FALSE(method.setup_reused) << key;
      ExpectSameTrial(kept[t], fresh);
    }
    // The scenes keep their patterns from trial to trial, so most solves reuse one.
    EXPECT_GT(2 * reused, static_cast<int>(kept.size() * methods.size()));

    // Workers take trials as they come: which solves reuse then varies, the bits do not.
    ExperimentConfig workers = c.config;
    workers.threads = 3;
    const std::vector<TrialResult> shared = RunTrials(prepared, methods, workers);
    ASSERT_EQ(shared.size(), kept.size());
    for (std::size_t t = 0; t < kept.size(); ++t) ExpectSameTrial(shared[t], kept[t]);
  }
}

TEST(LabSolverReuse, ASweepsNextLevelReusesTheWorkersSolversOfTheLevelBefore) {
  ExperimentConfig config = ReuseCases().front().config;
  config.trials = 3;
  const PreparedScene prepared = Prepare(config);
  const std::vector<Method> methods = MakeMethods(config);
  std::vector<FastSolverCache> worker_solvers;
  RunTrials(prepared, methods, config, worker_solvers);
  EXPECT_EQ(worker_solvers.size(), 1u);
  ExperimentConfig level = config;
  level.noise.measurement_m = 0.03;  // the values change, the pattern stays
  const std::vector<TrialResult> next = RunTrials(prepared, methods, level, worker_solvers);
  ASSERT_EQ(next.size(), 3u);
  for (std::size_t t = 0; t < next.size(); ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(next[t].methods.at("cp").setup_reused);
    ExpectSameTrial(next[t], FreshTrial(prepared, methods, level, static_cast<int>(t)));
  }
}

}  // namespace
}  // namespace planarkit::lab
