// The online methods of an experiment: a sliding window (online_solver.h) beside each batch method it
// covers, their trials, their aggregate and the newest pose's bound (online_records.h).
//
// Covered: the plane forms of the fast path (cp, hesse, quat) on measured planes, and the fitted planes of
// the depth sensors weighed by their fits (fit/fitted). Not covered, and left batch-only: the anchored
// form (its residuals tie a plane to its anchor, which leaves the window), fit/identity (its covariance
// scale is the a-posteriori variance factor of the whole solve), the point back-ends pa and pa-elim, and
// observations and depth sequences (no truth of their own to measure each frame against); a problem file
// (--problem) is covered.
// A window method is keyed by its batch method's key and "/window-" with the marginalisation's name
// ("cp/window-fej", "fit/fitted/window-schur"), and runs the same draws. Its report is its last frame's
// costs with every frame's steps summed, and its termination "ONLINE: …": a frame stopped by
// --window-iterations is the design, not a failure, so a window trial converges unless a frame's solve
// is unusable or a figure is not finite.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

// "drop", "schur", "fej".
std::string MarginalisationName(Marginalisation marginal);
std::optional<Marginalisation> MarginalisationFromName(const std::string& name);

// Whether the window covers a batch method.
bool WindowCovers(const ExperimentConfig& config, const Method& batch);

// The window methods of the configuration, after the batch ones: for each batch method covered, one per
// config.marginals, in that order; none with config.window = 0.
std::vector<Method> WindowMethods(const ExperimentConfig& config, const std::vector<Method>& batch);

// A usage error of the window's options, or nothing: --window 1 (the held pose alone), --marginal or
// --window-iterations without --window, --window with a --solver other than auto, with observations or a
// sequence, or with no method it covers.
std::optional<std::string> WindowOptionsError(const ExperimentConfig& config, const std::set<std::string>& given);

// One trial of a window method on its problem (MethodProblem's).
MethodTrial RunWindowMethod(const PreparedScene& prepared, const ExperimentConfig& config, const Method& method,
                            const PlaneBAProblem& problem, const SceneEstimate& initial);

// The online aggregate over the trials `selected` (those the method's other statistics run over).
OnlineAggregate AggregateOnline(const std::vector<const OnlineTrial*>& selected);

// The newest pose's bound of the scene at the configuration's noise (online_records.h).
OnlineBound NewestPoseBound(const PreparedScene& prepared, const ExperimentConfig& config);

}  // namespace planarkit::lab
