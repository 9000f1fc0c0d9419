// The parts of the compiled module (planarkit._planarkit), each added to it by one function.
#pragma once

#include <pybind11/pybind11.h>

#include <Eigen/StdVector>
#include <optional>
#include <string>
#include <vector>

#include "planarkit/depth_sensor.h"
#include "planarkit/schur_plane_solver.h"
#include "planarkit/se3_pose.h"

namespace planarkit::python {

namespace py = pybind11;

// The problem the module's Problem holds: the fast solver's problem with every plane as its world
// closest-point vector (PlaneForm::kClosestPoint; a solve moves the planes into the form it is asked
// for), and the scene's ground truth when it was read from a file that has one.
struct ModuleProblem {
  PosePlaneProblem problem;
  std::vector<SE3Pose, Eigen::aligned_allocator<SE3Pose>> true_poses;  // empty without a ground truth
  std::vector<Eigen::Vector3d> true_planes;
};

// A pose from a 7-block [qx, qy, qz, qw, tx, ty, tz], its quaternion checked as UnitQuaternionFrom says.
SE3Pose PoseFromBlock(const double* block, const std::string& what);

// "cp" | "hesse" | "quat" (ValueError otherwise) and back.
PosePlaneProblem::PlaneForm PlaneFormFrom(const std::string& name);
const char* PlaneFormName(PosePlaneProblem::PlaneForm form);

// Which of `count` items are fixed: None (none), a boolean mask of length count, or a list of indices;
// ValueError naming `name` otherwise.
std::vector<char> FixedMask(const py::handle& value, std::size_t count, const char* name);

// A fast-path solve's summary as the module's dict (costs, iterations, termination, its log, timings, and
// the linear solver and elimination side that ran).
py::dict FastSummary(const SchurSolveSummary& summary);

// The sensor of a DepthCameraModel or LidarModel; ValueError for anything else or a model out of its
// domain.
DepthSensor SensorOf(const py::handle& model);

// The problem's own checks, as ValueError with the library's message.
void CheckOrRaise(const PosePlaneProblem& problem);

void BindGeometry(py::module_& m);
void BindProblem(py::module_& m);
void BindSolve(py::module_& m);
void BindBound(py::module_& m);
void BindPoints(py::module_& m);
void BindDepthSensors(py::module_& m);

}  // namespace planarkit::python
