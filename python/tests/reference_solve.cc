// reference_solve SCENE PLANE_FORM LOSS LOSS_SCALE ITERATIONS THREADS: a scene file solved through the
// library's C++ API as the Python module solves it (its initial estimates, pose 0 fixed, the planes moved
// into PLANE_FORM by the module's own conversion), the estimates and costs printed as hexadecimal floats
// (exact), one value a line: "poses" then N lines of 7, "planes" then P lines of 3, "initial_cost",
// "final_cost", "iterations". LOSS is none, huber or cauchy.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "plane_blocks.h"
#include "planarkit/ba_scene_file.h"
#include "planarkit/ba_scene_problem.h"

namespace {

planarkit::PosePlaneProblem::PlaneForm FormOf(const std::string& name) {
  if (name == "hesse") return planarkit::PosePlaneProblem::PlaneForm::kHesse;
  if (name == "quat") return planarkit::PosePlaneProblem::PlaneForm::kQuaternion;
  return planarkit::PosePlaneProblem::PlaneForm::kClosestPoint;
}

planarkit::SchurSolverOptions::Loss LossOf(const std::string& name) {
  if (name == "huber") return planarkit::SchurSolverOptions::Loss::kHuber;
  if (name == "cauchy") return planarkit::SchurSolverOptions::Loss::kCauchy;
  return planarkit::SchurSolverOptions::Loss::kNone;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: reference_solve SCENE PLANE_FORM LOSS LOSS_SCALE ITERATIONS THREADS\n";
    return 2;
  }
  planarkit::BAScene scene;
  std::string error;
  if (!planarkit::LoadBAScene(argv[1], &scene, &error)) {
    std::cerr << error << '\n';
    return 1;
  }
  const auto form = FormOf(argv[2]);
  planarkit::PosePlaneProblem problem = planarkit::python::InPlaneForm(planarkit::MakePosePlaneProblem(scene), form);
  planarkit::SchurSolverOptions options;
  options.loss = LossOf(argv[3]);
  options.loss_scale = std::atof(argv[4]);
  options.max_iterations = std::atoi(argv[5]);
  options.num_threads = std::atoi(argv[6]);
  const planarkit::SchurSolveSummary summary = planarkit::SolvePosePlaneProblem(options, problem);
  if (!summary.usable) {
    std::cerr << summary.message << '\n';
    return 1;
  }
  std::printf("poses\n");
  for (const auto& pose : problem.poses) {
    double block[7];
    pose.T_cw.ToBlock(block);
    for (double value : block) std::printf("%a ", value);
    std::printf("\n");
  }
  std::printf("planes\n");
  for (const auto& plane : problem.planes) {
    const Eigen::Vector3d v_w = planarkit::python::ClosestPointOfPlane(form, plane);
    std::printf("%a %a %a\n", v_w[0], v_w[1], v_w[2]);
  }
  std::printf("initial_cost %a\nfinal_cost %a\niterations %d\n", summary.initial_cost, summary.final_cost,
              summary.iterations);
  return 0;
}
