// The depth sensors (depth_sensor.h): the pinhole depth camera's and the spinning lidar's models, their
// rays, one camera's cast against world patches with the plane it fits to each, and the plane fit alone.
// Rays and points are in the camera frame (+z ahead, x right, y down), metres.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "planarkit/depth_sensor.h"

namespace planarkit::python {

namespace {

// Copies the vectors to a (K, 3) array, vector i at entry 3i; an empty list gives shape (0, 3).
DoubleArray Vector3ListArray(const VecVector3d& vectors) {
  DoubleArray array = NewArray({static_cast<py::ssize_t>(vectors.size()), 3});
  for (std::size_t i = 0; i < vectors.size(); ++i) Eigen::Map<Eigen::Vector3d>(array.mutable_data() + 3 * i) = vectors[i];
  return array;
}

// Builds a new sensor from the model on each call, so the model is validated and its current field
// values are used. The rows keep the order of rays_c().
DoubleArray Rays(const py::handle& model) { return Vector3ListArray(SensorOf(model).rays_c()); }

// Checks the fit settings for both observe_planes and fit_plane, raising ValueError for the first
// one out of range.
PlaneFitOptions FitOptionsFrom(int min_points, const std::string& sigma_at, int reweightings, double min_incidence,
                               double min_spread_sigmas) {
  PlaneFitOptions options;
  // Three is the fewest points that can determine a plane.
  if (min_points < 3) throw py::value_error("min_points: at least 3, got " + std::to_string(min_points));
  if (reweightings < 0) throw py::value_error("reweightings: at least 0, got " + std::to_string(reweightings));
  // The negated forms here and below also refuse NaN, which would pass a plain out-of-range test.
  if (!(min_incidence > 0.0 && min_incidence <= 1.0)) throw py::value_error("min_incidence: must lie in (0, 1]");
  if (!(min_spread_sigmas >= 0.0)) throw py::value_error("min_spread_sigmas: must be non-negative");
  if (sigma_at != "measured" && sigma_at != "true") {
    throw py::value_error("sigma_at: '" + sigma_at + "' is not one of measured, true");
  }
  options.min_points = min_points;
  // The check above has left two possible strings, so anything but "true" means measured.
  options.sigma_at = sigma_at == "true" ? RaySigmaRange::kTrue : RaySigmaRange::kMeasured;
  options.reweightings = reweightings;
  options.min_incidence = min_incidence;
  options.min_spread_sigmas = min_spread_sigmas;
  return options;
}

// Both bindings return this record, so a key added or renamed here changes the two of them
// together. The vectors and the matrix are copied, so the dict outlives `fit`.
py::dict FitRecord(const FittedPlane& fit) {
  py::dict record;
  record["patch"] = fit.patch;
  record["num_points"] = fit.num_points;
  record["normal"] = VectorArray(fit.normal_c);
  record["distance"] = fit.distance_m;
  record["closest_point"] = VectorArray(fit.closest_point_c);
  record["covariance"] = MatrixArray(fit.covariance_c);
  return record;
}

// Row i of the three arrays describes the same point: its position, its ray and its deviation.
py::dict PointsRecord(const std::vector<RayPoint>& points) {
  DoubleArray p_c = NewArray({static_cast<py::ssize_t>(points.size()), 3});
  DoubleArray u_c = NewArray({static_cast<py::ssize_t>(points.size()), 3});
  DoubleArray sigmas = NewArray({static_cast<py::ssize_t>(points.size())});
  for (std::size_t i = 0; i < points.size(); ++i) {
    Eigen::Map<Eigen::Vector3d>(p_c.mutable_data() + 3 * i) = points[i].p_c;
    Eigen::Map<Eigen::Vector3d>(u_c.mutable_data() + 3 * i) = points[i].u_c;
    sigmas.mutable_data()[i] = points[i].sigma_m;
  }
  py::dict record;
  record["points"] = p_c;
  record["rays"] = u_c;
  record["sigmas"] = sigmas;
  return record;
}

SE3Pose PoseOf(const py::handle& pose) {
  // An SE3Pose is taken as it is; anything else must convert to a 7-vector, which PoseFromBlock
  // turns into a pose.
  if (py::isinstance<SE3Pose>(pose)) return pose.cast<SE3Pose>();
  const DoubleArray block = CheckedArray(pose, "pose", {SE3Pose::kBlockSize});
  return PoseFromBlock(block.data(), "pose");
}

std::vector<PlanarPatch> PatchesFrom(const py::handle& value) {
  const DoubleArray corners = CheckedArray(value, "patches", {-1, 4, 3});
  std::vector<PlanarPatch> patches(static_cast<std::size_t>(corners.shape(0)));
  for (std::size_t q = 0; q < patches.size(); ++q) {
    // A patch takes 12 doubles and a corner 3, so corner 1 of patch 2 starts at entry 27. The
    // corner order is kept as given; only the shape and finiteness have been checked.
    for (std::size_t c = 0; c < 4; ++c) patches[q].corners_w[c] = Eigen::Vector3d(corners.data() + 12 * q + 3 * c);
  }
  return patches;
}

// One camera's cast: {"fits": [per fitted patch, in patch order], "hits_per_patch": (Q,), and with
// keep_points "points": {patch: {"points", "rays", "sigmas"}} of every patch with enough hits for a fit}.
py::dict ObservePlanesOf(const py::handle& sensor_model, const py::handle& pose, const py::handle& patches_value,
                         const py::handle& normal_draws_value, int min_points, const std::string& sigma_at,
                         int reweightings, double min_incidence, double min_spread_sigmas, bool keep_points) {
  // Everything that reads a Python object comes before the cast, because the cast runs with the
  // interpreter lock released.
  const DepthSensor sensor = SensorOf(sensor_model);
  const SE3Pose T_cw = PoseOf(pose);
  const std::vector<PlanarPatch> patches_w = PatchesFrom(patches_value);
  const PlaneFitOptions options = FitOptionsFrom(min_points, sigma_at, reweightings, min_incidence, min_spread_sigmas);
  const py::ssize_t rays = static_cast<py::ssize_t>(sensor.rays_c().size());
  // Zero draws move each hit by zero deviations, which is how None comes to mean no noise.
  std::vector<double> draws(static_cast<std::size_t>(rays), 0.0);
  if (!normal_draws_value.is_none()) {
    // Exactly one draw per ray is required, so the length depends on the sensor's stride, rings or
    // step.
    const DoubleArray given = CheckedArray(normal_draws_value, "normal_draws", {rays});
    std::copy(given.data(), given.data() + rays, draws.begin());
  }
  std::size_t next = 0;
  // Hands out the draws in sequence, with `next` as the position shared between calls. For draw i
  // to belong to ray i, ObservePlanes must ask once per ray, in ray order, and never more often
  // than there are rays.
  const StandardNormal standard_normal = [&draws, &next]() { return draws[next++]; };
  // The handler runs while the lock is released, so it can only store C++ copies here; they become
  // NumPy arrays after the cast.
  std::vector<std::pair<int, std::vector<RayPoint>>> kept;
  PatchPointsHandler handler;
  // Without keep_points the handler stays default-constructed and no points are copied.
  if (keep_points) handler = [&kept](int patch, const std::vector<RayPoint>& points) { kept.emplace_back(patch, points); };
  CameraPlaneFits fits;
  {
    // `fits` is declared outside this scope so that it survives it; the lock is held again before
    // the first Python list is made.
    py::gil_scoped_release release;
    fits = ObservePlanes(sensor, T_cw, patches_w, options, standard_normal, handler);
  }
  py::list planes;
  // The list holds fitted patches only, so a position in it is not a patch number; the record's
  // "patch" entry is. The hit counts below are indexed by patch directly.
  for (const FittedPlane& fit : fits.planes) planes.append(FitRecord(fit));
  py::array_t<int> hits(static_cast<py::ssize_t>(fits.hits_per_patch.size()));
  std::copy(fits.hits_per_patch.begin(), fits.hits_per_patch.end(), hits.mutable_data());
  py::dict out;
  out["fits"] = planes;
  out["hits_per_patch"] = hits;
  if (keep_points) {
    py::dict points;
    // Keyed by patch number, so that a record can be matched to its fit through "patch".
    for (const auto& [patch, patch_points] : kept) points[py::int_(patch)] = PointsRecord(patch_points);
    out["points"] = points;
  }
  return out;
}

// The fit of FitPlane to points (K × 3) along their unit rays (K × 3) with their deviations along the rays
// (K,); None when the fit is refused.
py::object FitPlaneOf(const py::handle& points_value, const py::handle& rays_value, const py::handle& sigmas_value,
                      int reweightings, double min_incidence, double min_spread_sigmas) {
  const DoubleArray p_c = CheckedArray(points_value, "points", {-1, 3});
  const py::ssize_t k = p_c.shape(0);
  // The number of points fixes the length of the other two arrays, so a mismatch is reported as a
  // wrong shape of rays or sigmas.
  const DoubleArray u_c = CheckedArray(rays_value, "rays", {k, 3});
  const DoubleArray sigmas = CheckedArray(sigmas_value, "sigmas", {k});
  std::vector<RayPoint> points(static_cast<std::size_t>(k));
  for (py::ssize_t i = 0; i < k; ++i) {
    RayPoint& point = points[static_cast<std::size_t>(i)];
    point.p_c = Eigen::Vector3d(p_c.data() + 3 * i);
    point.u_c = Eigen::Vector3d(u_c.data() + 3 * i);
    // Rays are checked, not normalised. The tolerance is tight: a length of 1.00000001 is off by
    // 1e-8 and is refused, so rays normalised in single precision can fail here.
    if (std::abs(point.u_c.norm() - 1.0) > 1e-9) {
      throw py::value_error("rays: row " + std::to_string(i) + " is not a unit vector");
    }
    point.sigma_m = sigmas.at(i);
    if (!(point.sigma_m > 0.0)) throw py::value_error("sigmas: entry " + std::to_string(i) + " is not positive");
  }
  // min_points and sigma_at are not arguments of fit_plane, so they are fixed at 3 and "measured";
  // the other settings get the same checks as in observe_planes.
  const PlaneFitOptions options = FitOptionsFrom(3, "measured", reweightings, min_incidence, min_spread_sigmas);
  FittedPlane fit;
  // Points that do not give a plane are an ordinary outcome and return None; malformed input has
  // already raised ValueError above.
  if (!FitPlane(points, options, &fit)) return py::none();
  return FitRecord(fit);
}

}  // namespace

// Turns either model type into a DepthSensor and refuses any other object. Python can assign the
// models' fields freely, so Valid() is tested here, at each use, rather than when a field is set.
DepthSensor SensorOf(const py::handle& model) {
  if (py::isinstance<DepthCameraModel>(model)) {
    // The reference avoids a copy and stays good for the call, as the Python object owns the
    // model.
    const auto& camera = model.cast<const DepthCameraModel&>();
    if (!camera.Valid()) throw py::value_error("sensor: the DepthCameraModel has a field outside its domain");
    return DepthSensor::PinholeDepthCamera(camera);
  }
  if (py::isinstance<LidarModel>(model)) {
    const auto& lidar = model.cast<const LidarModel&>();
    if (!lidar.Valid()) throw py::value_error("sensor: the LidarModel has a field outside its domain");
    return DepthSensor::SpinningLidar(lidar);
  }
  throw py::value_error("sensor: expected a planarkit.DepthCameraModel or planarkit.LidarModel");
}

void BindDepthSensors(py::module_& m) {
  // The fields are plain read-write attributes with no check on assignment: a bad value surfaces
  // as a ValueError from rays() or observe_planes, or can be tested beforehand with valid(). The
  // rays method goes through the same SensorOf path as the cast, so its rows line up with
  // normal_draws.
  py::class_<DepthCameraModel>(m, "DepthCameraModel", R"doc(
A pinhole depth camera: width_px x height_px pixels over horizontal_fov_deg, every pixel_stride-th column and
row casting a ray; the depth z has deviation depth_noise_a_m + depth_noise_b_per_m z^2 (metres), and hits
nearer than min_depth_m or farther than max_depth_m (along the optical axis) return nothing.)doc")
      .def(py::init<>())
      .def_readwrite("width_px", &DepthCameraModel::width_px)
      .def_readwrite("height_px", &DepthCameraModel::height_px)
      .def_readwrite("horizontal_fov_deg", &DepthCameraModel::horizontal_fov_deg)
      .def_readwrite("pixel_stride", &DepthCameraModel::pixel_stride)
      .def_readwrite("depth_noise_a_m", &DepthCameraModel::depth_noise_a_m)
      .def_readwrite("depth_noise_b_per_m", &DepthCameraModel::depth_noise_b_per_m)
      .def_readwrite("min_depth_m", &DepthCameraModel::min_depth_m)
      .def_readwrite("max_depth_m", &DepthCameraModel::max_depth_m)
      .def("valid", &DepthCameraModel::Valid)
      .def("rays", [](const py::object& self) { return Rays(self); },
           "The unit rays in the camera frame (K x 3), rows top to bottom, each row left to right.");
  // Bound in the same way as the camera; a further sensor type would also need its own branch in
  // SensorOf.
  py::class_<LidarModel>(m, "LidarModel", R"doc(
A spinning multi-beam lidar about the camera's y axis: `rings` beams over vertical_fov_deg, firing every
horizontal_step_deg of azimuth (from +z towards +x), range deviation range_noise_m, hits outside
[min_range_m, max_range_m] returning nothing.)doc")
      .def(py::init<>())
      .def_readwrite("rings", &LidarModel::rings)
      .def_readwrite("vertical_fov_deg", &LidarModel::vertical_fov_deg)
      .def_readwrite("horizontal_step_deg", &LidarModel::horizontal_step_deg)
      .def_readwrite("range_noise_m", &LidarModel::range_noise_m)
      .def_readwrite("min_range_m", &LidarModel::min_range_m)
      .def_readwrite("max_range_m", &LidarModel::max_range_m)
      .def("valid", &LidarModel::Valid)
      .def("rays", [](const py::object& self) { return Rays(self); },
           "The unit rays in the camera frame (K x 3), azimuth after azimuth, each ring from the lowest up.");
  // These defaults are what Python callers get: FitOptionsFrom overwrites all five settings, so
  // changing the defaults of PlaneFitOptions alone has no effect here. The sensor, pose and array
  // arguments arrive as plain handles, which lets the helpers raise a ValueError with the
  // argument's name instead of pybind11's TypeError.
  m.def("observe_planes", &ObservePlanesOf, py::arg("sensor"), py::arg("pose"), py::arg("patches"),
        py::arg("normal_draws") = py::none(), py::arg("min_points") = 30, py::arg("sigma_at") = "measured",
        py::arg("reweightings") = 3, py::arg("min_incidence") = 1e-3, py::arg("min_spread_sigmas") = 5.0,
        py::arg("keep_points") = false, R"doc(
Casts the sensor's rays from the world-to-camera pose (SE3Pose or 7-vector) against world patches (Q x 4 x 3
corners, in order around a convex quadrilateral), moves each hit along its ray by its deviation times the
ray's standard normal draw (normal_draws: one per ray in ray order; None: no noise), and fits a plane to each
patch with at least min_points hits. Returns {"fits": [{"patch", "num_points", "normal", "distance",
"closest_point", "covariance"} in the camera frame], "hits_per_patch": (Q,)} and, with keep_points,
"points": {patch: {"points": K x 3, "rays": K x 3, "sigmas": (K,)}}.)doc");
  // The three fit defaults repeat those of observe_planes and have to be changed together with
  // them if the two functions are to agree.
  m.def("fit_plane", &FitPlaneOf, py::arg("points"), py::arg("rays"), py::arg("sigmas"), py::arg("reweightings") = 3,
        py::arg("min_incidence") = 1e-3, py::arg("min_spread_sigmas") = 5.0, R"doc(
The weighted total-least-squares plane of points (K x 3) measured along unit rays (K x 3) with deviations
sigmas (K,) along them: {"normal", "distance", "closest_point", "covariance" (3 x 3 of the closest point,
m^2), "num_points", "patch" (-1)}, or None when the points do not fix a plane.)doc");
}

}  // namespace planarkit::python
