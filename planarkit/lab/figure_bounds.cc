/*
 * Turns the information of a prepared scene's observations into Cramér–Rao predictions for the
 * error figures, and carries these to and from JSON. SceneBounds is the main path: BoundProblem
 * gathers poses, planes and one information matrix per observation, the bound is computed from
 * them, and its predictions are scaled and stored in the row order of ErrorFigureTable(). That row
 * order is shared by the writer and the reader, while the JSON itself is keyed by figure name. A
 * figure without a prediction stays an empty optional throughout.
 */
#include "planarkit/lab/figure_bounds.h"

#include <cmath>
#include <limits>
#include <map>

namespace planarkit::lab {
namespace {

using nlohmann::json;

// The bounded figures: each ErrorFigures member with its prediction.
struct BoundedFigure {
  double ErrorFigures::*figure;
  double PredictedFigureRms::*prediction;
};
// A row of ErrorFigureTable() whose member is missing here, such as the relative pose errors or
// the structure error, gets no prediction and stays empty in the bounds.
constexpr BoundedFigure kBoundedFigures[] = {
    {&ErrorFigures::plane_normal_deg, &PredictedFigureRms::plane_normal_deg},
    {&ErrorFigures::plane_distance_m, &PredictedFigureRms::plane_distance_m},
    {&ErrorFigures::plane_at_patch_m, &PredictedFigureRms::plane_at_patch_m},
    {&ErrorFigures::rotation_deg, &PredictedFigureRms::rotation_deg},
    {&ErrorFigures::translation_m, &PredictedFigureRms::translation_m},
    {&ErrorFigures::ate_m, &PredictedFigureRms::ate_m},
};

const char* StatusName(FigureBounds::Status status) {
  switch (status) {
    case FigureBounds::Status::kBounded:
      return "bounded";
    case FigureBounds::Status::kUnidentifiable:
      return "unidentifiable";
    case FigureBounds::Status::kUnavailable:
      break;
  }
  return "unavailable";
}

// Each observation's information, in plan order: the inverse covariance of the noise-free fit of its
// camera's points on its patch (as FitDepthMeasurements fits them, without the spread test the plan made).
std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> DepthInformation(
    const PreparedScene& prepared, const ExperimentConfig& config) {
  const std::vector<PlanarPatch> patches_w = ScenePatches(prepared.scene);
  PlaneFitOptions options;
  options.min_points = config.sensor.min_points;
  options.min_spread_sigmas = 0.0;
  std::vector<
      std::map<int, Eigen::Matrix3d, std::less<int>, Eigen::aligned_allocator<std::pair<const int, Eigen::Matrix3d>>>>
      covariance(prepared.scene.poses.size());
  for (std::size_t j = 0; j < prepared.scene.poses.size(); ++j) {
    // The noise source returns zero on each draw, so the fits and their covariances follow from
    // the geometry alone and are the same on every call.
    const CameraPlaneFits fits =
        ObservePlanes(*prepared.depth_sensor, prepared.scene.poses[j], patches_w, options, [] { return 0.0; });
    for (const FittedPlane& fit : fits.planes) covariance[j][fit.patch] = fit.covariance_c;
  }
  std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> information;
  for (const Observation& observation : prepared.plan.observations) {
    // An observation's plane index counts the planes of the problem, while the fits are keyed by
    // scene patch, so the index must go through scene_plane before the lookup.
    const int s = prepared.plan.scene_plane[static_cast<std::size_t>(observation.plane)];
    const auto& fits = covariance[static_cast<std::size_t>(observation.camera)];
    const auto fit = fits.find(s);
    // The plan made every observation from this very cast; a missing fit would be a zero information.
    const Eigen::Matrix3d inverse =
        fit == fits.end() ? Eigen::Matrix3d::Zero() : Eigen::Matrix3d(fit->second.inverse());
    // Rounding in the inverse can leave it slightly asymmetric; averaging with the transpose gives
    // an exactly symmetric information matrix.
    information.push_back(0.5 * (inverse + inverse.transpose()));
  }
  return information;
}

}  // namespace

// Observations are added in plan order, the order DepthInformation uses too, so index i names the
// same observation in both. Without a depth sensor the depth list is empty and is not read.
CramerRaoProblem BoundProblem(const PreparedScene& prepared, const ExperimentConfig& config) {
  CramerRaoProblem problem;
  problem.poses.assign(prepared.truth.poses.begin(), prepared.truth.poses.end());
  problem.planes_w = prepared.truth.planes;
  problem.plane_points_w = prepared.plane_centres_w;
  problem.fixed_pose = kFixedPose;
  const auto depth = prepared.depth_sensor ? DepthInformation(prepared, config)
                                           : std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>>();
  for (std::size_t i = 0; i < prepared.plan.observations.size(); ++i) {
    CramerRaoObservation observation;
    observation.camera = prepared.plan.observations[i].camera;
    observation.plane = prepared.plan.observations[i].plane;
    // Measured planes at unit noise: the bound scales with σ, and σ = 0 stays finite.
    observation.information = prepared.depth_sensor ? depth[i] : Eigen::Matrix3d::Identity();
    problem.observations.push_back(observation);
  }
  return problem;
}

// Returns early in three cases: a given problem, a failed computation and an unidentifiable scene.
// Each sets a reason and leaves every prediction empty; only the last also changes the status and
// lists the poses and planes concerned.
FigureBounds SceneBounds(const PreparedScene& prepared, const ExperimentConfig& config) {
  FigureBounds bounds;
  // Sized before any return, so callers can index rms by table row even when no bound exists.
  bounds.rms.assign(ErrorFigureTable().size(), std::nullopt);
  if (prepared.given_problem) {
    bounds.reason = "a problem file's measurements come with no known noise";
    return bounds;
  }
  CramerRaoBound bound;
  std::string error;
  if (!ComputeCramerRaoBound(BoundProblem(prepared, config), CramerRaoOptions(), &bound, &error)) {
    bounds.reason = error;
    return bounds;
  }
  if (!bound.identifiable) {
    bounds.status = FigureBounds::Status::kUnidentifiable;
    bounds.reason = bound.unidentifiable_reason;
    bounds.unidentifiable_poses = bound.unidentifiable_poses;
    bounds.unidentifiable_planes = bound.unidentifiable_planes;
    return bounds;
  }
  bounds.status = FigureBounds::Status::kBounded;
  // With measured planes the information above is that of σ = 1 m: every prediction scales with σ.
  const double scale = prepared.depth_sensor ? 1.0 : config.noise.measurement_m;
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (std::size_t f = 0; f < table.size(); ++f) {
    for (const BoundedFigure& bounded : kBoundedFigures) {
      // Rows are matched by member pointer, not by position, so reordering either table cannot
      // pair a figure with another's prediction.
      if (table[f].member == bounded.figure) bounds.rms[f] = scale * (bound.rms.*bounded.prediction);
    }
  }
  return bounds;
}

// Empty predictions are left out of the rms object instead of being written as null. The lists of
// poses and planes appear only for the unidentifiable status.
json FigureBoundsJson(const FigureBounds& bounds) {
  json rms = json::object();
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (std::size_t f = 0; f < table.size() && f < bounds.rms.size(); ++f) {
    if (bounds.rms[f]) rms[table[f].key] = *bounds.rms[f];
  }
  json j{{"status", StatusName(bounds.status)}, {"rms", rms}};
  if (!bounds.reason.empty()) j["reason"] = bounds.reason;
  if (bounds.status == FigureBounds::Status::kUnidentifiable) {
    j["unidentifiable_poses"] = bounds.unidentifiable_poses;
    j["unidentifiable_planes"] = bounds.unidentifiable_planes;
  }
  return j;
}

// Missing keys fall back to empty values, and a missing or unknown status reads as unavailable. A
// key that is present with the wrong type, such as a number for the status, makes the JSON library
// throw.
FigureBounds FigureBoundsFromJson(const json& j) {
  FigureBounds bounds;
  const std::string status = j.value("status", std::string());
  bounds.status = status == "bounded"          ? FigureBounds::Status::kBounded
                  : status == "unidentifiable" ? FigureBounds::Status::kUnidentifiable
                                               : FigureBounds::Status::kUnavailable;
  bounds.reason = j.value("reason", std::string());
  bounds.unidentifiable_poses = j.value("unidentifiable_poses", std::vector<int>());
  bounds.unidentifiable_planes = j.value("unidentifiable_planes", std::vector<int>());
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  bounds.rms.assign(table.size(), std::nullopt);
  const json rms = j.value("rms", json::object());
  for (std::size_t f = 0; f < table.size(); ++f) {
    // The number test skips null, which is what the JSON library writes for a NaN or an infinity,
    // so such a figure comes back empty.
    if (rms.contains(table[f].key) && rms[table[f].key].is_number()) bounds.rms[f] = rms[table[f].key].get<double>();
  }
  return bounds;
}

double McOverBound(double pooled_rms, const std::optional<double>& bound_rms) {
  // Written as a negated comparison so that a NaN bound is caught along with zero and negative
  // ones. A pooled RMS of 0.03 over a bound of 0.025 gives 1.2.
  if (!bound_rms || !(*bound_rms > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return pooled_rms / *bound_rms;
}

}  // namespace planarkit::lab
