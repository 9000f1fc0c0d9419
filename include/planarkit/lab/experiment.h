// A planelab experiment: the configuration, the scene it builds, and Monte Carlo trials run in parallel.
//
// A trial draws its initial guess and its measurements from NoiseSource(seed, trial) and solves them with
// every method of the run, each on one thread; its results depend on (configuration, trial) alone, so they
// are bit-identical whatever the thread count or the order the trials run in.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/lab/expected.h"
#include "planarkit/lab/metrics.h"
#include "planarkit/lab/noise.h"
#include "planarkit/lab/scene.h"
#include "planarkit/lab/scene_files.h"
#include "planarkit/lab/solver.h"
#include "planarkit/lab/visibility.h"

namespace planarkit::lab {

struct ExperimentConfig {
  // Scene from files (both or neither) ...
  std::string trajectory_file;
  TrajectoryFormat trajectory_format = TrajectoryFormat::kAuto;
  std::string plane_file;
  // ... or synthetic. With files, cameras and planes limit the poses and planes used (0: all).
  int cameras = 30;
  int planes = 8;
  std::uint32_t seed = 1;
  Visibility visibility = Visibility::kFrustum;
  CameraModel camera;

  NoiseLevels noise;
  int iterations = 10;
  std::string solver = "sparse-schur";

  int trials = 1;
  int threads = 0;  // 0: all cores

  bool FromFiles() const { return !trajectory_file.empty() || !plane_file.empty(); }
};

// The scene of an experiment and the problem built on it.
struct PreparedScene {
  Scene scene;
  ObservationPlan plan;
  SceneEstimate truth;  // all poses, the problem's planes
  // Cameras whose planes' normals do not span space (fewer than three independent ones): their poses are
  // not fixed by their observations alone.
  std::vector<int> weak_cameras;
};

// Reads or generates the scene and plans the observations. Errors: unreadable or malformed files, too
// few poses, no plane seen by two cameras.
Expected<PreparedScene> PrepareScene(const ExperimentConfig& config);

// One way of solving a trial, keyed in the results by `key` (the plane parametrisation; "cp" for the
// closest-point form).
struct Method {
  std::string key;
  std::shared_ptr<const PlaneBASolver> solver;
};

struct MethodTrial {
  ErrorFigures after;
  SolveReport report;
  double total_seconds = 0.0;  // building, solving and reading back, wall clock
  std::optional<SceneEstimate> estimate;  // kept for trial 0 only
};

struct TrialResult {
  int trial = 0;
  ErrorFigures before;
  std::map<std::string, MethodTrial> methods;
};

TrialResult RunTrial(const PreparedScene& prepared, const std::vector<Method>& methods,
                     const ExperimentConfig& config, int trial);

// Trials 0 … config.trials − 1 on min(threads, trials) worker threads (threads = 0: all cores), in trial
// order in the result.
std::vector<TrialResult> RunTrials(const PreparedScene& prepared, const std::vector<Method>& methods,
                                   const ExperimentConfig& config);

int ResolveThreadCount(int requested);

struct MethodAggregate {
  std::vector<Spread> after;  // in ErrorFigureTable() order
  Spread initial_cost;
  Spread final_cost;
  Spread iterations;
  Spread solve_seconds;
  Spread total_seconds;
  std::map<std::string, int> terminations;  // by termination type (the text before the first ':')
};

struct Aggregate {
  std::vector<Spread> before;  // in ErrorFigureTable() order
  std::map<std::string, MethodAggregate> methods;
};

Aggregate AggregateTrials(const std::vector<TrialResult>& trials);

// "CONVERGENCE" from "CONVERGENCE: Function tolerance reached ...".
std::string TerminationType(const std::string& termination);

}  // namespace planarkit::lab
