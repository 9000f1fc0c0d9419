// NumPy arrays in and out of the module: every array argument is taken as float64 in C order (converted
// from any array-like that NumPy can convert), its shape and values checked here, so that a wrong shape
// or a non-finite value raises ValueError naming the argument and what was expected, never pybind11's
// TypeError or a crash.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <string>
#include <vector>

namespace planarkit::python {

namespace py = pybind11;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// A shape to check against: -1 matches any extent.
using Shape = std::vector<py::ssize_t>;

// `value` as a float64 C-order array of `shape`; ValueError "<name>: expected shape (N, 7), got (3, 4)"
// otherwise, or when a value is not finite (unless allow_non_finite).
DoubleArray CheckedArray(const py::handle& value, const char* name, const Shape& shape,
                         bool allow_non_finite = false);

// One of several accepted shapes (e.g. (3,) or (N, 3)); the message lists them all.
DoubleArray CheckedArrayOf(const py::handle& value, const char* name, const std::vector<Shape>& shapes);

// A fresh float64 C-order array of `shape`.
DoubleArray NewArray(const Shape& shape);

// The small fixed-size values the module reads and writes.
Eigen::Vector3d Vector3From(const py::handle& value, const char* name);
Eigen::Vector4d Vector4From(const py::handle& value, const char* name);
Eigen::Matrix3d Matrix3From(const py::handle& value, const char* name);
DoubleArray MatrixArray(const Eigen::Ref<const Eigen::MatrixXd>& matrix);  // row-major copy, 2-D
DoubleArray VectorArray(const Eigen::Ref<const Eigen::VectorXd>& vector);  // 1-D

// [qx, qy, qz, qw] of a 7-block or quaternion: the module's quaternions are unit to within
// kUnitQuaternionTolerance of their norm, and normalised as PosePlaneProblem::AddPose normalises them
// (so that a problem from arrays holds the doubles the C++ API's would); beyond the tolerance, or zero,
// ValueError naming `what`.
inline constexpr double kUnitQuaternionTolerance = 1e-6;
Eigen::Quaterniond UnitQuaternionFrom(const double* xyzw, const std::string& what);

}  // namespace planarkit::python
