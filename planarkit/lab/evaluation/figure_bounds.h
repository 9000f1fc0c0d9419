// The Cramér–Rao bound of a planelab scene (planarkit/cramer_rao.h) on the accuracy figures of metrics.h,
// computed once per scene and noise level, and its place in the outputs.
//
// The bound is that of the measurement model at the TRUE scene with the first pose fixed:
//  * measured planes: each observation's closest-point vector with isotropic noise, information σ⁻²·I,
//    σ = --meas-noise (0 gives a bound of 0 and no ratio);
//  * depth sensors: each observation the plane fitted to the noise-free points the camera's rays return
//    from the true patch, with the covariance FitPlane propagates for the sensor's deviations; its
//    information is that covariance's inverse (the weighting the "fitted" methods solve with);
//  * a problem file: no bound, since the noise its measurements were drawn with is not known.
// With a depth sensor there is a second bound, that of the POINT model (cramer_rao.h's point pairs): each
// observation's noise-free points, each a range along its ray with the sensor's σ_i, weighted exactly
// (1/(σ_i·n·u_i)², n the true normal). It is the information of all the raw data, so it bounds every
// method, and it is the bound of the point back-ends' own model (pa and pa-elim weigh the points by
// 1/σ_i² instead, which is exact only at normal incidence). A fitted plane carries, to first order, the
// information of its points (the fit weighs them as the point model does), so the two bounds agree to first
// order. Both take grazing rays at the fit's least incidence (PlaneFitOptions::min_incidence), so "all the raw
// data" and "every method" hold up to that clamp.
// Outliers and robust losses are not modelled: the bound is that of the outlier-free Gaussian model.
// The bound depends neither on the initial guess nor on the plane parametrisation: one bound serves every
// method of a run. Each figure's prediction is sqrt(E[figure²]) to first order (cramer_rao.h), to be
// compared with the pooled RMS of the Monte Carlo, sqrt(mean over trials of the squared per-trial figure)
// (metrics.h's PooledRmsOf), not with the mean of the per-trial figures, which is smaller by Jensen's
// inequality.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/cramer_rao.h"
#include "planarkit/lab/evaluation/consistency.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {

struct FigureBounds {
  enum class Status { kBounded, kUnidentifiable, kUnavailable };
  Status status = Status::kUnavailable;
  std::string reason;  // why unidentifiable or unavailable; empty when bounded
  std::vector<int> unidentifiable_poses;
  std::vector<int> unidentifiable_planes;
  // Per entry of ErrorFigureTable(): the predicted RMS, in the figure's unit; none for a figure without
  // one (the relative pose errors, the structure error) or when not bounded.
  std::vector<std::optional<double>> rms;
};

// The bound's problem of a prepared scene (not of a problem file): with measured planes at σ = 1 m (the
// bound scales with σ), with a depth sensor at the sensor's own deviations.
CramerRaoProblem BoundProblem(const PreparedScene& prepared, const ExperimentConfig& config);

// The bound of the scene at the configuration's noise (a sweep point's configuration for a sweep).
FigureBounds SceneBounds(const PreparedScene& prepared, const ExperimentConfig& config);

// The point model's problem of a prepared scene with a depth sensor (its true geometry alone without
// one), and its bound; unavailable without a depth sensor.
CramerRaoProblem PointBoundProblem(const PreparedScene& prepared, const ExperimentConfig& config);
FigureBounds ScenePointBounds(const PreparedScene& prepared, const ExperimentConfig& config);

// The variances of the pooled NEES bands (consistency.h) from the bound's covariance, the plane model's or,
// with `point_model`, the point model's: none (no bands) for a problem file, a state of more than
// kMaxJointNeesUnknowns unknowns (its dense inverse) or an unidentifiable scene. The bound's noise level
// does not matter: the bands are free of C's scale.
NeesBandVariances SceneNeesBandVariances(const PreparedScene& prepared, const ExperimentConfig& config,
                                         bool point_model);

// The run's "bounds" object of the JSON, and back (a merge carries the shards' bounds).
nlohmann::json FigureBoundsJson(const FigureBounds& bounds);
FigureBounds FigureBoundsFromJson(const nlohmann::json& j);

// pooled / bound, NaN when the bound is not positive or absent.
double McOverBound(double pooled_rms, const std::optional<double>& bound_rms);

}  // namespace planarkit::lab
