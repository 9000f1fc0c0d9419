// Solving a Problem: the fast path (SchurPlaneSolver) or the library's Ceres graph (PlaneBAGraph), and
// the marginal covariances of a solution. The interpreter's lock is released while a solver runs.
#include <pybind11/stl.h>

#include <cctype>
#include <memory>

#include "arrays.h"
#include "bindings.h"
#include "plane_blocks.h"
#include "planarkit/plane_bundle_adjustment.h"
#include "planarkit/schur_solve_memory.h"

namespace planarkit::python {

namespace {

// What the Python-side solve() passes through: the solver's settings by name.
struct SolveRequest {
  // The names in this struct are plain strings that nothing checks when they are set; a misspelt
  // one raises ValueError only when a call such as Solve turns it into an enum or compares it.
  std::string method = "fast";  // "fast" | "ceres"
  int iterations = 10;
  std::string plane_form = "cp";
  std::string loss = "none";  // "none" | "huber" | "cauchy"
  // Only the fast path reads this. CeresOptionsFrom refuses every loss but "none" and never looks
  // at the scale.
  double loss_scale = 1.0;
  int threads = 1;
  std::string linear_solver = "auto";  // fast path: "auto" | "dense" | "sparse"
  std::string elimination = "auto";    // fast path: "auto" | "poses" | "planes"
  double function_tolerance = 1e-6;
  double gradient_tolerance = 1e-10;
  double parameter_tolerance = 1e-8;
  bool use_simd_kernels = true;
};

// The match is exact and case-sensitive, so "Huber" is refused. pybind11 turns py::value_error
// into a Python ValueError, and the message carries the name of the option at fault.
SchurSolverOptions::Loss LossFrom(const std::string& name) {
  if (name == "none") return SchurSolverOptions::Loss::kNone;
  if (name == "huber") return SchurSolverOptions::Loss::kHuber;
  if (name == "cauchy") return SchurSolverOptions::Loss::kCauchy;
  throw py::value_error("loss: '" + name + "' is not one of None, huber, cauchy");
}

// "auto" leaves the choice to the solver. FastSummary later reports the linear solver that ran, so
// a caller can see what "auto" became.
SchurLinearSolver LinearSolverFrom(const std::string& name) {
  if (name == "auto") return SchurLinearSolver::kAutomatic;
  if (name == "dense") return SchurLinearSolver::kDense;
  if (name == "sparse") return SchurLinearSolver::kSparse;
  throw py::value_error("linear_solver: '" + name + "' is not one of auto, dense, sparse");
}

// The side is passed on as a wish in the same way as the linear solver; the side that ran comes
// back as elimination_side in the summary.
SchurEliminationSide EliminationSideFrom(const std::string& name) {
  if (name == "auto") return SchurEliminationSide::kAutomatic;
  if (name == "poses") return SchurEliminationSide::kPoses;
  if (name == "planes") return SchurEliminationSide::kPlanes;
  throw py::value_error("elimination: '" + name + "' is not one of auto, poses, planes");
}

// Shared by Solve, SolveMemory and the fast branch of MarginalCovariances, so all three accept and
// refuse the same settings. The plane form is not handled here because it belongs to the problem,
// not to the solver's options; callers pass it to InPlaneForm.
SchurSolverOptions FastOptionsFrom(const SolveRequest& request) {
  SchurSolverOptions options;
  options.max_iterations = request.iterations;
  options.function_tolerance = request.function_tolerance;
  options.gradient_tolerance = request.gradient_tolerance;
  options.parameter_tolerance = request.parameter_tolerance;
  options.loss = LossFrom(request.loss);
  options.loss_scale = request.loss_scale;
  options.num_threads = request.threads;
  options.use_simd_kernels = request.use_simd_kernels;
  options.linear_solver = LinearSolverFrom(request.linear_solver);
  options.elimination_side = EliminationSideFrom(request.elimination);
  std::string error;
  // Unknown names have already raised above, so this check is about the values, and its text
  // reaches Python unchanged.
  if (!options.IsValid(&error)) throw py::value_error(error);
  return options;
}

// A plane form or loss this path cannot honour raises instead of being dropped. The fields
// linear_solver, elimination, loss_scale and use_simd_kernels are not read here and have no effect
// on a Ceres solve.
SolverOptions CeresOptionsFrom(const SolveRequest& request) {
  // GraphOf hands each v_w to its vertex without conversion, and that is right only while the
  // problem is in closest-point form.
  if (request.plane_form != "cp") {
    throw py::value_error("plane_form: the ceres method holds planes as closest-point vectors only (cp)");
  }
  if (request.loss != "none") throw py::value_error("loss: the ceres method has no robust loss");
  SolverOptions options;
  options.max_iterations = request.iterations;
  options.function_tolerance = request.function_tolerance;
  options.gradient_tolerance = request.gradient_tolerance;
  options.parameter_tolerance = request.parameter_tolerance;
  options.num_threads = request.threads;
  std::string error;
  if (!options.IsValid(&error)) throw py::value_error(error);
  return options;
}

// The summary's termination in the words of both paths: "convergence", "no_convergence", "failure".
std::string LowerCase(std::string text) {
  // std::tolower is undefined for negative values other than EOF, which a plain char can hold
  // where char is signed; hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

py::dict IterationRecord(const SchurIteration& iteration) {
  py::dict record;
  record["iteration"] = iteration.iteration;
  record["cost"] = iteration.cost;
  record["cost_change"] = iteration.cost_change;
  record["gradient_max_norm"] = iteration.gradient_max_norm;
  record["step_norm"] = iteration.step_norm;
  record["relative_decrease"] = iteration.relative_decrease;
  record["trust_region_radius"] = iteration.trust_region_radius;
  record["step_is_valid"] = iteration.step_is_valid;
  record["step_is_successful"] = iteration.step_is_successful;
  record["iteration_seconds"] = iteration.iteration_seconds;
  record["cumulative_seconds"] = iteration.cumulative_seconds;
  return record;
}

// The termination as Ceres words it, "<TYPE>: <message>", split into the fast path's names.
py::dict CeresSummary(const SolveSummary& summary) {
  // Every key set here is also set by FastSummary, so Python code that keeps to these keys can
  // read the summary of either method.
  py::dict out;
  out["initial_cost"] = summary.initial_cost;
  out["final_cost"] = summary.final_cost;
  // For example, 9 steps taken are reported as 10 iterations.
  out["iterations"] = summary.steps_taken + 1;  // the zeroth included, as the fast path counts
  out["cost_per_iteration"] = summary.cost_per_iteration;
  // In "CONVERGENCE: text" the colon is at 11, so the type is the first 11 characters and the
  // message starts at 13, past the colon and the space. Without a colon, find gives npos: the
  // whole text becomes the termination and the message is empty.
  const std::size_t colon = summary.termination.find(':');
  out["termination"] = LowerCase(summary.termination.substr(0, colon));
  out["message"] = colon == std::string::npos ? "" : summary.termination.substr(colon + 2);
  out["usable"] = summary.usable;
  out["solve_seconds"] = summary.solve_seconds;
  out["linear_solver"] = "dense_normal_cholesky";
  return out;
}

// Returns a P x 3 array of closest-point vectors whatever form the problem is in, so callers of
// Solve see the same layout for "cp", "hesse" and "quat".
DoubleArray PlanesOf(const PosePlaneProblem& problem) {
  DoubleArray planes = NewArray({static_cast<py::ssize_t>(problem.planes.size()), 3});
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    // The map writes straight into the array's buffer and relies on contiguous rows: plane 2 fills
    // doubles 6 to 8.
    Eigen::Map<Eigen::Vector3d>(planes.mutable_data() + 3 * k) = ClosestPointOfPlane(problem.plane_form, problem.planes[k]);
  }
  return planes;
}

// One row per pose in the block order that PoseFromBlock reads. The step of 7 below must stay
// equal to SE3Pose::kBlockSize, which sets the row length; otherwise rows would overlap or leave
// gaps.
DoubleArray PosesOf(const PosePlaneProblem& problem) {
  DoubleArray poses = NewArray({static_cast<py::ssize_t>(problem.poses.size()), SE3Pose::kBlockSize});
  for (std::size_t i = 0; i < problem.poses.size(); ++i) problem.poses[i].T_cw.ToBlock(poses.mutable_data() + 7 * i);
  return poses;
}

// The graph of the library's Ceres path: pose ids 0 … N − 1, plane ids N … N + P − 1, each observation an
// edge with information SᵀS (the identity without S).
std::unique_ptr<PlaneBAGraph> GraphOf(const PosePlaneProblem& problem) {
  auto graph = std::make_unique<PlaneBAGraph>();
  // This count is also the offset of the plane ids. ReadBackGraph and MarginalCovariances undo the
  // same numbering, so a change here must be made in all three.
  const int num_poses = static_cast<int>(problem.poses.size());
  std::string error;
  for (int i = 0; i < num_poses; ++i) {
    auto vertex = std::make_unique<VertexSE3Pose>();
    vertex->setId(i);
    vertex->setEstimate(problem.poses[static_cast<std::size_t>(i)].T_cw);
    vertex->setFixed(problem.poses[static_cast<std::size_t>(i)].fixed);
    graph->addVertex(std::move(vertex), &error);
  }
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    auto vertex = std::make_unique<VertexSBAPlaneomg>();
    // Poses and planes share one id space. With 3 poses and 2 planes, the poses take 0 to 2 and
    // the planes 3 and 4, so no id is used twice.
    vertex->setId(num_poses + static_cast<int>(k));
    vertex->setEstimate(problem.planes[k].v_w);
    vertex->setFixed(problem.planes[k].fixed);
    graph->addVertex(std::move(vertex), &error);
  }
  // Edges are added after both vertex loops, so the ids they name are already in the graph.
  for (std::size_t j = 0; j < problem.observations.size(); ++j) {
    const PosePlaneProblem::Observation& observation = problem.observations[j];
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    // The plane's id goes first and the pose's second; swapped integers would still compile. With
    // 3 poses, plane 1 seen from pose 2 joins vertices 4 and 2.
    edge->setVertices(num_poses + observation.plane, observation.pose);
    edge->setMeasurement(observation.m_c);
    // Whitening a residual r by S gives the cost |S r|² = rᵀ(SᵀS)r, so SᵀS is the information that
    // weighs the edge as the fast path's S does. An observation that is not whitened skips the
    // call through the short circuit, and a refused matrix is reported with the observation's
    // index.
    if (observation.whitened &&
        !edge->setInformation(observation.sqrt_information.transpose() * observation.sqrt_information, &error)) {
      throw py::value_error("observation " + std::to_string(j) + ": " + error);
    }
    if (!graph->addEdge(std::move(edge), &error)) throw py::value_error(error);
  }
  return graph;
}

// The problem must have the same pose and plane counts as the one GraphOf was given, since
// vertices are found by id alone. Only the estimates are written; fixed flags and observations
// stay as they are.
void ReadBackGraph(const PlaneBAGraph& graph, PosePlaneProblem& problem) {
  const int num_poses = static_cast<int>(problem.poses.size());
  for (int i = 0; i < num_poses; ++i) problem.poses[static_cast<std::size_t>(i)].T_cw = graph.poseVertex(i)->pose();
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    problem.planes[k].v_w = graph.planeVertex(num_poses + static_cast<int>(k))->estimate();
  }
}

// Works on a copy: the caller's problem is const, the chosen path changes only `solved`, and the
// result is a new problem next to the arrays and the summary.
py::tuple Solve(const ModuleProblem& module_problem, const SolveRequest& request) {
  // Runs before the options are read, so an invalid problem is reported ahead of a bad setting or
  // an unknown method.
  CheckOrRaise(module_problem.problem);
  py::dict summary;
  PosePlaneProblem solved;
  if (request.method == "fast") {
    const SchurSolverOptions options = FastOptionsFrom(request);
    // The solver updates its argument in place and in the requested form, so it gets a converted
    // copy. An unknown plane_form raises here, while the lock is still held.
    solved = InPlaneForm(module_problem.problem, PlaneFormFrom(request.plane_form));
    SchurSolveSummary fast_summary;
    {
      // Nothing in this scope may touch a Python object. The options and the problem are locals,
      // so other Python threads cannot change them meanwhile. The braces matter: the lock is taken
      // back at their end, or on an exception, before any dict is built.
      py::gil_scoped_release release;
      fast_summary = SolvePosePlaneProblem(options, solved);
    }
    // The test is on usable, not on the termination. An unusable solve raises on both paths, so a
    // summary that is returned has usable set to true.
    if (!fast_summary.usable) throw std::runtime_error("solve: " + fast_summary.message);
    summary = FastSummary(fast_summary);
  } else if (request.method == "ceres") {
    const SolverOptions options = CeresOptionsFrom(request);
    solved = module_problem.problem;
    std::unique_ptr<PlaneBAGraph> graph = GraphOf(solved);
    SolveSummary ceres_summary;
    {
      py::gil_scoped_release release;
      ceres_summary = graph->optimize(options);
    }
    if (!ceres_summary.usable) throw std::runtime_error("solve: " + ceres_summary.termination);
    // The graph holds its own estimates, so `solved` keeps the starting values until this call. It
    // comes after the usable check, so a failed solve is never read back.
    ReadBackGraph(*graph, solved);
    summary = CeresSummary(ceres_summary);
  } else {
    throw py::value_error("method: '" + request.method + "' is not one of fast, ceres");
  }
  summary["method"] = request.method;
  summary["plane_form"] = request.plane_form;
  // Both arrays are made from `solved` before the module's problem is rebuilt, because the loop
  // below reads its planes from the array.
  const DoubleArray poses = PosesOf(solved);
  const DoubleArray planes = PlanesOf(solved);
  // The solved problem as the module holds problems: closest-point planes, the ground truth kept.
  ModuleProblem solved_problem = module_problem;
  // The copy already holds the observations, the fixed flags and the ground truth; only the
  // estimates are replaced.
  for (std::size_t i = 0; i < solved.poses.size(); ++i) solved_problem.problem.poses[i].T_cw = solved.poses[i].T_cw;
  for (std::size_t k = 0; k < solved.planes.size(); ++k) {
    // Taken from the array and not from solved.planes, because after a "hesse" or "quat" solve
    // only PlanesOf has turned the planes back into closest points.
    solved_problem.problem.planes[k].v_w = Eigen::Vector3d(planes.data() + 3 * k);
  }
  return py::make_tuple(poses, planes, summary, std::move(solved_problem));
}

// The fast path's memory estimate (schur_solve_memory.h) for the request's side, linear solver and
// threads; solve() compares it with its memory_limit before the solve.
py::dict SolveMemory(const ModuleProblem& module_problem, const SolveRequest& request) {
  // No solve runs here, and neither method nor plane_form is read. The options go through
  // FastOptionsFrom, so a setting the fast solve would refuse raises here too.
  CheckOrRaise(module_problem.problem);
  const FastSolveMemory memory = EstimateFastSolveMemory(module_problem.problem, FastOptionsFrom(request));
  const ReducedSystemMemory& system = memory.reduced_system;
  py::dict out;
  out["bytes"] = memory.bytes;
  out["observations"] = static_cast<py::ssize_t>(module_problem.problem.observations.size());
  out["observation_bytes"] = memory.observation_bytes;
  out["reduced_system_bytes"] = system.bytes;
  out["elimination_side"] = EliminationSideName(system.side);
  out["linear_solver"] = LinearSolverName(system.storage);
  out["block_size"] = static_cast<int>(system.block_size);
  out["blocks"] = static_cast<py::ssize_t>(system.blocks);
  out["block_pairs"] = system.block_pairs;
  out["copies"] = static_cast<int>(system.copies);
  return out;
}

// Copies the indices into an array that owns its memory, so the vector may go away afterwards. An
// empty vector gives an array of length 0.
py::array_t<int> IndexArray(const std::vector<int>& indices) {
  py::array_t<int> array(static_cast<py::ssize_t>(indices.size()));
  std::copy(indices.begin(), indices.end(), array.mutable_data());
  return array;
}

template <typename Blocks>
DoubleArray BlockArray(const Blocks& blocks, py::ssize_t size) {
  // Every block must be size x size, since an Eigen map cannot be resized by assignment. Five pose
  // blocks of size 6 give a 5 x 6 x 6 array.
  DoubleArray array = NewArray({static_cast<py::ssize_t>(blocks.size()), size, size});
  double* out = array.mutable_data();
  for (const auto& block : blocks) {
    // The row-major map matches the array's layout, and Eigen copies by coefficient, so the
    // block's own storage order does not matter. The pointer then moves on by size², 36 doubles
    // for a pose and 9 for a plane.
    Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(out, size, size) = block;
    out += size * size;
  }
  return array;
}

// Entry k of an index array names the pose or plane whose covariance is block k, so callers must
// pass indices and blocks in the same order.
py::dict CovarianceRecord(const std::vector<int>& free_poses, const DoubleArray& poses, const std::vector<int>& free_planes,
                          const DoubleArray& planes) {
  py::dict out;
  out["free_poses"] = IndexArray(free_poses);
  out["pose_covariances"] = poses;
  out["free_planes"] = IndexArray(free_planes);
  out["plane_covariances"] = planes;
  return out;
}

py::dict MarginalCovariances(const ModuleProblem& module_problem, const SolveRequest& request) {
  const PosePlaneProblem& problem = module_problem.problem;
  CheckOrRaise(problem);
  std::string error;
  if (request.method == "ceres") {
    // Called only for its checks, so that a plane form, loss or value this path refuses raises as
    // it does in Solve. The options themselves are dropped, because the graph's
    // marginalCovariances takes none.
    CeresOptionsFrom(request);
    std::unique_ptr<PlaneBAGraph> graph = GraphOf(problem);
    GraphCovariances covariances;
    bool ok = false;
    {
      py::gil_scoped_release release;
      ok = graph->marginalCovariances(&covariances, &error);
    }
    if (!ok) throw std::runtime_error("marginal_covariances: " + error);
    std::vector<int> plane_indices;
    // Turns graph ids back into plane indices: with 3 poses, id 4 is plane 1. Pose ids need no
    // shift because they start at 0.
    for (const int id : covariances.plane_ids) plane_indices.push_back(id - static_cast<int>(problem.poses.size()));
    return CovarianceRecord(covariances.pose_ids, BlockArray(covariances.poses, 6), plane_indices,
                            BlockArray(covariances.planes, 3));
  }
  if (request.method != "fast") throw py::value_error("method: '" + request.method + "' is not one of fast, ceres");
  // Fixed planes are left out of the count, so a problem with many planes can pass if few of them
  // are free.
  int free_planes = 0;
  for (const PosePlaneProblem::Plane& plane : problem.planes) free_planes += plane.fixed ? 0 : 1;
  // Tested before the problem is copied into another form and before any solver is built, so a
  // problem that is too large is refused cheaply. A count equal to the limit is allowed.
  if (free_planes > kMaxCovariancePlanes) {
    throw py::value_error("marginal_covariances: " + std::to_string(free_planes) + " free planes; the fast path "
                          "inverts the reduced plane system densely, at most " +
                          std::to_string(kMaxCovariancePlanes));
  }
  const SchurSolverOptions options = FastOptionsFrom(request);
  const PosePlaneProblem in_form = InPlaneForm(problem, PlaneFormFrom(request.plane_form));
  PosePlaneCovariances covariances;
  bool ok = false;
  {
    py::gil_scoped_release release;
    // Declared after the release guard, so the solver is both built and destroyed without the
    // lock; destruction runs in reverse order, and the lock comes back last.
    SchurPlaneSolver solver(options);
    ok = solver.MarginalCovariances(in_form, &covariances, &error);
  }
  // The error text is a plain C++ string filled without the lock, and it becomes a Python
  // exception only now that the lock is held again.
  if (!ok) throw std::runtime_error("marginal_covariances: " + error);
  return CovarianceRecord(covariances.free_poses, BlockArray(covariances.poses, 6), covariances.free_planes,
                          BlockArray(covariances.planes, 3));
}

}  // namespace

// Stands outside the unnamed namespace because bindings.h declares it for the module's other
// parts. It builds Python objects, so the caller must hold the interpreter's lock.
py::dict FastSummary(const SchurSolveSummary& summary) {
  py::dict out;
  out["initial_cost"] = summary.initial_cost;
  out["final_cost"] = summary.final_cost;
  out["iterations"] = summary.iterations;
  out["successful_steps"] = summary.successful_steps;
  out["unsuccessful_steps"] = summary.unsuccessful_steps;
  out["cost_per_iteration"] = summary.cost_per_iteration;
  // One dict per logged iteration, in the log's order; an empty log gives an empty list.
  py::list log;
  for (const SchurIteration& iteration : summary.iteration_log) log.append(IterationRecord(iteration));
  out["iteration_log"] = log;
  out["termination"] = LowerCase(TerminationName(summary.termination));
  out["message"] = summary.message;
  out["usable"] = summary.usable;
  out["solve_seconds"] = summary.solve_seconds;
  // Kept as a dict of its own, so the names of the phases stay apart from the summary's other
  // keys.
  py::dict timings;
  timings["setup"] = summary.timings.setup;
  timings["linearize"] = summary.timings.linearize;
  timings["evaluate_cost"] = summary.timings.evaluate_cost;
  timings["eliminate"] = summary.timings.eliminate;
  timings["factor"] = summary.timings.factor;
  timings["back_substitute"] = summary.timings.back_substitute;
  timings["update"] = summary.timings.update;
  out["timings"] = timings;
  out["linear_solver"] = LinearSolverName(summary.linear_solver);
  out["elimination_side"] = EliminationSideName(summary.elimination_side);
  return out;
}

// A new field of SolveRequest can be reached from Python only once it has its own def_readwrite
// here. The default constructor gives Python the defaults written in the struct.
void BindSolve(py::module_& m) {
  // Registered before the functions that take it, because pybind11 writes their signatures when
  // they are defined and would otherwise show the C++ type name.
  py::class_<SolveRequest>(m, "_SolveRequest")
      .def(py::init<>())
      .def_readwrite("method", &SolveRequest::method)
      .def_readwrite("iterations", &SolveRequest::iterations)
      .def_readwrite("plane_form", &SolveRequest::plane_form)
      .def_readwrite("loss", &SolveRequest::loss)
      .def_readwrite("loss_scale", &SolveRequest::loss_scale)
      .def_readwrite("threads", &SolveRequest::threads)
      .def_readwrite("linear_solver", &SolveRequest::linear_solver)
      .def_readwrite("elimination", &SolveRequest::elimination)
      .def_readwrite("function_tolerance", &SolveRequest::function_tolerance)
      .def_readwrite("gradient_tolerance", &SolveRequest::gradient_tolerance)
      .def_readwrite("parameter_tolerance", &SolveRequest::parameter_tolerance)
      .def_readwrite("use_simd_kernels", &SolveRequest::use_simd_kernels);
  m.def("_solve", &Solve, py::arg("problem"), py::arg("request"),
        "(poses N x 7, planes P x 3, summary dict, solved Problem); planarkit.solve wraps it.");
  m.def("_solve_memory", &SolveMemory, py::arg("problem"), py::arg("request"));
  m.attr("DEFAULT_SOLVE_MEMORY_LIMIT") = kDefaultSolveMemoryLimit;
  m.def("_marginal_covariances", &MarginalCovariances, py::arg("problem"), py::arg("request"));
  // The same constant that MarginalCovariances enforces, so Python code can test a problem against
  // it beforehand without a copy of the number.
  m.attr("MAX_COVARIANCE_PLANES") = kMaxCovariancePlanes;
}

}  // namespace planarkit::python
