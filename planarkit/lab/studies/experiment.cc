// The methods of an experiment and its trials: each trial's problem drawn, solved by every method, and
// the trials run on worker threads (experiment.h; PrepareScene is in prepare_scene.cc, AggregateTrials in
// trial_aggregate.cc).
#include "planarkit/lab/studies/experiment.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

#include "planarkit/lab/evaluation/identifiability.h"
#include "planarkit/lab/methods/point_backends.h"
#include "planarkit/lab/methods/solve_memory.h"
#include "planarkit/lab/studies/online_trials.h"

namespace planarkit::lab {

std::string WeightingName(Weighting weighting) { return weighting == Weighting::kFitted ? "fitted" : "identity"; }

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added back-end. kFit leaves by break and takes the final return, which gives every path a
// value.
std::string BackendName(Backend backend) {
  switch (backend) {
    case Backend::kPa:
      return "pa";
    case Backend::kPaElim:
      return "pa-elim";
    case Backend::kMl:
      return "ml";
    case Backend::kFit:
      break;
  }
  return "fit";
}

std::string PlotFormatName(PlotFormat format) {
  switch (format) {
    case PlotFormat::kPng:
      return "png";
    case PlotFormat::kPdf:
      return "pdf";
    case PlotFormat::kSvg:
      break;
  }
  return "svg";
}

std::string PlotFormatsText(const std::vector<PlotFormat>& formats) {
  std::string text;
  // The text is empty only before the first name, so a comma precedes each later one: kSvg then
  // kPng gives "svg", then "svg,png". An empty list gives an empty text.
  for (const PlotFormat format : formats) text += (text.empty() ? "" : ",") + PlotFormatName(format);
  return text;
}

namespace {

bool HasBackend(const ExperimentConfig& config, Backend backend) {
  return std::find(config.backends.begin(), config.backends.end(), backend) != config.backends.end();
}

}  // namespace

// ml solves on rays and ranges, yet it counts as needing the points too: SolveMethod sizes its
// stopping rule by the point count of the trial's pairs, which would be zero without them.
bool NeedsPoints(const ExperimentConfig& config) {
  return HasBackend(config, Backend::kPa) || HasBackend(config, Backend::kPaElim) || HasBackend(config, Backend::kMl);
}

bool NeedsRanges(const ExperimentConfig& config) { return HasBackend(config, Backend::kMl); }

namespace {

// The keys made here index TrialResult::methods and the order of the list is the order RunTrial
// solves in. Fitted planes get one method per form and weighting; planes measured directly get one
// per form, and config.weightings is not consulted.
std::vector<Method> BatchMethods(const ExperimentConfig& config) {
  std::vector<Method> methods;
  // Observed points (a sequence, or --points) give the point back-ends to planes measured by a front end.
  const bool observed_points = !config.points_file.empty() || config.FromSequence();
  // With simulated plane measurements the plane solve is the one possible back-end, so it is made
  // even when config.backends does not name it. Elsewhere it must be asked for.
  const bool fit = (config.sensor.kind == SensorKind::kPlane && !observed_points) || HasBackend(config, Backend::kFit);
  // A sequence's planes are fitted, with their covariances, as a depth sensor's are.
  const bool fitted_planes = config.sensor.kind != SensorKind::kPlane || config.FromSequence();
  // Without a plane solve the loop runs over an empty list and adds nothing, leaving just the
  // point back-ends below.
  for (const PlaneParametrisation form : fit ? config.plane_params : std::vector<PlaneParametrisation>{}) {
    // One solver serves every weighting of its form, and copies of a Method share it through the
    // pointer. It is const, so the worker threads can hold the same one.
    const std::shared_ptr<const PlaneBASolver> solver(MakeSolver(config.solver, form));
    if (!fitted_planes) {
      methods.push_back({PlaneParametrisationKey(form), solver, Weighting::kIdentity, form});
      continue;
    }
    // The form enters the key only when several are asked, which keeps the keys distinct: forms cp
    // and hesse give "cp/fit/fitted" and "hesse/fit/fitted", while cp alone gives "fit/fitted".
    const std::string prefix = config.plane_params.size() > 1 ? PlaneParametrisationKey(form) + "/" : "";
    for (const Weighting weighting : config.weightings) {
      methods.push_back({prefix + "fit/" + WeightingName(weighting), solver, weighting, form});
    }
  }
  // Simulated plane measurements have no points behind them, so point back-ends named in
  // config.backends are passed over here.
  if (config.sensor.kind == SensorKind::kPlane && !observed_points) return methods;
  // Walking a fixed list rather than config.backends keeps the order the same however the options
  // were given, and a back-end named twice still yields one method.
  for (const Backend backend : {Backend::kPa, Backend::kPaElim, Backend::kMl}) {
    // A moments file's points come without the rays and ranges ml reads; a sequence keeps them.
    if (HasBackend(config, backend) && !(backend == Backend::kMl && !config.points_file.empty())) {
      // The solver stays null because SolveMethod dereferences it for kFit alone. The identity
      // weighting also makes MethodProblem leave out a sequence's whitening for these methods.
      methods.push_back(
          {BackendName(backend), nullptr, Weighting::kIdentity, PlaneParametrisation::kHesse, backend});
    }
  }
  return methods;
}

}  // namespace

std::vector<Method> MakeMethods(const ExperimentConfig& config) {
  std::vector<Method> methods = BatchMethods(config);
  // The window methods are derived from the finished batch list, so that list must be complete
  // before this call; they then follow all the batch methods.
  const std::vector<Method> window = WindowMethods(config, methods);
  methods.insert(methods.end(), window.begin(), window.end());
  return methods;
}

bool SolveConverged(const MethodTrial& method) {
  return !SolveFailed(method) && TerminationType(method.report.termination) != "NO_CONVERGENCE";
}

// Reads both the report and the figures in `after`, so the two must be filled in before a call, as
// RunTrial does. A usable report is not enough: one NaN or infinite figure from the table makes
// the solve failed.
bool SolveFailed(const MethodTrial& method) {
  if (!method.report.usable) return true;
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    if (!std::isfinite(method.after.*figure.member)) return true;
  }
  return false;
}

std::size_t PointCount(const PointMomentsList& pairs) {
  std::size_t points = 0;
  for (const PointMoments& pair : pairs) points += static_cast<std::size_t>(pair.num_points);
  return points;
}

namespace {

// Each measurement's points of a sequence, widened to doubles, in measurement order.
RangePointsList SequenceRanges(const PreparedScene& prepared) {
  RangePointsList ranges;
  ranges.reserve(prepared.measurement_planes.size());
  for (const auto& [frame, plane] : prepared.measurement_planes) {
    const std::vector<StoredRangePoint>& stored =
        prepared.sequence_points->planes[static_cast<std::size_t>(frame)][static_cast<std::size_t>(plane)];
    // The entry is appended before its points are looked at, so a measurement with no stored
    // points still gets an empty list and ranges[i] keeps belonging to measurement i.
    std::vector<RangePoint>& points = ranges.emplace_back();
    points.reserve(stored.size());
    for (const StoredRangePoint& point : stored) {
      // Widening a rounded direction leaves its length slightly off one, so it is normalised again
      // in double precision.
      points.push_back(RangePoint{point.u_c.cast<double>().normalized(), static_cast<double>(point.range_m)});
    }
  }
  return ranges;
}

}  // namespace

TrialProblem MakeTrialProblem(const PreparedScene& prepared, const ExperimentConfig& config, int trial) {
  // A given problem draws no noise: the seed and the trial number play no part, and each trial
  // gets its own copy. What differs between trials of a sequence comes from the scene that
  // SceneOfTrial picked.
  if (prepared.given_problem) {
    TrialProblem given = *prepared.given_problem;
    // The ranges are built per trial, and just when ml runs, so the prepared scene keeps only the
    // compact stored points that all trials share.
    if (prepared.sequence_points && NeedsRanges(config)) given.ranges = SequenceRanges(prepared);
    return given;
  }
  NoiseSource noise(config.seed, static_cast<std::uint32_t>(trial));
  TrialProblem drawn;
  // The initial guess, the measurements and the outliers draw from one noise source in this order.
  // Swapping the calls, or adding a draw between them, changes every later number and so the
  // results of a given seed.
  drawn.initial = PerturbInitialGuess(prepared.truth, kFixedPose, config.noise, noise);
  drawn.problem =
      prepared.depth_sensor
          ? FitDepthMeasurements(prepared.scene, prepared.plan, *prepared.depth_sensor, config.sensor.min_points, noise,
                                 NeedsPoints(config) ? &drawn.pairs : nullptr, config.sensor.weights_from,
                                 NeedsRanges(config) ? &drawn.ranges : nullptr)
          : SimulateMeasurements(prepared.truth, prepared.plan.observations, config.noise.measurement_m, noise);
  // This has to follow the assignment above, which replaces the whole problem, and it must name
  // the pose that PerturbInitialGuess was told to hold at its truth.
  drawn.problem.fixed_pose = kFixedPose;
  // Outliers come last because they overwrite measurements that must already exist. The indices
  // are kept so that RunTrial can leave those measurements out of the identifiability check.
  drawn.replaced = ReplaceWithOutliers(prepared.truth, config.outlier_fraction, noise, drawn.problem);
  drawn.outliers = static_cast<int>(drawn.replaced.size());
  return drawn;
}

PlaneBAProblem MethodProblem(const PreparedScene& prepared, const TrialProblem& trial, const Method& method) {
  // Working on a copy lets the methods of a trial choose their own whitening while the trial's
  // problem stays the same for the next one.
  PlaneBAProblem problem = trial.problem;
  if (prepared.depth_sensor && method.weighting == Weighting::kFitted) {
    for (PlaneMeasurement& measurement : problem.measurements) measurement.whitened = true;
  }
  // A sequence's observations come whitened by their fits' covariances: the identity weighting sets that aside.
  if (prepared.sequence && method.weighting == Weighting::kIdentity) {
    for (PlaneMeasurement& measurement : problem.measurements) measurement.whitened = false;
  }
  return problem;
}

CostUnit MethodCostUnit(const PreparedScene& prepared, const Method& method) {
  if (prepared.depth_sensor || prepared.sequence) {
    return method.weighting == Weighting::kFitted ? CostUnit::kNone : CostUnit::kSquareMetres;
  }
  if (!prepared.given_problem) return CostUnit::kSquareMetres;
  const std::vector<PlaneMeasurement>& measurements = prepared.given_problem->problem.measurements;
  const auto whitened = std::count_if(measurements.begin(), measurements.end(),
                                      [](const PlaneMeasurement& measurement) { return measurement.whitened; });
  // This test comes before the comparison with the size, so a problem with no measurements is
  // reported in square metres instead of counting as wholly whitened. With 3 of 5 whitened,
  // neither test holds and the unit is mixed.
  if (whitened == 0) return CostUnit::kSquareMetres;
  return whitened == static_cast<std::ptrdiff_t>(measurements.size()) ? CostUnit::kNone : CostUnit::kMixed;
}

BAScene ProblemScene(const PreparedScene& prepared, const TrialProblem& trial, const Method& method) {
  BAScene scene;
  scene.num_cameras = static_cast<int>(prepared.truth.poses.size());
  scene.num_planes = static_cast<int>(prepared.truth.planes.size());
  scene.has_ground_truth = !prepared.observed && prepared.truth_known;  // observations: no truth of the planes
  scene.true_poses.assign(prepared.truth.poses.begin(), prepared.truth.poses.end());
  scene.initial_poses.assign(trial.initial.poses.begin(), trial.initial.poses.end());
  scene.true_planes.assign(prepared.truth.planes.begin(), prepared.truth.planes.end());
  scene.initial_planes.assign(trial.initial.planes.begin(), trial.initial.planes.end());
  // The loop binds to a member of the temporary problem, which keeps that whole temporary alive
  // until the loop ends. An accessor function returning a reference would not do so in C++17.
  for (const PlaneMeasurement& measurement : MethodProblem(prepared, trial, method).measurements) {
    BASceneObservation observation;
    observation.camera = measurement.camera;
    observation.plane = measurement.plane;
    observation.m_c = measurement.m_c;
    observation.whitened = measurement.whitened;
    if (measurement.whitened) observation.sqrt_information = measurement.sqrt_information;
    scene.observations.push_back(observation);
  }
  return scene;
}

NeesScaling NeesScalingOf(const PreparedScene& prepared, const Method& method) {
  // A sequence also carries a given problem, so it is excluded here; otherwise its
  // identity-weighted methods would never reach the variance factor below.
  if (prepared.given_problem && !prepared.sequence) return NeesScaling::kWeighted;
  if (prepared.depth_sensor || prepared.sequence) {
    return method.weighting == Weighting::kFitted ? NeesScaling::kWeighted : NeesScaling::kVarianceFactor;
  }
  return NeesScaling::kMeasurementVariance;
}

namespace {

// The NEES of one method's estimate, or none where it has no covariance.
std::optional<TrialNees> MethodNees(const PreparedScene& prepared, const ExperimentConfig& config,
                                    const Method& method, const PlaneBAProblem& problem,
                                    const SceneEstimate& estimate, double final_cost, FastSolverCache& solvers) {
  // The inputs point at the caller's problem, estimate and truth without copying them, so all
  // three must stay alive and unmoved through the call. This is why RunTrial moves the estimate
  // out only afterwards.
  NeesInputs inputs;
  inputs.form = method.form;
  inputs.problem = &problem;
  inputs.estimate = &estimate;
  inputs.truth = &prepared.truth;
  inputs.options.max_iterations = config.iterations;
  inputs.options.loss = config.loss;
  inputs.scaling = NeesScalingOf(prepared, method);
  inputs.measurement_sigma_m = config.noise.measurement_m;
  inputs.final_cost = final_cost;
  Expected<TrialNees> nees =
      TrialNeesOf(inputs, solvers.SolverFor(method.weighting, FastSolverCache::Use::kCovariance));
  // The reason for a missing covariance is dropped: the trial keeps its figures and simply carries
  // no NEES.
  if (!nees) return std::nullopt;
  return std::move(nees).value();
}

// The deviation ml weighs a range with: the simulated sensor's, or the sequence's depth-noise model.
RangeDeviation RangeDeviationOf(const PreparedScene& prepared) {
  // A sequence's own deviation takes precedence. Otherwise a depth sensor must be present, which
  // holds for ml because BatchMethods makes that method only for a depth sensor or a sequence.
  if (prepared.sequence_points) return prepared.sequence_points->deviation;
  const DepthSensor& sensor = *prepared.depth_sensor;
  // The function captures the sensor by reference, so it must not outlive the prepared scene. Both
  // callers use it up within one trial.
  return [&sensor](const Eigen::Vector3d& u_c, double range_m) { return sensor.RaySigma(u_c, range_m); };
}

// One method's solve of the trial, on planelab's stop (PlanelabStopping) for its residual count.
SolveResult SolveMethod(const PreparedScene& prepared, const TrialProblem& drawn, const Method& method,
                        const PlaneBAProblem& problem, const SolveOptions& options, FastSolverCache& solvers) {
  switch (method.backend) {
    case Backend::kFit:
      // Each plane measurement counts as three residuals, so 40 measurements give 120. The point
      // back-ends count one per point instead.
      return method.solver->Solve(problem, drawn.initial, PlanelabStopping(options, 3 * problem.measurements.size()),
                                  solvers.SolverFor(method.weighting, FastSolverCache::Use::kSolve));
    case Backend::kMl:
      return SolveOnRanges(problem, drawn.ranges, RangeDeviationOf(prepared), drawn.initial,
                           PlanelabStopping(options, PointCount(drawn.pairs)));
    case Backend::kPa:
    case Backend::kPaElim:
      break;
  }
  return SolveOnPoints(method.backend, problem, drawn.pairs, drawn.initial,
                       PlanelabStopping(options, PointCount(drawn.pairs)));
}

}  // namespace

const PreparedScene& SceneOfTrial(const PreparedScene& prepared, int trial) {
  if (prepared.trial_scenes.empty()) return prepared;
  // With first_trial 20, trial 23 reads entry 3. A trial before the first turns into a huge
  // unsigned index, so at() throws for it just as for one past the end.
  return prepared.trial_scenes.at(static_cast<std::size_t>(trial - prepared.first_trial));
}

TrialResult RunTrial(const PreparedScene& prepared, const std::vector<Method>& methods,
                     const ExperimentConfig& config, int trial) {
  // The cache lives for this one trial, so nothing set up here carries over to the next.
  FastSolverCache fresh;
  return RunTrial(prepared, methods, config, trial, fresh);
}

TrialResult RunTrial(const PreparedScene& study_scene, const std::vector<Method>& methods,
                     const ExperimentConfig& config, int trial, FastSolverCache& solvers) {
  // From here on the trial's own scene must be used: with trial_scenes filled, study_scene holds a
  // different association, and mixing the two would compare estimates with the wrong problem.
  const PreparedScene& prepared = SceneOfTrial(study_scene, trial);
  const TrialProblem drawn = MakeTrialProblem(prepared, config, trial);
  const SceneEstimate& initial = drawn.initial;

  TrialResult result;
  result.trial = trial;
  result.before = EvaluateEstimate(prepared, initial, config.rpe_delta, config.alignment);
  result.outliers = drawn.outliers;
  result.identifiability =
      CheckIdentifiability(prepared.truth, KeptObservations(drawn.problem, drawn.replaced), kFixedPose);
  SolveOptions options;
  options.max_iterations = config.iterations;
  options.num_threads = config.solve_threads;
  options.loss = config.loss;
  for (const Method& method : methods) {
    const PlaneBAProblem problem = MethodProblem(prepared, drawn, method);
    // Window methods take their own path: they use neither the worker's solvers nor the timing and
    // covariance steps below. Their estimate is dropped unless this trial's is kept, so that a
    // long study does not hold them all.
    if (method.marginal) {
      MethodTrial& outcome = result.methods[method.key];
      outcome = RunWindowMethod(prepared, config, method, problem, initial);
      if (!config.KeepsEstimate(trial)) outcome.estimate.reset();
      continue;
    }
    // The clock covers the solve with its set-up, but neither the copying in MethodProblem nor the
    // evaluation of the figures.
    const auto start = std::chrono::steady_clock::now();
    SolveResult solved = SolveMethod(prepared, drawn, method, problem, options, solvers);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    // Keys have to be distinct within a run, since a second method with the same key would write
    // over the first one's result.
    MethodTrial& outcome = result.methods[method.key];
    outcome.after = EvaluateEstimate(prepared, solved.estimate, config.rpe_delta, config.alignment);
    outcome.report = std::move(solved.report);
    outcome.total_seconds = elapsed.count();
    outcome.setup_reused = solved.setup_reused;
    // The covariances are those of the plane-observation model and of ml's own; pa and pa-elim have none.
    if (config.covariance && !SolveFailed(outcome)) {
      if (method.backend == Backend::kFit) {
        outcome.nees =
            MethodNees(prepared, config, method, problem, solved.estimate, outcome.report.final_cost, solvers);
      } else if (method.backend == Backend::kMl) {
        // The information is computed afresh at the solved estimate, with the same deviation the
        // solve weighed its ranges by. A failure leaves the NEES empty without failing the trial.
        Expected<TrialNees> nees = TrialNeesOfInformation(
            RangeInformation(problem, drawn.ranges, RangeDeviationOf(prepared), solved.estimate), solved.estimate,
            prepared.truth);
        if (nees) outcome.nees = std::move(nees).value();
      }
    }
    // Moving the estimate is the last step because the figures and the covariances above still
    // read it.
    if (config.KeepsEstimate(trial)) outcome.estimate = std::move(solved.estimate);
  }
  return result;
}

namespace {

// What one method's result of one trial holds (measured: about 440 bytes with a few iterations), and
// what it becomes in the outputs: the JSON document, its text and the CSV rows (measured: about 5.5 KiB
// with seven error figures; the two of the relative pose error add about a sixth).
constexpr double kStoredBytesPerMethodTrial = 640.0;
constexpr double kStoredBytesPerIteration = 8.0;
// These are 7 KiB, rounded up from the measured 5.5 KiB and its added sixth, about 6.4 KiB.
constexpr double kRenderedBytesPerMethodTrial = 7168.0;
constexpr double kRenderedBytesPerIteration = 64.0;
// A window method's frame in OnlineTrial: its newest-pose NEES (an optional double) and its time. The
// outputs render per-trial summaries of them only.
constexpr double kStoredBytesPerWindowFrame = sizeof(std::optional<double>) + sizeof(double);

}  // namespace

std::optional<std::string> ResultsMemoryError(std::size_t trial_runs, std::size_t methods, int iterations,
                                              bool rendered, const WindowRecordCount& window) {
  const double per_iteration = kStoredBytesPerIteration + (rendered ? kRenderedBytesPerIteration : 0.0);
  // One cost more than the iterations is counted, for the initial one, and a negative limit counts
  // as zero. With 10 iterations and rendering this is 640 + 7168 + 72 × 11 = 8600 bytes; without
  // rendering, 640 + 8 × 11 = 728.
  const double per_method_trial = kStoredBytesPerMethodTrial + (rendered ? kRenderedBytesPerMethodTrial : 0.0) +
                                  per_iteration * (std::max(iterations, 0) + 1.0);
  const double per_window_trial =
      per_method_trial + kStoredBytesPerWindowFrame * static_cast<double>(window.frames);
  // The product is formed in doubles, so very large trial counts cannot wrap around and slip under
  // the limit.
  const double bytes = static_cast<double>(trial_runs) * (static_cast<double>(methods) * per_method_trial +
                                                          static_cast<double>(window.methods) * per_window_trial);
  if (bytes <= kMaxSolveMemoryBytes) return std::nullopt;
  const std::string windows =
      window.methods == 0 ? std::string()
                          : " and " + std::to_string(window.methods) +
                                (window.methods == 1 ? " sliding-window method" : " sliding-window methods") + " of " +
                                std::to_string(window.frames) + " frames";
  return "the study is too large: the results of " + std::to_string(trial_runs) + " trials with " +
         std::to_string(methods) + (methods == 1 ? " method" : " methods") + windows + " would need about " +
         ByteText(bytes) + (rendered ? " held with their JSON and CSV until written" : " held until the end") +
         ", more than the limit of " + ByteText(kMaxSolveMemoryBytes) +
         "; use fewer --trials or sweep points, one --plane-param" + (rendered ? ", or no --json and --csv" : "");
}

int ResolveThreadCount(int requested) {
  if (requested > 0) return requested;
  // The standard lets hardware_concurrency return 0 when the count is unknown; one thread is used
  // then. Negative requests are treated like 0.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

std::vector<TrialResult> RunTrials(const PreparedScene& prepared, const std::vector<Method>& methods,
                                   const ExperimentConfig& config, const std::function<void()>& on_trial_done) {
  std::vector<FastSolverCache> worker_solvers;
  return RunTrials(prepared, methods, config, worker_solvers, on_trial_done);
}

std::vector<TrialResult> RunTrials(const PreparedScene& prepared, const std::vector<Method>& methods,
                                   const ExperimentConfig& config, std::vector<FastSolverCache>& worker_solvers,
                                   const std::function<void()>& on_trial_done) {
  const int first = config.trial_range ? config.trial_range->begin : 0;
  const int end = config.trial_range ? config.trial_range->end : std::max(config.trials, 0);
  // The range is half-open and a reversed one counts as empty. Trials 20 to 25 are five trials,
  // with trial 20 in results[0].
  const int trials = std::max(end - first, 0);
  // All slots exist before any thread starts, so each worker writes its own without a lock and the
  // order of the results does not depend on which trial finishes first.
  std::vector<TrialResult> results(static_cast<std::size_t>(trials));
  const int workers = std::min(ResolveThreadCount(config.threads), trials);

  std::atomic<int> next{0};
  // There is at least one slot even with no trials, because work(0) is called then too.
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(std::max(workers, 1)));
  // Growing must happen before the workers start, since each holds a reference into this vector.
  // It never shrinks, so a caller's kept solvers survive a call with fewer workers.
  if (worker_solvers.size() < failures.size()) worker_solvers.resize(failures.size());
  auto work = [&](int worker) {
    FastSolverCache& solvers = worker_solvers[static_cast<std::size_t>(worker)];
    // An exception leaving a thread's function would end the program, so it is stored here and
    // rethrown on the calling thread after the join.
    try {
      // The atomic increment hands each index to exactly one worker, and a worker that finishes
      // early takes the next trial at once.
      for (int k = next++; k < trials; k = next++) {
        results[static_cast<std::size_t>(k)] = RunTrial(prepared, methods, config, first + k, solvers);
        // Workers call this with no lock held, so the callback must cope with concurrent calls. If
        // it throws, the run stops as for a failed trial.
        if (on_trial_done) on_trial_done();
      }
    } catch (...) {
      failures[static_cast<std::size_t>(worker)] = std::current_exception();
      next = trials;  // the others stop after their current trial
    }
  };
  if (workers <= 1) {
    // One worker runs on the calling thread itself, with no thread started.
    work(0);
  } else {
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) pool.emplace_back(work, w);
    for (std::thread& thread : pool) thread.join();
  }
  // The failures are read only after every worker has finished. If several failed, the
  // lowest-numbered worker's exception is the one thrown, and the results of the other trials are
  // discarded.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return results;
}

}  // namespace planarkit::lab
