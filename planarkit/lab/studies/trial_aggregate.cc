// The aggregate of a run's trials, by method (experiment.h declares it).
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/studies/online_trials.h"

#include <limits>
#include <string>
#include <vector>

namespace planarkit::lab {

// The text before the first colon without its trailing spaces: "CONVERGENCE : some reason" gives
// "CONVERGENCE". Without a colon, find returns npos and substr keeps the whole text.
std::string TerminationType(const std::string& termination) {
  const std::size_t colon = termination.find(':');
  std::string type = termination.substr(0, colon);
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return type;
}

namespace {

// NaN for every statistic: the spread of no value, where zeros would read as a perfect result.
Spread NoSpread() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return Spread{nan, nan, nan, nan, nan, nan};
}

PooledRms NoPooledRms() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return PooledRms{nan, nan};
}

// The spread of value_of over the trials where `selected`.
template <typename ValueOf>
Spread SpreadOver(const std::vector<TrialResult>& trials, const std::vector<bool>& selected, ValueOf value_of) {
  // `selected` runs parallel to `trials` and needs an entry for each of them; when none is set,
  // the result is NaN rather than a spread of nothing.
  std::vector<double> values;
  values.reserve(trials.size());
  for (std::size_t t = 0; t < trials.size(); ++t) {
    if (selected[t]) values.push_back(value_of(trials[t]));
  }
  return values.empty() ? NoSpread() : SpreadOf(std::move(values));
}

// The test that stopped a solve, from its termination's message (both solvers word them as Ceres does);
// null for a failure.
const char* StoppingTest(const std::string& termination) {
  const std::pair<const char*, const char*> tests[] = {{"Function tolerance", "function"},
                                                       {"Gradient tolerance", "gradient"},
                                                       {"Parameter tolerance", "parameter"},
                                                       {"Maximum number of iterations", "iterations"}};
  // The words may stand anywhere in the message, and the first entry that matches wins.
  for (const auto& [words, test] : tests) {
    if (termination.find(words) != std::string::npos) return test;
  }
  return nullptr;
}

// Needs at least one trial, since the first is read for its online part, and `key` among the
// methods of each trial, since at() throws otherwise.
MethodAggregate AggregateMethod(const std::vector<TrialResult>& trials, const std::string& key,
                                TrialSelection selection) {
  auto method_of = [&key](const TrialResult& t) -> const MethodTrial& { return t.methods.at(key); };
  MethodAggregate method;
  // The four counters start at 0, so a test that stopped no solve is still listed.
  for (const char* test : {"function", "gradient", "parameter", "iterations"}) method.stopped_by[test] = 0;
  // Filled in the loop below and then shared by the statistics after it, so that they all describe
  // the same trials.
  std::vector<bool> selected(trials.size(), true);
  for (std::size_t t = 0; t < trials.size(); ++t) {
    const MethodTrial& trial = method_of(trials[t]);
    const std::string type = TerminationType(trial.report.termination);
    // The counts of outcomes run over every trial; only `aggregated` follows the selection. With
    // 10 trials of which 7 converged, `aggregated` is 7 for kConverged and 10 for kAll, while the
    // terminations add up to 10 either way.
    ++method.terminations[type];
    if (const char* test = StoppingTest(trial.report.termination)) ++method.stopped_by[test];
    method.failed += SolveFailed(trial) ? 1 : 0;
    method.not_converged += type == "NO_CONVERGENCE" ? 1 : 0;
    const bool converged = SolveConverged(trial);
    method.converged += converged ? 1 : 0;
    selected[t] = selection == TrialSelection::kAll || converged;
    method.aggregated += selected[t] ? 1 : 0;
  }
  auto spread = [&](auto value_of) { return SpreadOver(trials, selected, value_of); };
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    method.after.push_back(spread([&](const TrialResult& t) { return method_of(t).after.*figure.member; }));
    // The pooled figure is computed from the single values, which the spread above does not hand
    // back, so they are gathered again under the same selection.
    std::vector<double> values;
    for (std::size_t t = 0; t < trials.size(); ++t) {
      if (selected[t]) values.push_back(method_of(trials[t]).after.*figure.member);
    }
    method.after_pooled.push_back(values.empty() ? NoPooledRms() : PooledRmsOf(values));
  }
  // The initial cost is the draw's, as `before` is: over every trial.
  method.initial_cost = SpreadOver(trials, std::vector<bool>(trials.size(), true),
                                   [&](const TrialResult& t) { return method_of(t).report.initial_cost; });
  // From here on the figures depend on how the solve went, so they follow the selection, unlike
  // the initial cost.
  method.final_cost = spread([&](const TrialResult& t) { return method_of(t).report.final_cost; });
  method.iterations =
      spread([&](const TrialResult& t) { return static_cast<double>(method_of(t).report.steps_taken); });
  method.solve_seconds = spread([&](const TrialResult& t) { return method_of(t).report.solve_seconds; });
  method.total_seconds = spread([&](const TrialResult& t) { return method_of(t).total_seconds; });
  std::vector<const TrialNees*> with_nees;
  for (std::size_t t = 0; t < trials.size(); ++t) {
    const MethodTrial& outcome = method_of(trials[t]);
    // Under kAll a failed solve can be selected, so it is excluded here by its own test. The
    // pointers refer into `trials` and are used only within this call.
    if (selected[t] && outcome.nees && !SolveFailed(outcome)) with_nees.push_back(&*outcome.nees);
  }
  if (!with_nees.empty()) {
    method.nees = AggregateNees(with_nees);
    // The selected trials that gave no NEES to the aggregate: 7 selected with 5 gathered leaves 2.
    method.without_nees = method.aggregated - static_cast<int>(with_nees.size());
  }
  // The first trial decides whether the method has an online part at all; later trials without one
  // are skipped. The list can be empty when no selected trial carries one.
  if (method_of(trials.front()).online) {
    std::vector<const OnlineTrial*> online;
    for (std::size_t t = 0; t < trials.size(); ++t) {
      if (selected[t] && method_of(trials[t]).online) online.push_back(&*method_of(trials[t]).online);
    }
    method.online = AggregateOnline(online);
  }
  return method;
}

}  // namespace

// The figures before the solve and the count of unidentifiable trials cover every trial, whatever
// the selection. The method names come from the first trial: a later trial must have each of them,
// and a method that only a later trial has is left out.
Aggregate AggregateTrials(const std::vector<TrialResult>& trials, TrialSelection selection) {
  Aggregate aggregate;
  aggregate.selection = selection;
  for (const ErrorFigureInfo& figure : ErrorFigureTable()) {
    std::vector<double> values;
    values.reserve(trials.size());
    for (const TrialResult& trial : trials) values.push_back(trial.before.*figure.member);
    aggregate.before.push_back(SpreadOf(std::move(values)));
  }
  for (const TrialResult& trial : trials) {
    aggregate.unidentifiable_trials += trial.identifiability.Identifiable() ? 0 : 1;
  }
  // The first trial is read below; without trials the map of methods stays empty.
  if (trials.empty()) return aggregate;
  for (const auto& entry : trials.front().methods) {
    aggregate.methods[entry.first] = AggregateMethod(trials, entry.first, selection);
  }
  return aggregate;
}

TrialSelection SelectionOf(const ExperimentConfig& config) {
  return config.include_unconverged ? TrialSelection::kAll : TrialSelection::kConverged;
}

}  // namespace planarkit::lab
