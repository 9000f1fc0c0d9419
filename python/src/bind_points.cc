// The point back-ends: PointPlaneProblem (point_plane_pairs.h), built from each (pose, plane) pair's
// camera-frame points or from their moments, and its solve by the joint adjustment (pa) or with the planes
// eliminated (pa-elim); and the range-space estimator (ml, point_ranges.h) on each pair's rays and ranges.
// Planes are Hesse blocks (n, d), the plane n·x = d in the world.
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "bindings.h"
#include "planarkit/point_plane_pairs.h"
#include "planarkit/point_ranges.h"

namespace planarkit::python {

namespace {

// The (M, 2) pose and plane indices of the pairs, each an integer in range.
std::vector<std::pair<int, int>> PairIndices(const py::handle& value, std::size_t num_poses, std::size_t num_planes) {
  // The indices arrive as float64 like the other arrays, which is why whole numbers have to be
  // verified below and not assumed.
  const DoubleArray pairs = CheckedArray(value, "pairs", {-1, 2});
  std::vector<std::pair<int, int>> indices;
  for (py::ssize_t j = 0; j < pairs.shape(0); ++j) {
    int index[2] = {0, 0};
    for (int c = 0; c < 2; ++c) {
      const double entry = pairs.at(j, c);
      // Column 0 counts against the poses and column 1 against the planes, so swapped columns are
      // caught whenever an index exceeds the other count.
      const std::size_t count = c == 0 ? num_poses : num_planes;
      // With 3 poses, 2.0 passes while 3.0, 1.5, −1.0 and NaN raise; the range test is negated so
      // that NaN fails it. The test must come before the cast below, because converting a double
      // that does not fit into an int is undefined.
      if (!(entry >= 0.0 && entry < static_cast<double>(count)) || entry != std::floor(entry)) {
        throw py::value_error("pairs: row " + std::to_string(j) + ": " + (c == 0 ? "pose" : "plane") +
                              " index is not an integer in [0, " + std::to_string(count) + ")");
      }
      index[c] = static_cast<int>(entry);
    }
    indices.emplace_back(index[0], index[1]);
  }
  return indices;
}

// Poses (N × 7) and planes (P × 4, n then d; n normalised as AddPlane does), with their fixed flags.
PointPlaneProblem PosesAndPlanes(const py::handle& poses_value, const py::handle& planes_value,
                                 const py::handle& fixed_value, const py::handle& fixed_planes_value) {
  // Both array shapes and both masks are checked before the problem is filled. The masks are sized
  // by the row counts, so fixed[i] and fixed_planes[k] exist for each row used below.
  const DoubleArray poses = CheckedArray(poses_value, "poses", {-1, SE3Pose::kBlockSize});
  const DoubleArray planes = CheckedArray(planes_value, "planes", {-1, 4});
  const std::vector<char> fixed = FixedMask(fixed_value, static_cast<std::size_t>(poses.shape(0)), "fixed");
  const std::vector<char> fixed_planes =
      FixedMask(fixed_planes_value, static_cast<std::size_t>(planes.shape(0)), "fixed_planes");
  PointPlaneProblem problem;
  for (py::ssize_t i = 0; i < poses.shape(0); ++i) {
    // Rows are added in their array order, since the pair indices refer to poses and planes by row
    // number. The stride of 7 is the pose block's length and has to change with it.
    problem.AddPose(PoseFromBlock(poses.data() + 7 * i, "poses: row " + std::to_string(i)), fixed[i] != 0);
  }
  for (py::ssize_t k = 0; k < planes.shape(0); ++k) {
    const Eigen::Vector3d n_w(planes.data() + 4 * k);
    // A zero normal has no direction to normalise, so it is refused here, where the message can
    // still name the row.
    if (n_w.norm() == 0.0) throw py::value_error("planes: row " + std::to_string(k) + ": the normal is zero");
    problem.AddPlane(n_w, planes.at(k, 3), fixed_planes[k] != 0);
  }
  return problem;
}

// Turns the library's reason for refusing a problem into a Python ValueError. The builders call it
// once their pairs are in, and the solve and the cost call it before they compute.
void CheckPointProblemOrRaise(const PointPlaneProblem& problem) {
  std::string error;
  if (!CheckPointPlaneProblem(problem, &error)) throw py::value_error(error);
}

// Reduces each pair's points to a PointMoments while reading them, so neither the point arrays nor
// the weight arrays are held by the result. The pairs are read after the poses and planes because
// their valid range comes from those sizes.
PointPlaneProblem FromPoints(const py::handle& poses, const py::handle& planes, const py::handle& pairs_value,
                             const py::list& points, const py::object& weights, const py::handle& fixed,
                             const py::handle& fixed_planes) {
  PointPlaneProblem problem = PosesAndPlanes(poses, planes, fixed, fixed_planes);
  const auto pairs = PairIndices(pairs_value, problem.poses.size(), problem.planes.size());
  // The loop below indexes points by pair number, so the two lengths must agree first. A pair
  // without points still needs an entry in the list.
  if (points.size() != pairs.size()) {
    throw py::value_error("points: one (K, 3) array per pair: " + std::to_string(pairs.size()) + " pairs, " +
                          std::to_string(points.size()) + " arrays");
  }
  if (!weights.is_none() && py::len(weights) != pairs.size()) {
    throw py::value_error("weights: one (K,) array per pair: " + std::to_string(pairs.size()) + " pairs, " +
                          std::to_string(py::len(weights)) + " arrays");
  }
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const std::string name = "points[" + std::to_string(j) + "]";
    const DoubleArray x_c = CheckedArray(points[j], name.c_str(), {-1, 3});
    // Left empty when no weights were given, and each point then counts with weight 1.
    std::optional<DoubleArray> w;
    if (!weights.is_none()) {
      const std::string weight_name = "weights[" + std::to_string(j) + "]";
      // The expected length is the pair's own K, so 40 points with 39 weights raise. Weights may
      // be any Python sequence, which is why the item is fetched by a Python integer, while points
      // is declared as a list.
      w = CheckedArray(weights[py::int_(j)], weight_name.c_str(), {x_c.shape(0)});
    }
    PointMoments moments;
    for (py::ssize_t i = 0; i < x_c.shape(0); ++i) {
      const double weight = w ? w->at(i) : 1.0;
      // Zero, negative and NaN weights all fail this negated test. To leave a point out, drop it
      // from both arrays instead of giving it weight 0.
      if (!(weight > 0.0)) {
        throw py::value_error("weights[" + std::to_string(j) + "]: entry " + std::to_string(i) + " is not positive");
      }
      moments.Add(Eigen::Vector3d(x_c.data() + 3 * i), weight);
    }
    problem.AddPair(pairs[j].first, pairs[j].second, moments);
  }
  CheckPointProblemOrRaise(problem);
  return problem;
}

// The counterpart of FromPoints for callers that already hold the moments. It fills PointMoments
// field by field and leaves the consistency of the values to the library's check at the end.
PointPlaneProblem FromMoments(const py::handle& poses, const py::handle& planes, const py::handle& pairs_value,
                              const py::handle& num_points_value, const py::handle& weight_sums_value,
                              const py::handle& centroids_value, const py::handle& scatters_value,
                              const py::handle& fixed, const py::handle& fixed_planes) {
  PointPlaneProblem problem = PosesAndPlanes(poses, planes, fixed, fixed_planes);
  const auto pairs = PairIndices(pairs_value, problem.poses.size(), problem.planes.size());
  // The number of pairs fixes the leading size of the four moment arrays: with 4 pairs the
  // centroids must be (4, 3) and the scatters (4, 3, 3).
  const py::ssize_t m = static_cast<py::ssize_t>(pairs.size());
  const DoubleArray num_points = CheckedArray(num_points_value, "num_points", {m});
  const DoubleArray weight_sums = CheckedArray(weight_sums_value, "weight_sums", {m});
  const DoubleArray centroids = CheckedArray(centroids_value, "centroids", {m, 3});
  const DoubleArray scatters = CheckedArray(scatters_value, "scatters", {m, 3, 3});
  for (py::ssize_t j = 0; j < m; ++j) {
    PointMoments moments;
    // Counts come as doubles, so 25.0 is accepted while 0.0, 2.5 and NaN raise before the cast to
    // int.
    if (!(num_points.at(j) >= 1.0) || num_points.at(j) != std::floor(num_points.at(j))) {
      throw py::value_error("num_points: entry " + std::to_string(j) + " is not a positive integer");
    }
    moments.num_points = static_cast<int>(num_points.at(j));
    moments.weight_sum = weight_sums.at(j);
    moments.centroid_c = Eigen::Vector3d(centroids.data() + 3 * j);
    // Entry (r, c) of pair j lies at offset 9j + 3r + c, the row-major order of the checked array.
    moments.scatter_c =
        Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(scatters.data() + 9 * j);
    problem.AddPair(pairs[static_cast<std::size_t>(j)].first, pairs[static_cast<std::size_t>(j)].second, moments);
  }
  CheckPointProblemOrRaise(problem);
  return problem;
}

// Writes the current poses into a new array, one block of seven per row. Changing the array in
// Python does not alter the problem.
DoubleArray PointPosesArray(const PointPlaneProblem& problem) {
  DoubleArray poses = NewArray({static_cast<py::ssize_t>(problem.poses.size()), SE3Pose::kBlockSize});
  for (std::size_t i = 0; i < problem.poses.size(); ++i) problem.poses[i].T_cw.ToBlock(poses.mutable_data() + 7 * i);
  return poses;
}

DoubleArray PointPlanesArray(const PointPlaneProblem& problem) {
  DoubleArray planes = NewArray({static_cast<py::ssize_t>(problem.planes.size()), 4});
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    Eigen::Map<Eigen::Vector4d>(planes.mutable_data() + 4 * k) = problem.planes[k].block;
  }
  return planes;
}

// (poses N × 7, planes P × 4, summary dict, the solved problem); the problem passed is left as it is.
py::tuple SolvePoints(const PointPlaneProblem& problem, const std::string& method, int iterations, int threads,
                      double function_tolerance, double gradient_tolerance, double parameter_tolerance) {
  CheckPointProblemOrRaise(problem);
  SchurSolverOptions options;
  options.max_iterations = iterations;
  options.num_threads = threads;
  options.function_tolerance = function_tolerance;
  options.gradient_tolerance = gradient_tolerance;
  options.parameter_tolerance = parameter_tolerance;
  std::string error;
  if (!options.IsValid(&error)) throw py::value_error(error);
  // The choice of solver below treats whatever is not "pa" as the eliminating one, so an unknown
  // name has to be stopped here.
  if (method != "pa" && method != "pa-elim") throw py::value_error("method: '" + method + "' is not one of pa, pa-elim");
  if (method == "pa-elim") {
    for (std::size_t k = 0; k < problem.planes.size(); ++k) {
      // The elimination has no way to hold a plane, so one fixed plane is enough to refuse the
      // method; the message names the first. With no fixed plane the loop passes, and fixed poses
      // are not restricted here.
      if (problem.planes[k].fixed) {
        throw py::value_error("method: pa-elim eliminates every plane, and plane " + std::to_string(k) + " is fixed");
      }
    }
  }
  // The solver updates the estimates in place, so it gets a private copy. The copy is made while
  // the GIL is still held, before other Python threads can run and use the object the caller
  // passed.
  PointPlaneProblem solved = problem;
  SchurSolveSummary summary;
  {
    // Other Python threads can run during the solve, so nothing in this scope may touch a Python
    // object; the options, the copy and the summary are plain C++ values. The scope ends before
    // the dict is built, because that needs the GIL again.
    py::gil_scoped_release release;
    summary = method == "pa" ? SolvePointPlaneProblem(options, solved) : SolvePointPlaneEliminated(options, solved);
  }
  // A solve without a usable result raises RuntimeError, which lets callers tell it from the
  // ValueError of bad input.
  if (!summary.usable) throw std::runtime_error("solve_points: " + summary.message);
  py::dict record = FastSummary(summary);
  record["method"] = method;
  record["plane_form"] = "hesse";
  // The std::move is just a cast, and the problem is moved from inside make_tuple, after both
  // arrays have been built from it. The order in which the arguments are evaluated therefore does
  // no harm.
  return py::make_tuple(PointPosesArray(solved), PointPlanesArray(solved), record, std::move(solved));
}

// The ml estimator on each pair's rays (K × 3, unit) and measured ranges (K,), weighed by the sensor's
// deviation: (poses N × 7, planes P × 4, summary dict with the reweighting's figures).
py::tuple SolveRanges(const py::handle& poses, const py::handle& planes, const py::handle& pairs_value,
                      const py::list& rays, const py::list& ranges, const py::handle& sensor_model,
                      const py::handle& fixed, const py::handle& fixed_planes, int iterations, int max_solves,
                      double deviation_tolerance, int threads) {
  // Built for the same checks and normalisation as the point problem; its poses and planes are
  // then copied over and its pairs stay empty.
  const PointPlaneProblem poses_and_planes = PosesAndPlanes(poses, planes, fixed, fixed_planes);
  PointRangeProblem problem;
  problem.poses = poses_and_planes.poses;
  problem.planes = poses_and_planes.planes;
  const auto sensor = std::make_shared<const DepthSensor>(SensorOf(sensor_model));
  // The lambda holds a shared pointer to a C++ sensor and no Python object, because it is called
  // while the GIL is released. The capture also keeps the sensor alive for as long as the problem
  // holds the function.
  problem.deviation = [sensor](const Eigen::Vector3d& u_c, double range_m) { return sensor->RaySigma(u_c, range_m); };
  const auto pairs = PairIndices(pairs_value, problem.poses.size(), problem.planes.size());
  if (rays.size() != pairs.size() || ranges.size() != pairs.size()) {
    throw py::value_error("rays, ranges: one array each per pair: " + std::to_string(pairs.size()) + " pairs, " +
                          std::to_string(rays.size()) + " and " + std::to_string(ranges.size()) + " arrays");
  }
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const std::string ray_name = "rays[" + std::to_string(j) + "]", range_name = "ranges[" + std::to_string(j) + "]";
    const DoubleArray u_c = CheckedArray(rays[j], ray_name.c_str(), {-1, 3});
    // The rays set the expected length, so each ray has exactly one range and index i below is
    // valid for both arrays.
    const DoubleArray t = CheckedArray(ranges[j], range_name.c_str(), {u_c.shape(0)});
    std::vector<RangePoint> points(static_cast<std::size_t>(u_c.shape(0)));
    for (std::size_t i = 0; i < points.size(); ++i) {
      points[i].u_c = Eigen::Vector3d(u_c.data() + 3 * i);
      points[i].range_m = t.data()[i];
    }
    // The vector is new in each round, so its storage can be handed over without copying the
    // points.
    problem.AddObservation(pairs[j].first, pairs[j].second, std::move(points));
  }
  std::string error;
  if (!CheckPointRangeProblem(problem, &error)) throw py::value_error(error);
  PointRangeOptions options;
  // The iteration limit applies to a single solve and max_solves to the number of reweighted
  // solves around it. The solver's three tolerances are not set here and keep their defaults.
  options.solver.max_iterations = iterations;
  options.solver.num_threads = threads;
  options.max_solves = max_solves;
  options.deviation_tolerance = deviation_tolerance;
  if (!options.solver.IsValid(&error)) throw py::value_error(error);
  if (max_solves < 1) throw py::value_error("max_solves: at least 1, got " + std::to_string(max_solves));
  PointRangeSummary summary;
  {
    py::gil_scoped_release release;
    // The estimates are written back into the local problem, which is read again below. As in
    // SolvePoints, no Python object may be used before this scope closes.
    summary = SolvePointRangeProblem(options, problem);
  }
  if (!summary.solve.usable) throw std::runtime_error("solve_ranges: " + summary.solve.message);
  py::dict record = FastSummary(summary.solve);
  record["method"] = "ml";
  record["plane_form"] = "hesse";
  record["solves"] = summary.solves;
  record["deviation_change"] = summary.deviation_change;
  record["deviations_converged"] = summary.deviations_converged;
  // A carrier without pairs that lets the two array helpers serve this problem type as well.
  PointPlaneProblem estimates;
  estimates.poses = problem.poses;
  estimates.planes = problem.planes;
  return py::make_tuple(PointPosesArray(estimates), PointPlanesArray(estimates), record);
}

}  // namespace

// No constructor is bound, so Python code gets a problem from the two static builders or as the
// last item that _solve_points returns. The two underscored functions have no default arguments:
// their caller must pass each one, including None for absent masks.
void BindPoints(py::module_& m) {
  py::class_<PointPlaneProblem>(m, "PointPlaneProblem", R"doc(
Point-to-plane adjustment on depth points: world-to-camera poses (N x 7, quaternion x y z w then the
translation), planes as Hesse blocks (P x 4: the unit normal n, then d, the plane n.x = d in the world), and
per (pose, plane) pair the camera-frame points that pose saw of that plane, each point i weighted w_i (1/m^2,
1/sigma_i^2 along its ray; 1 without weights). The cost is 1/2 sum w_i (n.x_w,i - d)^2; each pair's points
are kept as their weighted moments (count, weight sum, centroid, centred scatter).)doc")
      .def_static("from_points", &FromPoints, py::arg("poses"), py::arg("planes"), py::arg("pairs"),
                  py::arg("points"), py::arg("weights") = py::none(), py::arg("fixed") = py::none(),
                  py::arg("fixed_planes") = py::none(),
                  "pairs: M x 2 (pose index, plane index); points: M arrays K x 3 (camera frame, metres); "
                  "weights: None or M arrays (K,).")
      .def_static("from_moments", &FromMoments, py::arg("poses"), py::arg("planes"), py::arg("pairs"),
                  py::arg("num_points"), py::arg("weight_sums"), py::arg("centroids"), py::arg("scatters"),
                  py::arg("fixed") = py::none(), py::arg("fixed_planes") = py::none(),
                  "Each pair's moments: num_points (M,), weight_sums (M,), weighted centroids M x 3 and centred "
                  "scatters M x 3 x 3, in the camera frame.")
      .def_property_readonly("poses", &PointPosesArray)
      .def_property_readonly("planes", &PointPlanesArray)
      .def_property_readonly("num_pairs", [](const PointPlaneProblem& self) { return self.pairs.size(); })
      .def("cost", [](const PointPlaneProblem& self) {
        // Checking first makes a problem the library refuses raise ValueError instead of returning
        // a number.
        CheckPointProblemOrRaise(self);
        return PointPlaneCost(self);
      }, "1/2 sum w_i (n.x_w,i - d)^2 at the problem's estimates.");
  m.def("_solve_ranges", &SolveRanges, py::arg("poses"), py::arg("planes"), py::arg("pairs"), py::arg("rays"),
        py::arg("ranges"), py::arg("sensor"), py::arg("fixed"), py::arg("fixed_planes"), py::arg("iterations"),
        py::arg("max_solves"), py::arg("deviation_tolerance"), py::arg("threads"));
  m.def("_solve_points", &SolvePoints, py::arg("problem"), py::arg("method"), py::arg("iterations"),
        py::arg("threads"), py::arg("function_tolerance"), py::arg("gradient_tolerance"),
        py::arg("parameter_tolerance"));
}

}  // namespace planarkit::python
