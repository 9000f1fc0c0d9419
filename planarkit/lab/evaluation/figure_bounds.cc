/*
 * Computes the lowest RMS error that any unbiased estimate could reach at a scene's true geometry,
 * and passes it on per accuracy figure. A Cramér–Rao problem is built from the true poses and
 * planes, then given one information matrix per observation or, for the point model, one set of
 * point moments per observation. With a depth sensor both come from the same noise-free cast;
 * without one the problem is solved at unit noise and the result scaled afterwards. The same
 * problems also supply the covariance behind the NEES bands, and the JSON pair carries finished
 * bounds between runs.
 */
#include "planarkit/lab/evaluation/figure_bounds.h"

#include <Eigen/Cholesky>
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
constexpr BoundedFigure kBoundedFigures[] = {
    {&ErrorFigures::plane_normal_deg, &PredictedFigureRms::plane_normal_deg},
    {&ErrorFigures::plane_distance_m, &PredictedFigureRms::plane_distance_m},
    {&ErrorFigures::plane_at_patch_m, &PredictedFigureRms::plane_at_patch_m},
    {&ErrorFigures::rotation_deg, &PredictedFigureRms::rotation_deg},
    {&ErrorFigures::translation_m, &PredictedFigureRms::translation_m},
    {&ErrorFigures::ate_m, &PredictedFigureRms::ate_m},
};

// These words are also what FigureBoundsFromJson compares against, so the two must change
// together. The unavailable case leaves the switch to share the final return, which keeps a result
// for values outside the enum.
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

using Matrix3dMap =
    std::map<int, Eigen::Matrix3d, std::less<int>, Eigen::aligned_allocator<std::pair<const int, Eigen::Matrix3d>>>;
using MomentsMap =
    std::map<int, PointMoments, std::less<int>, Eigen::aligned_allocator<std::pair<const int, PointMoments>>>;

// What the noise-free cast of every camera gives the bounds, by scene plane: the covariance of the fit of
// its points (as FitDepthMeasurements fits them, without the spread test the plan made) and, for the
// planes of the plan, the moments of those true points with the point model's exact weights
// (PointInformationMoments).
struct TrueCast {
  std::vector<Matrix3dMap> covariance;
  std::vector<MomentsMap> moments;
};

// One ObservePlanes call per camera fills both maps: the callback receives the points of a patch
// and reduces them to moments, while the returned fits supply the covariances.
TrueCast CastTruePoints(const PreparedScene& prepared, const ExperimentConfig& config) {
  const std::vector<PlanarPatch> patches_w = ScenePatches(prepared.scene);
  PlaneFitOptions options;
  options.min_points = config.sensor.min_points;
  options.min_spread_sigmas = 0.0;
  // Each planned scene plane's true unit normal.
  std::map<int, Eigen::Vector3d, std::less<int>, Eigen::aligned_allocator<std::pair<const int, Eigen::Vector3d>>>
      normal_w;
  // The plan numbers its planes by k, whereas the cast reports scene patches, so the normals are
  // stored under the scene index. With scene_plane = {4, 7}, the normal of truth.planes[1] is
  // found under 7.
  for (std::size_t k = 0; k < prepared.plan.scene_plane.size(); ++k) {
    normal_w[prepared.plan.scene_plane[k]] = prepared.truth.planes[k].normalized();
  }
  TrueCast cast;
  // One map per camera exists even where a camera sees nothing, so the callers can index by camera
  // before they look up a plane.
  cast.covariance.resize(prepared.scene.poses.size());
  cast.moments.resize(prepared.scene.poses.size());
  for (std::size_t j = 0; j < prepared.scene.poses.size(); ++j) {
    const SE3Pose& T_cw = prepared.scene.poses[j];
    // Patches outside the plan have no entry in normal_w and are skipped. The world normal is
    // turned by R_cw because the moments are taken in the camera's frame.
    const auto compact = [&](int patch, const std::vector<RayPoint>& points) {
      const auto n = normal_w.find(patch);
      if (n == normal_w.end()) return;
      cast.moments[j][patch] = PointInformationMoments(points, T_cw.rotationMatrix() * n->second);
    };
    // The noise source returns zero on every call, so the fits describe the true patches while
    // their covariances still reflect the sensor's deviations.
    const CameraPlaneFits fits =
        ObservePlanes(*prepared.depth_sensor, T_cw, patches_w, options, [] { return 0.0; }, compact);
    for (const FittedPlane& fit : fits.planes) cast.covariance[j][fit.patch] = fit.covariance_c;
  }
  return cast;
}

// Each observation's information, in plan order: the inverse of its fit's covariance.
std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> DepthInformation(
    const PreparedScene& prepared, const TrueCast& cast) {
  std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> information;
  for (const Observation& observation : prepared.plan.observations) {
    // An observation holds the plan's plane index, but the covariance maps are keyed by scene
    // plane, hence the translation through scene_plane.
    const int s = prepared.plan.scene_plane[static_cast<std::size_t>(observation.plane)];
    const Matrix3dMap& fits = cast.covariance[static_cast<std::size_t>(observation.camera)];
    const auto fit = fits.find(s);
    // The plan made every observation from this very cast; a missing fit would be a zero information.
    const Eigen::Matrix3d inverse =
        fit == fits.end() ? Eigen::Matrix3d::Zero() : Eigen::Matrix3d(fit->second.inverse());
    // A numerical inverse is symmetric only up to rounding; averaging it with its transpose makes
    // the information exactly symmetric.
    information.push_back(0.5 * (inverse + inverse.transpose()));
  }
  return information;
}

// The problem's true poses and planes, without observations.
CramerRaoProblem TrueGeometry(const PreparedScene& prepared) {
  CramerRaoProblem problem;
  problem.poses.assign(prepared.truth.poses.begin(), prepared.truth.poses.end());
  problem.planes_w = prepared.truth.planes;
  problem.plane_points_w = prepared.plane_centres_w;
  problem.fixed_pose = kFixedPose;
  return problem;
}

// Besides reporting a failure, this gives BoundsOf its blank start: rms already has one empty slot
// per table entry, so it can be written by table index.
FigureBounds Unavailable(const std::string& reason) {
  FigureBounds bounds;
  bounds.rms.assign(ErrorFigureTable().size(), std::nullopt);
  bounds.reason = reason;
  return bounds;
}

// The figures' bounds of a problem, each prediction times `scale`.
FigureBounds BoundsOf(const CramerRaoProblem& problem, double scale) {
  // There are three outcomes. A failed computation becomes unavailable with the error as its
  // reason, an unidentifiable scene keeps the lists of poses and planes at fault but no figures,
  // and the rest is bounded.
  CramerRaoBound bound;
  std::string error;
  if (!ComputeCramerRaoBound(problem, CramerRaoOptions(), &bound, &error)) return Unavailable(error);
  FigureBounds bounds = Unavailable("");
  if (!bound.identifiable) {
    bounds.status = FigureBounds::Status::kUnidentifiable;
    bounds.reason = bound.unidentifiable_reason;
    bounds.unidentifiable_poses = bound.unidentifiable_poses;
    bounds.unidentifiable_planes = bound.unidentifiable_planes;
    return bounds;
  }
  bounds.status = FigureBounds::Status::kBounded;
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  for (std::size_t f = 0; f < table.size(); ++f) {
    // Figures are matched by member pointer rather than by position, so the table and
    // kBoundedFigures may be ordered differently. A figure without an entry here keeps its empty
    // slot. At a scale of 0.01, a prediction of 2.5 is stored as 0.025.
    for (const BoundedFigure& bounded : kBoundedFigures) {
      if (table[f].member == bounded.figure) bounds.rms[f] = scale * (bound.rms.*bounded.prediction);
    }
  }
  return bounds;
}

}  // namespace

CramerRaoProblem BoundProblem(const PreparedScene& prepared, const ExperimentConfig& config) {
  CramerRaoProblem problem = TrueGeometry(prepared);
  // The cast is costly and needs a sensor, so it is skipped for measured planes. The empty vector
  // that results is not indexed, because the loop below tests the same condition.
  const auto depth = prepared.depth_sensor ? DepthInformation(prepared, CastTruePoints(prepared, config))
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

CramerRaoProblem PointBoundProblem(const PreparedScene& prepared, const ExperimentConfig& config) {
  CramerRaoProblem problem = TrueGeometry(prepared);
  if (!prepared.depth_sensor) return problem;
  const TrueCast cast = CastTruePoints(prepared, config);
  for (const Observation& observation : prepared.plan.observations) {
    // As in DepthInformation, the plan's plane index is translated to the scene plane that keys
    // the maps.
    const int s = prepared.plan.scene_plane[static_cast<std::size_t>(observation.plane)];
    const MomentsMap& moments = cast.moments[static_cast<std::size_t>(observation.camera)];
    CramerRaoPointPair pair;
    pair.camera = observation.camera;
    pair.plane = observation.plane;
    // The plan made every observation from this very cast; a missing pair has no weight, which the bound
    // refuses.
    if (const auto found = moments.find(s); found != moments.end()) pair.moments = found->second;
    problem.point_pairs.push_back(pair);
  }
  return problem;
}

FigureBounds SceneBounds(const PreparedScene& prepared, const ExperimentConfig& config) {
  // This test comes before BoundProblem, which must not be given a problem file.
  if (prepared.given_problem) return Unavailable("a problem file's measurements come with no known noise");
  // With measured planes the information above is that of σ = 1 m: every prediction scales with σ.
  const double scale = prepared.depth_sensor ? 1.0 : config.noise.measurement_m;
  return BoundsOf(BoundProblem(prepared, config), scale);
}

FigureBounds ScenePointBounds(const PreparedScene& prepared, const ExperimentConfig& config) {
  if (prepared.given_problem || !prepared.depth_sensor) return Unavailable("the point model needs a depth sensor");
  // The moments already contain the sensor's deviations, so no further scaling applies.
  return BoundsOf(PointBoundProblem(prepared, config), 1.0);
}

NeesBandVariances SceneNeesBandVariances(const PreparedScene& prepared, const ExperimentConfig& config,
                                         bool point_model) {
  if (prepared.given_problem || (point_model && !prepared.depth_sensor)) return {};
  const CramerRaoProblem problem = point_model ? PointBoundProblem(prepared, config) : BoundProblem(prepared, config);
  // One pose is held fixed, which leaves six unknowns for each other pose and three for each
  // plane: 5 poses and 4 planes give 6·4 + 3·4 = 36.
  const int free_poses = static_cast<int>(problem.poses.size()) - 1;
  const int planes = static_cast<int>(problem.planes_w.size());
  // The size is checked before the matrix is built, since dense storage grows with the square of
  // the unknowns and the factorisation with their cube.
  if (6 * free_poses + 3 * planes > kMaxJointNeesUnknowns) return {};
  const Eigen::MatrixXd information = DenseFisherInformation(problem);
  // The covariance is later split by the counts of free poses and planes, so a matrix of another
  // size cannot be used.
  if (information.rows() != 6 * free_poses + 3 * planes) return {};
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(information);
  // LDLT can report success on a singular or indefinite matrix, so the pivots are tested as well:
  // one that is zero or negative means that some direction is not determined. The negated
  // comparison also refuses a NaN minimum.
  if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().minCoeff() > 0.0)) return {};
  const Eigen::MatrixXd covariance = ldlt.solve(Eigen::MatrixXd::Identity(information.rows(), information.cols()));
  return NeesBandVariancesOf(covariance, free_poses, planes);
}

json FigureBoundsJson(const FigureBounds& bounds) {
  json rms = json::object();
  const std::vector<ErrorFigureInfo>& table = ErrorFigureTable();
  // The loop ends at the shorter of the two lists, so a default FigureBounds, whose rms is empty,
  // gives an empty object. Figures without a value are left out rather than written as null.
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

// Missing keys fall back to defaults, and an unknown status word reads as unavailable. Figures are
// looked up by key, so a stored object still loads after the table is reordered or extended.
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
    // The JSON library writes NaN and infinity as null, which is not a number, so such a figure
    // comes back as an empty slot.
    if (rms.contains(table[f].key) && rms[table[f].key].is_number()) bounds.rms[f] = rms[table[f].key].get<double>();
  }
  return bounds;
}

double McOverBound(double pooled_rms, const std::optional<double>& bound_rms) {
  // Written as a negated comparison so that a NaN bound also ends here, together with the zero
  // bound of zero noise. Otherwise a pooled RMS of 0.012 against a bound of 0.010 gives 1.2.
  if (!bound_rms || !(*bound_rms > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  return pooled_rms / *bound_rms;
}

}  // namespace planarkit::lab
