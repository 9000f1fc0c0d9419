// planarkit._planarkit: the compiled half of the planarkit package (python/planarkit re-exports it).
#include "bindings.h"

PYBIND11_MODULE(_planarkit, m) {
  m.doc() = "planarkit's library: poses, planes, pose-plane problems, their solvers and bounds.";
  planarkit::python::BindGeometry(m);
  planarkit::python::BindProblem(m);
  planarkit::python::BindSolve(m);
  planarkit::python::BindBound(m);
  planarkit::python::BindPoints(m);
  planarkit::python::BindDepthSensors(m);
}
