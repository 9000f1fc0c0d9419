// Problem: poses, planes and plane observations, from arrays or record by record, and the scene file.
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "arrays.h"
#include "bindings.h"
#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"

namespace planarkit::python {

namespace {

// An index held in a float64 array (an observation's pose or plane column): integral and in [0, count).
int IndexFrom(double value, std::size_t count, const char* what, py::ssize_t row) {
  // For a count of 3, the values 0.0 to 2.0 in whole steps pass, and 3.0, 0.5, −1.0 and NaN raise.
  // The negated range test is what catches NaN. A count of 0 refuses each value, so an observation
  // cannot come before its pose and plane.
  if (!(value >= 0.0 && value < static_cast<double>(count)) || value != std::floor(value)) {
    std::ostringstream why;
    why << "observations: row " << row << ": " << what << " index " << value << " is not an integer in [0, " << count
        << ")";
    throw py::value_error(why.str());
  }
  return static_cast<int>(value);
}

void CheckPlaneOffOrigin(const Eigen::Vector3d& v_w, const std::string& what) {
  // The vector is normal times distance, so at the origin the normal is lost and the plane
  // undefined. The negation makes a NaN component raise as well.
  if (!(v_w.squaredNorm() > 0.0)) {
    throw py::value_error(what + ": a closest-point vector must lie off the world origin");
  }
}

// Shared by from_arrays and add_observation, so both store an observation the same way. The
// pointer is either null, which leaves whitened at its default, or leads to nine row-major doubles
// that are copied here. The indices must already have been checked.
PosePlaneProblem::Observation ObservationOf(int pose, int plane, const Eigen::Vector3d& m_c,
                                            const double* sqrt_information) {
  PosePlaneProblem::Observation observation;
  observation.pose = pose;
  observation.plane = plane;
  observation.m_c = m_c;
  if (sqrt_information != nullptr) {
    observation.whitened = true;
    observation.sqrt_information = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(sqrt_information);
  }
  return observation;
}

// Converts and checks the array shapes and masks first, then fills poses, planes and observations
// in that order. Row numbers become indices, so row 2 of poses is what a 2.0 in the first
// observation column means.
ModuleProblem FromArrays(const py::handle& poses_value, const py::handle& planes_value,
                         const py::handle& observations_value, const py::handle& sqrt_information_value,
                         const py::handle& fixed_value, const py::handle& fixed_planes_value) {
  const DoubleArray poses = CheckedArray(poses_value, "poses", {-1, SE3Pose::kBlockSize});
  const DoubleArray planes = CheckedArray(planes_value, "planes", {-1, 3});
  const DoubleArray observations = CheckedArray(observations_value, "observations", {-1, 5});
  const py::ssize_t num_observations = observations.shape(0);
  std::optional<DoubleArray> sqrt_information;  // S per observation, when given
  if (!sqrt_information_value.is_none()) {
    // The leading size is tied to the observations: with 6 of them the array must be (6, 3, 3),
    // one matrix each. A single shared 3×3 is not accepted.
    sqrt_information = CheckedArray(sqrt_information_value, "sqrt_information", {num_observations, 3, 3});
  }
  const std::size_t num_poses = static_cast<std::size_t>(poses.shape(0));
  const std::size_t num_planes = static_cast<std::size_t>(planes.shape(0));
  const std::vector<char> fixed = FixedMask(fixed_value, num_poses, "fixed");
  const std::vector<char> fixed_planes = FixedMask(fixed_planes_value, num_planes, "fixed_planes");

  // The true poses and planes of the result are left empty, which is how the rest of the code
  // recognises a problem without ground truth.
  ModuleProblem result;
  PosePlaneProblem& problem = result.problem;
  problem.poses.resize(num_poses);
  for (std::size_t i = 0; i < num_poses; ++i) {
    // The row number goes into the message, so a bad quaternion in a large array can be found.
    problem.poses[i].T_cw = PoseFromBlock(poses.data() + 7 * i, "poses: row " + std::to_string(i));
    problem.poses[i].fixed = fixed[i] != 0;
  }
  problem.planes.resize(num_planes);
  for (std::size_t k = 0; k < num_planes; ++k) {
    problem.planes[k].v_w = Eigen::Vector3d(planes.data() + 3 * k);
    problem.planes[k].fixed = fixed_planes[k] != 0;
    CheckPlaneOffOrigin(problem.planes[k].v_w, "planes: row " + std::to_string(k));
  }
  problem.observations.reserve(static_cast<std::size_t>(num_observations));
  const double* row = observations.data();
  // Each row holds five doubles: the pose index, the plane index, then the measured vector from
  // offset 2. The pointer advances together with j, which is still needed for the messages and for
  // the matrix offset.
  for (py::ssize_t j = 0; j < num_observations; ++j, row += 5) {
    const int pose = IndexFrom(row[0], num_poses, "pose", j);
    const int plane = IndexFrom(row[1], num_planes, "plane", j);
    // Matrix j starts at 9j, so the one of observation 2 covers entries 18 to 26. Null means that
    // the observation is stored without one.
    const double* S = sqrt_information ? sqrt_information->data() + 9 * j : nullptr;
    problem.observations.push_back(ObservationOf(pose, plane, Eigen::Vector3d(row + 2), S));
  }
  return result;
}

DoubleArray PosesArray(const std::vector<PosePlaneProblem::Pose, Eigen::aligned_allocator<PosePlaneProblem::Pose>>& poses) {
  DoubleArray array = NewArray({static_cast<py::ssize_t>(poses.size()), SE3Pose::kBlockSize});
  for (std::size_t i = 0; i < poses.size(); ++i) poses[i].T_cw.ToBlock(array.mutable_data() + 7 * i);
  return array;
}

// An empty list stands for no ground truth and becomes None, not a (0, 7) array. The std::move
// hands the array's reference over to the more general return type.
py::object PoseListArray(const std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>>& poses) {
  if (poses.empty()) return py::none();
  DoubleArray array = NewArray({static_cast<py::ssize_t>(poses.size()), SE3Pose::kBlockSize});
  for (std::size_t i = 0; i < poses.size(); ++i) poses[i].ToBlock(array.mutable_data() + 7 * i);
  return std::move(array);
}

// Follows the same rule as PoseListArray: None for an empty list, otherwise one row of three per
// vector.
py::object VectorListArray(const std::vector<Eigen::Vector3d>& vectors) {
  if (vectors.empty()) return py::none();
  DoubleArray array = NewArray({static_cast<py::ssize_t>(vectors.size()), 3});
  for (std::size_t k = 0; k < vectors.size(); ++k) Eigen::Map<Eigen::Vector3d>(array.mutable_data() + 3 * k) = vectors[k];
  return std::move(array);
}

// Produces the five-column layout that from_arrays reads. The int indices are stored as doubles,
// which hold them exactly, so they pass IndexFrom's whole-number test on the way back.
DoubleArray ObservationsArray(const PosePlaneProblem& problem) {
  DoubleArray array = NewArray({static_cast<py::ssize_t>(problem.observations.size()), 5});
  double* row = array.mutable_data();
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    row[0] = observation.pose;
    row[1] = observation.plane;
    Eigen::Map<Eigen::Vector3d>(row + 2) = observation.m_c;
    row += 5;
  }
  return array;
}

// M×3×3, the identity for an observation without one; None when no observation carries one.
py::object SqrtInformationArray(const PosePlaneProblem& problem) {
  // A first pass decides whether there is anything to report; one observation with a matrix is
  // enough to produce the full array.
  bool any = false;
  for (const PosePlaneProblem::Observation& observation : problem.observations) any = any || observation.whitened;
  if (!any) return py::none();
  DoubleArray array = NewArray({static_cast<py::ssize_t>(problem.observations.size()), 3, 3});
  double* out = array.mutable_data();
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> S(out);
    // The identity leaves a residual unchanged, so it stands in for a missing matrix without
    // altering the cost. Feeding the array back to from_arrays does mark each observation as
    // whitened, however.
    S = observation.whitened ? observation.sqrt_information : Eigen::Matrix3d::Identity();
    out += 9;
  }
  return std::move(array);
}

// Works for the pose and the plane vectors alike, since it needs no more than a size and a fixed
// member on each item. It returns a full boolean mask, which FixedMask accepts again whatever form
// the flags were first given in.
template <typename Items>
py::array_t<bool> FixedArray(const Items& items) {
  py::array_t<bool> array(static_cast<py::ssize_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) array.mutable_data()[i] = items[i].fixed;
  return array;
}

ModuleProblem ReadProblem(const std::string& path) {
  BAScene scene;
  std::string error;
  // A file that cannot be loaded raises ValueError with the loader's message, and no partly read
  // scene gets past this point.
  if (!LoadBAScene(path, &scene, &error)) throw py::value_error(error);
  ModuleProblem result;
  result.problem = MakePosePlaneProblem(scene);
  // Without a ground truth both lists stay empty, so the Python properties give None and a later
  // write leaves the truth out.
  if (scene.has_ground_truth) {
    result.true_poses = scene.true_poses;
    result.true_planes = scene.true_planes;
  }
  return result;
}

// Copies the problem into a scene record by record and hands that to the library's writer. Fixed
// flags are not carried over, so a problem that holds other poses or planes fixed loses that when
// it is read back.
void WriteProblem(const ModuleProblem& module_problem, const std::string& path) {
  const PosePlaneProblem& problem = module_problem.problem;
  if (problem.poses.empty()) throw py::value_error("write: the scene file format needs at least one pose");
  // Both checks come before the file is opened, so a refused problem leaves an existing file as it
  // was.
  CheckOrRaise(problem);
  BAScene scene;
  scene.num_cameras = static_cast<int>(problem.poses.size());
  scene.num_planes = static_cast<int>(problem.planes.size());
  for (const PosePlaneProblem::Pose& pose : problem.poses) scene.initial_poses.push_back(pose.T_cw);
  for (const PosePlaneProblem::Plane& plane : problem.planes) scene.initial_planes.push_back(plane.v_w);
  // Looking at the true poses is enough. At least one pose is certain here, SetGroundTruth fills
  // both lists to the problem's sizes, and adding a pose or a plane clears both.
  scene.has_ground_truth = !module_problem.true_poses.empty();
  if (scene.has_ground_truth) {
    scene.true_poses = module_problem.true_poses;
    scene.true_planes = module_problem.true_planes;
  }
  for (const PosePlaneProblem::Observation& observation : problem.observations) {
    BASceneObservation record;
    record.camera = observation.pose;
    record.plane = observation.plane;
    record.m_c = observation.m_c;
    // The flag travels with the matrix, and the matrix is copied whether or not the flag is set,
    // so the flag tells if it counts.
    record.whitened = observation.whitened;
    record.sqrt_information = observation.sqrt_information;
    scene.observations.push_back(record);
  }
  // Opening truncates an existing file, so from here on its former content is gone even if the
  // writer then reports an error.
  std::ofstream file(path);
  if (!file) throw py::value_error("write: cannot open " + path + " for writing");
  std::string error;
  if (!WriteBAScene(file, scene, &error)) throw py::value_error("write: " + path + ": " + error);
}

// The ground truth, N×7 and P×3 (both or neither), of the problem's own sizes.
void SetGroundTruth(ModuleProblem& module_problem, const py::handle& poses_value, const py::handle& planes_value) {
  // Clearing needs None for both. With one None the code goes on and runs the shape check on both
  // values.
  if (poses_value.is_none() && planes_value.is_none()) {
    module_problem.true_poses.clear();
    module_problem.true_planes.clear();
    return;
  }
  // The expected shapes come from the problem as it stands: with 3 poses and 2 planes, (3, 7) and
  // (2, 3). Set the truth after the last add_pose or add_plane, since those drop it.
  const py::ssize_t num_poses = static_cast<py::ssize_t>(module_problem.problem.poses.size());
  const py::ssize_t num_planes = static_cast<py::ssize_t>(module_problem.problem.planes.size());
  const DoubleArray poses = CheckedArray(poses_value, "true_poses", {num_poses, SE3Pose::kBlockSize});
  const DoubleArray planes = CheckedArray(planes_value, "true_planes", {num_planes, 3});
  module_problem.true_poses.clear();
  module_problem.true_planes.clear();
  for (py::ssize_t i = 0; i < num_poses; ++i) {
    module_problem.true_poses.push_back(PoseFromBlock(poses.data() + 7 * i, "true_poses: row " + std::to_string(i)));
  }
  for (py::ssize_t k = 0; k < num_planes; ++k) module_problem.true_planes.emplace_back(planes.data() + 3 * k);
}

}  // namespace

// Turns the accepted forms of a fixed argument into one char per item, 1 for held. The array's
// dtype decides how it is read: [True, False, True] holds items 0 and 2, whereas the integers [1,
// 0, 1] are indices and hold items 0 and 1.
std::vector<char> FixedMask(const py::handle& value, std::size_t count, const char* name) {
  std::vector<char> mask(count, 0);
  if (value.is_none()) return mask;
  // On failure ensure clears the Python error and returns an empty handle, so the test below has
  // to cover that case before it asks for the dimensions.
  const py::array array = py::array::ensure(value);
  if (!array || array.ndim() != 1) {
    throw py::value_error(std::string(name) + ": expected a boolean mask or a list of indices (1-D)");
  }
  if (array.dtype().kind() == 'b') {
    // A mask has to cover each item. A shorter one is refused, not padded, because it would leave
    // open what happens to the rest.
    if (static_cast<std::size_t>(array.shape(0)) != count) {
      throw py::value_error(std::string(name) + ": a boolean mask needs " + std::to_string(count) + " entries, got " +
                            std::to_string(array.shape(0)));
    }
    const auto flags = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(array);
    for (std::size_t i = 0; i < count; ++i) mask[i] = flags.data()[i] ? 1 : 0;
    return mask;
  }
  // NumPy makes a float64 array of an empty list, which the integer test below would refuse.
  // Returning here lets [] mean that nothing is held.
  if (array.size() == 0) return mask;
  // Float indices such as [0.0, 2.0] are refused here; the forced conversion below would otherwise
  // cut 1.7 down to 1 without a word.
  if (array.dtype().kind() != 'i' && array.dtype().kind() != 'u') {
    throw py::value_error(std::string(name) + ": expected a boolean mask or integer indices");
  }
  const auto indices = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(array);
  for (py::ssize_t i = 0; i < indices.size(); ++i) {
    const long long index = indices.data()[i];
    // The sign is tested first, so the cast to an unsigned type sees no negative value. Negative
    // indices do not count from the end as they would in Python: −1 raises.
    if (index < 0 || static_cast<std::size_t>(index) >= count) {
      throw py::value_error(std::string(name) + ": index " + std::to_string(index) + " out of range [0, " +
                            std::to_string(count) + ")");
    }
    // Setting a flag twice changes nothing, so repeated indices and any order are fine.
    mask[static_cast<std::size_t>(index)] = 1;
  }
  return mask;
}


// The names are matched exactly, including case. PlaneFormName is the inverse, so a new plane form
// needs an entry in both, and in the message below.
PosePlaneProblem::PlaneForm PlaneFormFrom(const std::string& name) {
  if (name == "cp") return PosePlaneProblem::PlaneForm::kClosestPoint;
  if (name == "hesse") return PosePlaneProblem::PlaneForm::kHesse;
  if (name == "quat") return PosePlaneProblem::PlaneForm::kQuaternion;
  throw py::value_error("plane_form: '" + name + "' is not one of cp, hesse, quat");
}

const char* PlaneFormName(PosePlaneProblem::PlaneForm form) {
  switch (form) {
    case PosePlaneProblem::PlaneForm::kHesse:
      return "hesse";
    case PosePlaneProblem::PlaneForm::kQuaternion:
      return "quat";
    // Leaves the switch for the return at the end, which gives the function a value on each path.
    // There is no default label, so compilers that check switches over enums can point out an
    // enumerator added later.
    case PosePlaneProblem::PlaneForm::kClosestPoint:
      break;
  }
  return "cp";
}

// The common gate before a problem is written or its cost is computed, and what check() runs. It
// passes on the library's own reason as a ValueError.
void CheckOrRaise(const PosePlaneProblem& problem) {
  std::string error;
  if (!CheckPosePlaneProblem(problem, &error)) throw py::value_error(error);
}

// The array properties build a new array on each read, so assigning into problem.poses[0] in
// Python changes that copy and not the problem. The copy method returns the object by value, which
// gives Python an independent problem, ground truth included.
void BindProblem(py::module_& m) {
  py::class_<ModuleProblem>(m, "Problem", R"doc(
A pose-plane bundle-adjustment problem: world-to-camera poses (N x 7: quaternion x y z w, then the
translation), planes as world closest-point vectors n d (P x 3, metres, off the origin), and plane
observations (M x 5: pose index, plane index, the measured camera-frame closest-point vector), each with
an optional 3 x 3 square-root information S (the residual is S (measured - predicted)).
)doc")
      .def(py::init<>(), "An empty problem; add_pose, add_plane and add_observation fill it.")
      .def_static("from_arrays", &FromArrays, py::arg("poses"), py::arg("planes"), py::arg("observations"),
                  py::arg("sqrt_information") = py::none(), py::arg("fixed") = py::none(),
                  py::arg("fixed_planes") = py::none(),
                  "fixed / fixed_planes: None (none held), a boolean mask, or a list of indices.")
      .def(
          "add_pose",
          [](ModuleProblem& self, const py::object& pose, bool fixed) {
            PosePlaneProblem::Pose record;
            // The type test comes first; anything that is not an SE3Pose is read as a
            // seven-vector.
            if (py::isinstance<SE3Pose>(pose)) {
              record.T_cw = pose.cast<SE3Pose>();
            } else {
              const DoubleArray block = CheckedArray(pose, "pose", {SE3Pose::kBlockSize});
              record.T_cw = PoseFromBlock(block.data(), "pose");
            }
            record.fixed = fixed;
            // The record is appended after the conversions that may raise, so a bad pose leaves
            // the problem and its ground truth as they were.
            self.problem.poses.push_back(record);
            // The ground truth must have the problem's sizes, and one more pose breaks that, so
            // both lists are dropped. add_plane does the same.
            self.true_poses.clear();
            self.true_planes.clear();
            return self.problem.poses.size() - 1;
          },
          py::arg("pose"), py::arg("fixed") = false, "An SE3Pose or a 7-vector; returns its index.")
      .def(
          "add_plane",
          [](ModuleProblem& self, const py::handle& closest_point, bool fixed) {
            PosePlaneProblem::Plane record;
            record.v_w = Vector3From(closest_point, "closest_point");
            // Refused before the plane is appended, so a vector at the origin does not use up an
            // index.
            CheckPlaneOffOrigin(record.v_w, "closest_point");
            record.fixed = fixed;
            self.problem.planes.push_back(record);
            self.true_poses.clear();
            self.true_planes.clear();
            return self.problem.planes.size() - 1;
          },
          py::arg("closest_point"), py::arg("fixed") = false, "A world closest-point vector; returns its index.")
      .def(
          "add_observation",
          [](ModuleProblem& self, int pose, int plane, const py::handle& measured, const py::handle& sqrt_information) {
            // Called for the range check; the returned index is not needed, as the arguments are
            // ints already. The row in the message is the place the new observation would take:
            // with 4 stored, a bad index is reported for row 4.
            IndexFrom(pose, self.problem.poses.size(), "pose", static_cast<py::ssize_t>(self.problem.observations.size()));
            IndexFrom(plane, self.problem.planes.size(), "plane", static_cast<py::ssize_t>(self.problem.observations.size()));
            // Declared outside the if so that the array is still alive when ObservationOf copies
            // from its data pointer below.
            std::optional<DoubleArray> S;
            if (!sqrt_information.is_none()) S = CheckedArray(sqrt_information, "sqrt_information", {3, 3});
            self.problem.observations.push_back(
                ObservationOf(pose, plane, Vector3From(measured, "measured"), S ? S->data() : nullptr));
            // Unlike a new pose or plane, an observation does not change the sizes the ground
            // truth must match, so that is kept.
            return self.problem.observations.size() - 1;
          },
          py::arg("pose"), py::arg("plane"), py::arg("measured"), py::arg("sqrt_information") = py::none())
      .def_property_readonly("poses", [](const ModuleProblem& self) { return PosesArray(self.problem.poses); })
      .def_property_readonly("planes",
                             [](const ModuleProblem& self) {
                               DoubleArray array = NewArray({static_cast<py::ssize_t>(self.problem.planes.size()), 3});
                               for (std::size_t k = 0; k < self.problem.planes.size(); ++k) {
                                 // Writes through a map over row k of the new array; the row-major
                                 // layout puts its three values at offset 3k.
                                 Eigen::Map<Eigen::Vector3d>(array.mutable_data() + 3 * k) = self.problem.planes[k].v_w;
                               }
                               return array;
                             })
      .def_property_readonly("observations", [](const ModuleProblem& self) { return ObservationsArray(self.problem); })
      .def_property_readonly("sqrt_information",
                             [](const ModuleProblem& self) { return SqrtInformationArray(self.problem); })
      .def_property_readonly("fixed", [](const ModuleProblem& self) { return FixedArray(self.problem.poses); })
      .def_property_readonly("fixed_planes", [](const ModuleProblem& self) { return FixedArray(self.problem.planes); })
      .def_property_readonly("true_poses", [](const ModuleProblem& self) { return PoseListArray(self.true_poses); },
                             "N x 7, or None without a ground truth.")
      .def_property_readonly("true_planes",
                             [](const ModuleProblem& self) { return VectorListArray(self.true_planes); })
      .def("set_ground_truth", &SetGroundTruth, py::arg("true_poses"), py::arg("true_planes"),
           "N x 7 and P x 3 (None and None clears it); written by write() as the scene's GT_ records.")
      .def_property_readonly("num_poses", [](const ModuleProblem& self) { return self.problem.poses.size(); })
      .def_property_readonly("num_planes", [](const ModuleProblem& self) { return self.problem.planes.size(); })
      .def_property_readonly("num_observations",
                             [](const ModuleProblem& self) { return self.problem.observations.size(); })
      .def("check", [](const ModuleProblem& self) { CheckOrRaise(self.problem); },
           "Raises ValueError with the library's reason when the problem cannot be solved.")
      .def(
          "cost",
          [](const ModuleProblem& self) {
            // The observations index into the poses and planes, so the problem is checked before
            // the sum is formed.
            CheckOrRaise(self.problem);
            return PosePlaneCost(self.problem);
          },
          "1/2 sum |S (measured - predicted)|^2 at the current estimates, without a loss.")
      .def("write", &WriteProblem, py::arg("path"),
           "Writes the scene file (the estimates as INIT_ records, the ground truth, when set, as GT_ ones). "
           "The format holds no fixed flags: read_problem holds pose 0 fixed.")
      .def("copy", [](const ModuleProblem& self) { return self; })
      .def("__repr__", [](const ModuleProblem& self) {
        return "Problem(" + std::to_string(self.problem.poses.size()) + " poses, " +
               std::to_string(self.problem.planes.size()) + " planes, " +
               std::to_string(self.problem.observations.size()) + " observations)";
      });

  // Registered after the class, so the signature pybind11 generates for the help text can show
  // Problem as the return type.
  m.def("read_problem", &ReadProblem, py::arg("path"),
        "A scene file's problem: its initial estimates, pose 0 fixed, and its ground truth when it has one.");
}

}  // namespace planarkit::python
