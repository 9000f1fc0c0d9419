// SE3Pose and the library's plane conversions.
#include <pybind11/operators.h>

#include <cmath>
#include <sstream>

#include "arrays.h"
#include "bindings.h"
#include "planarkit/planar.h"
#include "planarkit/se3_pose.h"

namespace planarkit::python {

namespace {

// How far a 4×4 matrix's rotation may be from orthonormal, and its last row from (0, 0, 0, 1).
constexpr double kRotationTolerance = 1e-9;

// Builds a pose from a homogeneous matrix in three steps: the shape check, then the rotation test,
// then the last row. The rotation goes on as a quaternion, so matrix() of the result can differ
// from the input in the last digits.
SE3Pose PoseFromMatrix(const py::handle& value) {
  const DoubleArray array = CheckedArray(value, "matrix", {4, 4});
  // The map reads the array row by row, as NumPy lays it out, and the assignment copies it into
  // Eigen's column-major default. Without RowMajor in the mapped type the matrix would come out
  // transposed.
  const Eigen::Matrix4d m = Eigen::Map<const Eigen::Matrix<double, 4, 4, Eigen::RowMajor>>(array.data());
  const Eigen::Matrix3d R = m.topLeftCorner<3, 3>();
  // The largest absolute entry of RᵀR − I. A rotation scaled by 1.001 gives 1.002001 on the
  // diagonal, so an error of about 0.002, far over the tolerance.
  const double orthonormal_error = (R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  // The determinant test is needed as well: diag(1, 1, −1) has an orthonormal error of 0 but is a
  // reflection with determinant −1, which no quaternion can represent. Both comparisons are
  // negated so that a NaN, which compares false, raises too.
  if (!(orthonormal_error <= kRotationTolerance) || !(R.determinant() > 0.0)) {
    throw py::value_error("matrix: the upper-left 3×3 block is not a rotation (RᵀR − I has an entry of " +
                          std::to_string(orthonormal_error) + ", or det R ≤ 0)");
  }
  // This row is compared exactly, so a last entry that differs from 1 by 1e-12 already raises.
  if ((m.row(3) - Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0)).cwiseAbs().maxCoeff() > 0.0) {
    throw py::value_error("matrix: the last row must be (0, 0, 0, 1)");
  }
  return SE3Pose(Eigen::Quaterniond(R), m.topRightCorner<3, 1>());
}

// The quaternion's shape is checked first. The other two conversions are arguments of one call,
// whose order C++ leaves open, so when both inputs are bad either may be the one reported.
SE3Pose PoseFromQuaternionTranslation(const py::handle& quaternion, const py::handle& translation) {
  const DoubleArray q = CheckedArray(quaternion, "quaternion", {4});
  return SE3Pose::FromUnitRotation(UnitQuaternionFrom(q.data(), "quaternion"), Vector3From(translation, "translation"));
}

// The pose applied to one point (3,) or to each row of (N, 3).
DoubleArray ActOnPoints(const SE3Pose& pose, const py::handle& points) {
  const DoubleArray in = CheckedArrayOf(points, "points", {{3}, {-1, 3}});
  // The output takes the input's own shape, so a single point (3,) comes back as (3,) and not as
  // (1, 3).
  DoubleArray out = NewArray(Shape(in.shape(), in.shape() + in.ndim()));
  // Counting by total size covers both shapes: (3,) gives 3 / 3 = 1 and (5, 3) gives 15 / 3 = 5.
  // An empty (0, 3) gives 0 and returns an empty array.
  const py::ssize_t count = in.size() / 3;
  for (py::ssize_t i = 0; i < count; ++i) {
    Eigen::Map<Eigen::Vector3d>(out.mutable_data() + 3 * i) = pose * Eigen::Vector3d(in.data() + 3 * i);
  }
  return out;
}

// The same for homogeneous plane vectors, (4,) or (N, 4).
DoubleArray ActOnPlanes(const SE3Pose& pose, const py::handle& planes) {
  const DoubleArray in = CheckedArrayOf(planes, "planes", {{4}, {-1, 4}});
  DoubleArray out = NewArray(Shape(in.shape(), in.shape() + in.ndim()));
  const py::ssize_t count = in.size() / 4;
  for (py::ssize_t i = 0; i < count; ++i) {
    // Planes move by the inverse transpose, which keeps pi · (x, 1) unchanged when x moves with
    // the pose. A translation by (0, 0, 2) takes the plane z = 1, pi = (0, 0, 1, −1), to (0, 0, 1,
    // −3), the plane z = 3.
    Eigen::Map<Eigen::Vector4d>(out.mutable_data() + 4 * i) = pose.TransformPlane(Eigen::Vector4d(in.data() + 4 * i));
  }
  return out;
}

DoubleArray BlockOf(const SE3Pose& pose) {
  DoubleArray block = NewArray({SE3Pose::kBlockSize});
  pose.ToBlock(block.mutable_data());
  return block;
}

// The six doubles are copied out of the array, so the result does not depend on the array, which
// is released on return.
Vector6d Vector6From(const py::handle& value, const char* name) {
  const DoubleArray array = CheckedArray(value, name, {6});
  return Vector6d(array.data());
}

std::string PoseRepr(const SE3Pose& pose) {
  std::ostringstream text;
  // Six significant digits are for reading: 1.23456789 prints as 1.23457, so a pose rebuilt from
  // this text is not exact. Use block() to carry the full values.
  text.precision(6);
  const Eigen::Quaterniond& q = pose.rotation();
  const Eigen::Vector3d& t = pose.translation();
  text << "SE3Pose(quaternion=[" << q.x() << ", " << q.y() << ", " << q.z() << ", " << q.w() << "], translation=["
       << t.x() << ", " << t.y() << ", " << t.z() << "])";
  return text.str();
}

// Returns the norm so that callers can both check and divide with one call. The negated test turns
// away a NaN norm along with zero.
double PositiveNormOf(const Eigen::Vector3d& v, const char* name) {
  const double norm = v.norm();
  if (!(norm > 0.0)) throw py::value_error(std::string(name) + ": must not be zero");
  return norm;
}

}  // namespace

// Reads seven consecutive doubles, x, y, z, w and then the translation from offset 4, so the
// caller must have checked the length. The text in what names the input in error messages, for
// example "poses: row 3".
SE3Pose PoseFromBlock(const double* block, const std::string& what) {
  return SE3Pose::FromUnitRotation(UnitQuaternionFrom(block, what), Eigen::Vector3d(block + 4));
}

// Registration order matters here, because pybind11 tries overloads in the order they were added.
// The pose @ pose overload comes before ActOnPoints, whose handle parameter accepts any object:
// the other way round, a pose on the right would be taken for an array of points.
void BindGeometry(py::module_& m) {
  py::class_<SE3Pose>(m, "SE3Pose", R"doc(
A rigid motion x -> R x + t, held as a unit quaternion and a translation (metres). Poses in this package
are world-to-camera, T_cw. Quaternions are x, y, z, w everywhere in this package.

SE3Pose()                                   the identity
SE3Pose(quaternion=[x, y, z, w], translation=[tx, ty, tz])
SE3Pose(matrix=M)                           M a 4x4 homogeneous matrix
)doc")
      .def(py::init<>())
      .def(py::init([](const py::object& quaternion, const py::object& translation, const py::object& matrix) {
             if (!matrix.is_none()) {
               if (!quaternion.is_none() || !translation.is_none()) {
                 throw py::value_error("SE3Pose: give either matrix or quaternion and translation, not both");
               }
               return PoseFromMatrix(matrix);
             }
             // A call without arguments is taken by the default constructor registered first, so
             // these two messages appear when something was passed but half of the pair is absent.
             if (quaternion.is_none()) throw py::value_error("SE3Pose: quaternion is missing");
             if (translation.is_none()) throw py::value_error("SE3Pose: translation is missing");
             return PoseFromQuaternionTranslation(quaternion, translation);
           }),
           py::arg("quaternion") = py::none(), py::arg("translation") = py::none(), py::arg("matrix") = py::none())
      .def_static("from_matrix", &PoseFromMatrix, py::arg("matrix"), "From a 4x4 homogeneous matrix.")
      .def_static(
          "from_block",
          [](const py::handle& block) {
            const DoubleArray array = CheckedArray(block, "block", {SE3Pose::kBlockSize});
            return PoseFromBlock(array.data(), "block");
          },
          py::arg("block"), "From a 7-vector [qx, qy, qz, qw, tx, ty, tz].")
      .def_static(
          "from_camera_to_world",
          [](const py::handle& quaternion_wc, const py::handle& centre_w) {
            const DoubleArray q = CheckedArray(quaternion_wc, "quaternion_wc", {4});
            // The inputs describe the camera in the world and the result is the opposite
            // direction. With the identity orientation and centre (0, 0, 2), the pose's
            // translation is (0, 0, −2).
            return SE3Pose::FromCameraToWorld(UnitQuaternionFrom(q.data(), "quaternion_wc"),
                                              Vector3From(centre_w, "centre_w"));
          },
          py::arg("quaternion_wc"), py::arg("centre_w"),
          "The world-to-camera pose of a camera with orientation q_wc and centre c_w in the world.")
      .def_static(
          "exp", [](const py::handle& delta) { return SE3Pose::Exp(Vector6From(delta, "delta")); }, py::arg("delta"),
          "Exp(delta), delta = (omega, upsilon): rotation vector (radians) first, then metres.")
      .def("log", [](const SE3Pose& pose) { return VectorArray(Eigen::VectorXd(pose.Log())); })
      .def("left_plus",
           [](const SE3Pose& pose, const py::handle& delta) { return pose.LeftPlus(Vector6From(delta, "delta")); },
           py::arg("delta"), "Exp(delta) @ self: the update every solver of the library takes.")
      .def("left_minus", [](const SE3Pose& pose, const SE3Pose& x) { return VectorArray(Eigen::VectorXd(pose.LeftMinus(x))); },
           py::arg("x"), "Log(self @ x.inverse()), so that x.left_plus(self.left_minus(x)) == self.")
      .def("matrix", [](const SE3Pose& pose) { return MatrixArray(Eigen::MatrixXd(pose.ToIsometry().matrix())); },
           "The 4x4 homogeneous matrix.")
      .def("rotation_matrix", [](const SE3Pose& pose) { return MatrixArray(Eigen::MatrixXd(pose.rotationMatrix())); })
      .def_property_readonly("quaternion",
                             [](const SE3Pose& pose) { return VectorArray(Eigen::VectorXd(pose.rotation().coeffs())); },
                             "[x, y, z, w]")
      .def_property_readonly("translation",
                             [](const SE3Pose& pose) { return VectorArray(Eigen::VectorXd(pose.translation())); })
      .def("block", &BlockOf, "The 7-vector [qx, qy, qz, qw, tx, ty, tz].")
      .def("centre", [](const SE3Pose& pose) { return VectorArray(Eigen::VectorXd(pose.Centre())); },
           "For a world-to-camera pose, the camera centre in the world.")
      .def("inverse", &SE3Pose::inverse)
      .def("adjoint", [](const SE3Pose& pose) { return MatrixArray(Eigen::MatrixXd(pose.Adjoint())); })
      .def("__matmul__", [](const SE3Pose& a, const SE3Pose& b) { return a * b; }, py::is_operator())
      .def("__matmul__", &ActOnPoints, py::is_operator())
      .def("transform_points", &ActOnPoints, py::arg("points"), "R x + t for a point (3,) or each row of (N, 3).")
      .def("transform_planes", &ActOnPlanes, py::arg("planes"),
           "Homogeneous plane vectors pi (4,) or (N, 4) moved by the pose: (T^T)^-1 pi.")
      .def("__repr__", &PoseRepr);

  m.def(
      "hesse_to_homogeneous",
      [](const py::handle& normal, double distance) {
        Eigen::Vector4d pi;
        Plane().HesseToHomogenous(Vector3From(normal, "normal"), distance, pi);
        return VectorArray(Eigen::VectorXd(pi));
      },
      py::arg("normal"), py::arg("distance"), "pi = (n, -d): the plane {x : pi . (x, 1) = 0} of n . x = d.");
  m.def(
      "homogeneous_to_hesse",
      [](const py::handle& homogeneous) {
        const Eigen::Vector4d pi = Vector4From(homogeneous, "homogeneous");
        // Called for its check alone, and the norm is dropped. The conversion below divides by
        // |pi[:3]|, so a zero normal part has to be stopped first. For pi = (0, 0, 2, −6) the
        // result is n = (0, 0, 1), d = 3.
        PositiveNormOf(pi.head<3>(), "homogeneous[0:3]");
        Eigen::Vector3d n;
        double d = 0.0;
        Plane().HomogeneousToHesse(pi, n, d);
        return py::make_tuple(VectorArray(Eigen::VectorXd(n)), d);
      },
      py::arg("homogeneous"), "(n, d) of any non-zero multiple of pi: n = pi[:3]/|pi[:3]|, d = -pi[3]/|pi[:3]|.");
  m.def(
      "hesse_to_quaternion",
      [](const py::handle& normal, double distance) {
        return VectorArray(Eigen::VectorXd(Plane().HesseToQuaternion(Vector3From(normal, "normal"), distance).coeffs()));
      },
      py::arg("normal"), py::arg("distance"), "The unit plane quaternion (n, -d)/|(n, -d)|, stored x, y, z, w.");
  m.def(
      "spherical_to_closest_point",
      [](double theta, double phi, double distance) {
        return VectorArray(Eigen::VectorXd(Plane().SpherToHesse(theta, phi, distance)));
      },
      py::arg("theta"), py::arg("phi"), py::arg("distance"),
      "d (sin t cos p, sin t sin p, cos t): the closest-point vector of the plane whose normal has polar angle "
      "theta (from +z) and azimuth phi (from +x), radians.");
  m.def(
      "closest_point_to_hesse",
      [](const py::handle& closest_point) {
        const Eigen::Vector3d v = Vector3From(closest_point, "closest_point");
        // The distance of a closest-point vector is its length, hence positive. A plane through
        // the origin has the zero vector, which holds no direction, and is refused.
        const double d = PositiveNormOf(v, "closest_point");
        return py::make_tuple(VectorArray(Eigen::VectorXd(v / d)), d);
      },
      py::arg("closest_point"), "(n, d) = (v/|v|, |v|) of a closest-point vector off the origin.");
  m.def(
      "hesse_to_closest_point",
      [](const py::handle& normal, double distance) {
        const Eigen::Vector3d n = Vector3From(normal, "normal");
        // Dividing by the norm makes the length of the normal irrelevant: (0, 0, 2) with d = 3
        // gives (0, 0, 3), not (0, 0, 6). A negative distance flips the vector, so (0, 0, 1) with
        // d = −3 gives (0, 0, −3), which closest_point_to_hesse reads back as normal (0, 0, −1)
        // and d = 3, the same plane.
        return VectorArray(Eigen::VectorXd(n / PositiveNormOf(n, "normal") * distance));
      },
      py::arg("normal"), py::arg("distance"), "n d, the normal normalised first.");
}

}  // namespace planarkit::python
