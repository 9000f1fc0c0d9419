/*
 * Converts Python values to checked float64 arrays and Eigen types, and Eigen results back to new
 * NumPy arrays. Input goes through one path: conversion, then shape, then finiteness, each failure
 * raising ValueError with the argument's name. The fixed-size readers build on that path and
 * return copies, so their results do not depend on the array's lifetime.
 */
#include "arrays.h"

#include <cmath>
#include <sstream>

namespace planarkit::python {

namespace {

std::string ShapeText(const Shape& shape) {
  static const char* const kLetters[] = {"N", "M", "K", "L"};
  std::ostringstream text;
  text << '(';
  for (std::size_t i = 0; i < shape.size(); ++i) {
    text << (i ? ", " : "");
    if (shape[i] < 0) {
      // The letter follows the position, not the number of free extents: {-1, 4, 3} prints as (N,
      // 4, 3) and {3, -1} as (3, M).
      text << kLetters[i % 4];
    } else {
      text << shape[i];
    }
  }
  text << (shape.size() == 1 ? ",)" : ")");
  return text.str();
}

std::string ShapeText(const py::array& array) {
  Shape shape(array.shape(), array.shape() + array.ndim());
  return ShapeText(shape);
}

bool Matches(const py::array& array, const Shape& shape) {
  // The rank is compared first, so the loop never asks for an extent the array lacks.
  if (array.ndim() != static_cast<py::ssize_t>(shape.size())) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] >= 0 && array.shape(static_cast<py::ssize_t>(i)) != shape[i]) return false;
  }
  return true;
}

DoubleArray AsDoubleArray(const py::handle& value, const char* name) {
  // NumPy would turn None into a NaN scalar, so it is refused before the conversion.
  if (value.is_none()) {
    throw py::value_error(std::string(name) + ": expected an array of numbers, got None");
  }
  // ensure() gives a null handle, with a Python error set, for what NumPy cannot convert.
  DoubleArray array = DoubleArray::ensure(value);
  if (!array) {
    PyErr_Clear();
    throw py::value_error(std::string(name) + ": expected an array of numbers (float64)");
  }
  return array;
}

void CheckFinite(const DoubleArray& array, const char* name) {
  const double* data = array.data();
  for (py::ssize_t i = 0; i < array.size(); ++i) {
    if (!std::isfinite(data[i])) {
      // The flat index counts in C order: entry 9 of an (N, 7) array is row 1, column 2.
      throw py::value_error(std::string(name) + ": entry " + std::to_string(i) + " (flat index) is not finite");
    }
  }
}

}  // namespace

// Input that is already float64 in C order is not copied, so the result may share the caller's
// memory and is to be read, not written.
DoubleArray CheckedArray(const py::handle& value, const char* name, const Shape& shape, bool allow_non_finite) {
  DoubleArray array = AsDoubleArray(value, name);
  if (!Matches(array, shape)) {
    throw py::value_error(std::string(name) + ": expected shape " + ShapeText(shape) + ", got " + ShapeText(array));
  }
  if (!allow_non_finite) CheckFinite(array, name);
  return array;
}

DoubleArray CheckedArrayOf(const py::handle& value, const char* name, const std::vector<Shape>& shapes) {
  DoubleArray array = AsDoubleArray(value, name);
  for (const Shape& shape : shapes) {
    if (Matches(array, shape)) {
      CheckFinite(array, name);
      return array;
    }
  }
  std::string expected;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    expected += (i ? " or " : "") + ShapeText(shapes[i]);
  }
  throw py::value_error(std::string(name) + ": expected shape " + expected + ", got " + ShapeText(array));
}

// The elements are uninitialised; the caller must fill every one.
DoubleArray NewArray(const Shape& shape) { return DoubleArray(std::vector<py::ssize_t>(shape.begin(), shape.end())); }

Eigen::Vector3d Vector3From(const py::handle& value, const char* name) {
  const DoubleArray array = CheckedArray(value, name, {3});
  return Eigen::Vector3d(array.data());
}

Eigen::Vector4d Vector4From(const py::handle& value, const char* name) {
  const DoubleArray array = CheckedArray(value, name, {4});
  return Eigen::Vector4d(array.data());
}

Eigen::Matrix3d Matrix3From(const py::handle& value, const char* name) {
  const DoubleArray array = CheckedArray(value, name, {3, 3});
  // The row-major map matches NumPy's layout; Eigen's default column order would transpose the
  // matrix.
  return Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(array.data());
}

DoubleArray MatrixArray(const Eigen::Ref<const Eigen::MatrixXd>& matrix) {
  DoubleArray array = NewArray({matrix.rows(), matrix.cols()});
  Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
      array.mutable_data(), matrix.rows(), matrix.cols()) = matrix;
  return array;
}

DoubleArray VectorArray(const Eigen::Ref<const Eigen::VectorXd>& vector) {
  DoubleArray array = NewArray({vector.size()});
  Eigen::Map<Eigen::VectorXd>(array.mutable_data(), vector.size()) = vector;
  return array;
}

Eigen::Quaterniond UnitQuaternionFrom(const double* xyzw, const std::string& what) {
  // Eigen's constructor takes w first, while the input stores it last.
  const Eigen::Quaterniond q(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
  const double norm = q.norm();
  // Written as a negated comparison so that a NaN norm is refused too.
  if (!(std::fabs(norm - 1.0) <= kUnitQuaternionTolerance)) {
    std::ostringstream why;
    // At the default six digits a norm of 1.0000011 would print as 1 and the message would
    // contradict itself.
    why.precision(17);
    why << what << ": the quaternion (x y z w) has norm " << norm << "; it must be unit to within "
        << kUnitQuaternionTolerance;
    throw py::value_error(why.str());
  }
  return q.normalized();
}

}  // namespace planarkit::python
