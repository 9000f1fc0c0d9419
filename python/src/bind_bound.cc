// The Cramér–Rao bound of a pose–plane problem at its true poses and planes (cramer_rao.h).
#include <pybind11/stl.h>

#include <cmath>
#include <optional>

#include "arrays.h"
#include "bindings.h"
#include "planarkit/cramer_rao.h"

namespace planarkit::python {

namespace {

// Copies the Python arguments into a CramerRaoProblem that holds no reference to them, so that the
// computation can run without the interpreter lock. The pose, plane and observation counts read
// from the first three arrays fix the shapes required of the optional ones.
CramerRaoProblem BoundProblemFrom(const py::handle& poses_value, const py::handle& planes_value,
                                  const py::handle& observations_value, const py::handle& information_value,
                                  const py::handle& sigma_value, int fixed_pose, const py::handle& plane_points_value) {
  const DoubleArray poses = CheckedArray(poses_value, "poses", {-1, SE3Pose::kBlockSize});
  const DoubleArray planes = CheckedArray(planes_value, "planes", {-1, 3});
  // Rows may have 2 or 5 columns, but just the first two, the pose and plane indices, are read
  // here.
  const DoubleArray observations = CheckedArrayOf(observations_value, "observations", {{-1, 2}, {-1, 5}});
  const py::ssize_t num_observations = observations.shape(0);
  const py::ssize_t columns = observations.shape(1);
  const py::ssize_t num_poses = poses.shape(0);
  const py::ssize_t num_planes = planes.shape(0);

  // With neither information nor sigma given, this identity stays as it is, which amounts to a
  // sigma of 1.
  Eigen::Matrix3d isotropic = Eigen::Matrix3d::Identity();
  std::optional<DoubleArray> information;  // Λ per observation, when given
  if (!information_value.is_none()) {
    if (!sigma_value.is_none()) throw py::value_error("cramer_rao_bound: give information or sigma, not both");
    information = CheckedArray(information_value, "information", {num_observations, 3, 3});
  } else if (!sigma_value.is_none()) {
    const double sigma = sigma_value.cast<double>();
    // The negated test also refuses NaN, for which every comparison is false.
    if (!(sigma > 0.0 && std::isfinite(sigma))) throw py::value_error("sigma: must be positive and finite");
    // The information is I/σ²: a sigma of 0.01 gives 10,000 on the diagonal.
    isotropic /= sigma * sigma;
  }
  // With no poses the range is empty, so any fixed_pose is refused here.
  if (fixed_pose < 0 || fixed_pose >= num_poses) {
    throw py::value_error("fixed_pose: " + std::to_string(fixed_pose) + " out of range [0, " +
                          std::to_string(num_poses) + ")");
  }

  CramerRaoProblem problem;
  problem.fixed_pose = fixed_pose;
  for (py::ssize_t i = 0; i < num_poses; ++i) {
    problem.poses.push_back(PoseFromBlock(poses.data() + 7 * i, "poses: row " + std::to_string(i)));
  }
  for (py::ssize_t k = 0; k < num_planes; ++k) problem.planes_w.emplace_back(planes.data() + 3 * k);
  // None leaves plane_points_w empty; otherwise there must be exactly one point per plane.
  if (!plane_points_value.is_none()) {
    const DoubleArray points = CheckedArray(plane_points_value, "plane_points", {num_planes, 3});
    for (py::ssize_t k = 0; k < num_planes; ++k) problem.plane_points_w.emplace_back(points.data() + 3 * k);
  }
  for (py::ssize_t j = 0; j < num_observations; ++j) {
    // The stride is the actual column count: row 3 starts at entry 6 with two columns and at entry
    // 15 with five.
    const double* row = observations.data() + columns * j;
    CramerRaoObservation observation;
    observation.camera = static_cast<int>(row[0]);
    observation.plane = static_cast<int>(row[1]);
    // The casts drop any fraction, so comparing back finds it: 2.5 becomes 2, which differs from
    // 2.5.
    if (row[0] != observation.camera || row[1] != observation.plane) {
      throw py::value_error("observations: row " + std::to_string(j) + ": the indices must be integers");
    }
    observation.information = information ? Eigen::Matrix3d(Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(
                                                information->data() + 9 * j))
                                          : isotropic;
    problem.observations.push_back(observation);
  }
  return problem;
}

// Copies square blocks into one (count, size, size) array. Each block must be size × size, as
// `out` moves on by size² doubles per block; the row-major map puts entry (r, c) of block b at [b,
// r, c]. No blocks give an array of shape (0, size, size).
template <typename Blocks>
DoubleArray StackedBlocks(const Blocks& blocks, py::ssize_t size) {
  DoubleArray array = NewArray({static_cast<py::ssize_t>(blocks.size()), size, size});
  double* out = array.mutable_data();
  for (const auto& block : blocks) {
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(out, size, size) = block;
    out += size * size;
  }
  return array;
}

py::dict CramerRao(const py::handle& poses, const py::handle& planes, const py::handle& observations,
                   const py::handle& information, const py::handle& sigma, int fixed_pose,
                   const py::handle& plane_points, int max_reduced_parameters) {
  const CramerRaoProblem problem =
      BoundProblemFrom(poses, planes, observations, information, sigma, fixed_pose, plane_points);
  CramerRaoOptions options;
  options.max_reduced_parameters = max_reduced_parameters;
  CramerRaoBound bound;
  std::string error;
  bool ok = false;
  {
    // No Python object may be touched while the lock is released; the call works on C++ values
    // only. The scope closes before the dict is built, since that needs the lock again.
    py::gil_scoped_release release;
    ok = ComputeCramerRaoBound(problem, options, &bound, &error);
  }
  // A failed computation raises, whereas `identifiable` is handed back as a value for the caller
  // to test.
  if (!ok) throw py::value_error("cramer_rao_bound: " + error);
  py::dict out;
  out["identifiable"] = bound.identifiable;
  out["unidentifiable_poses"] = bound.unidentifiable_poses;
  out["unidentifiable_planes"] = bound.unidentifiable_planes;
  out["unidentifiable_reason"] = bound.unidentifiable_reason;
  py::dict rms;
  rms["plane_normal_deg"] = bound.rms.plane_normal_deg;
  rms["plane_distance_m"] = bound.rms.plane_distance_m;
  rms["plane_at_patch_m"] = bound.rms.plane_at_patch_m;
  rms["rotation_deg"] = bound.rms.rotation_deg;
  rms["translation_m"] = bound.rms.translation_m;
  rms["ate_m"] = bound.rms.ate_m;
  out["rms"] = rms;
  out["pose_covariances"] = StackedBlocks(bound.pose_covariances, 6);
  out["plane_covariances"] = StackedBlocks(bound.plane_covariances, 3);
  return out;
}

}  // namespace

void BindBound(py::module_& m) {
  // The optional arguments default to None, which BoundProblemFrom tests for. The default of
  // max_reduced_parameters is read from a default-constructed CramerRaoOptions, so Python follows
  // a change made there.
  m.def("_cramer_rao_bound", &CramerRao, py::arg("poses"), py::arg("planes"), py::arg("observations"),
        py::arg("information") = py::none(), py::arg("sigma") = py::none(), py::arg("fixed_pose") = 0,
        py::arg("plane_points") = py::none(), py::arg("max_reduced_parameters") = CramerRaoOptions().max_reduced_parameters);
}

}  // namespace planarkit::python
