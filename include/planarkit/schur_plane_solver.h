// A structure-exploiting Levenberg–Marquardt solver for pose–plane bundle adjustment: the fast path
// beside the general Ceres graph of plane_bundle_adjustment.h, for problems made only of camera poses,
// planes and plane observations (doc/api.md compares the two). Its types carry the prefix Schur: every
// step eliminates one kind of block by a Schur complement (SchurEliminationSide).
//
// Conventions, stated once:
//  * A pose is world-to-camera, x_c = R_cw·x_w + t_cw, held as an SE3Pose T_cw (se3_pose.h: a unit
//    quaternion in Eigen's storage x, y, z, w and the translation in metres).
//  * A plane is the world plane n·x = d (n a unit normal, d metres), held in one of three forms, the
//    problem's plane_form (PosePlaneProblem::PlaneForm), each with a parameter block and an update that
//    takes a 3-dimensional step δl:
//      kClosestPoint  Plane::v_w = n·d (3 doubles), additive: v_w ← v_w + δl. It must lie off the world
//                     origin, where the vector carries no normal.
//      kHesse         Plane::block = (n, d) (4 doubles, the normal then the distance): the normal moves on
//                     the unit sphere by Ceres' SphereManifold<3> (δl[0..1], its Householder chart), the
//                     distance additively, d ← d + δl[2]; Ceres' ProductManifold of the two. A plane
//                     through the world origin is an ordinary point; the normal must not be zero.
//      kQuaternion    Plane::block = q (4 doubles, stored x, y, z, w) = (n, −d)/√(1 + d²), the plane's
//                     homogeneous vector normalised: Ceres' EigenQuaternionManifold, on the left,
//                     q ← [sin|δl|·δl/|δl|, cos|δl|] ⊗ q (|δl| the arc q moves by). Its vector part
//                     must not be zero (the plane at infinity).
//    These are the update rules, tangent bases included, of the Ceres manifolds planelab gives the same
//    forms, so both paths walk the same tangent spaces.
//  * An observation of plane k in camera i measures the camera-frame closest-point vector:
//      predicted = n_c·d_c,  n_c = R_cw·n,  d_c = d + n_c·t_cw,
//      residual  = S·(m_c − predicted),
//    with S a square-root information matrix (any S with SᵀS = Λ, e.g. the upper Cholesky factor of Λ;
//    the identity unless the observation carries one). The Hesse block's n enters as stored; the
//    quaternion q = (a, b) predicts a_c·(a_c·t_cw − b)/|a|² with a_c = R_cw·a, which is the same.
//  * The cost is ½ Σ ρ(|residual|²), as Ceres reports it, with ρ the solver's loss
//    (SchurSolverOptions::loss; ρ(s) = s without one).
//  * Updates: a pose moves on the LEFT by the exact SE(3) exponential, T ← Exp(δ)·T, δ = (ω, υ), rotation
//    first (radians, full angle), then translation (metres); a plane by its form's update above. The
//    pose update is the library's Ceres manifold's.
//  * The iteration is Ceres' Levenberg–Marquardt: the same Jacobi scaling (fixed at the initial
//    point), damping diagonal, step acceptance, trust-region radius updates, stopping tests and
//    iteration count, so a solve follows a Ceres solve of the same problem iterate for iterate up to
//    rounding.
//  * The linear system of every step is solved by eliminating one kind of block and factoring the
//    reduced system over the other with a Cholesky factorisation, dense or sparse (SchurLinearSolver
//    below): either the free poses are eliminated (one 6×6 Cholesky factor per pose), leaving a system
//    over the free planes (3·P_free unknowns, block (k, l) non-zero when some free pose sees both
//    planes), or the free planes (one 3×3 factor per plane), leaving one over the free poses (6·C_free
//    unknowns, block (i, j) non-zero when both poses see some free plane) (SchurEliminationSide below).
//    Dense, memory and work grow with the square and the cube of the reduced size; sparse, with the
//    reduced pattern and the fill of its factor.
//  * Threads (num_threads > 1) split the poses (the planes, when the planes are eliminated) into
//    contiguous chunks, one per thread, each of which accumulates its own share of the reduced system;
//    the shares are summed in chunk order. The chunks depend on the thread count and the problem only,
//    so results are deterministic for a given thread count, but not bit-identical across thread counts. One thread is the default; problems of fewer
//    than 64 free poses always run on one. The sparse factorisation (kSparse below) runs on the same
//    threads: independent subtrees of its elimination tree on each, the rest on the calling thread, each
//    thread's updates to that rest summed apart and added in thread order (deterministic as above), and
//    so do its triangular solves.
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/StdVector>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/export.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

// The problem: poses, planes and the observations between them. The solver reads and writes the
// estimates in place.
struct PLANARKIT_EXPORT PosePlaneProblem {
  // The form every plane's estimate is held in (see the conventions above).
  enum class PlaneForm { kClosestPoint, kHesse, kQuaternion };

  struct Pose {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    SE3Pose T_cw;
    bool fixed = false;
  };
  struct Plane {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    Eigen::Vector3d v_w = Eigen::Vector3d::Zero();    // kClosestPoint
    Eigen::Vector4d block = Eigen::Vector4d::Zero();  // kHesse: (n, d); kQuaternion: (qx, qy, qz, qw)
    bool fixed = false;
  };
  struct Observation {
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    int pose = -1;   // index into poses
    int plane = -1;  // index into planes
    Eigen::Vector3d m_c = Eigen::Vector3d::Zero();
    bool whitened = false;  // sqrt_information is used only when set
    Eigen::Matrix3d sqrt_information = Eigen::Matrix3d::Identity();
  };

  PlaneForm plane_form = PlaneForm::kClosestPoint;
  std::vector<Pose, Eigen::aligned_allocator<Pose>> poses;
  std::vector<Plane, Eigen::aligned_allocator<Plane>> planes;
  std::vector<Observation, Eigen::aligned_allocator<Observation>> observations;

  // Each returns the index of what it added. The quaternion is normalised on the way in.
  int AddPose(const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw, bool fixed = false);
  int AddPlane(const Eigen::Vector3d& v_w, bool fixed = false);
  // A plane in the Hesse or quaternion form, its block as the conventions above lay it out.
  int AddPlaneBlock(const Eigen::Vector4d& block, bool fixed = false);
  int AddObservation(int pose, int plane, const Eigen::Vector3d& m_c);
  int AddObservation(int pose, int plane, const Eigen::Vector3d& m_c, const Eigen::Matrix3d& sqrt_information);
};

// True when the problem can be solved; otherwise false, and *error (when error is not null) says what is
// wrong, naming the offending observation, pose or plane: an index out of range, a plane its form cannot
// hold (a closest-point vector at the origin, a zero Hesse normal, a quaternion plane with a zero vector
// part), a non-finite value or a zero quaternion.
PLANARKIT_EXPORT bool CheckPosePlaneProblem(const PosePlaneProblem& problem, std::string* error);

// ½ Σ |residual|² at the problem's current estimates, without a loss. The problem must pass
// CheckPosePlaneProblem.
PLANARKIT_EXPORT double PosePlaneCost(const PosePlaneProblem& problem);

struct SchurIteration {
  int iteration = 0;         // 0 is the initial point
  double cost = 0.0;         // at the iterate kept after this iteration
  double cost_change = 0.0;  // cost before minus cost of the candidate (0 at iteration 0)
  // As Ceres measures them, in the parameters as Ceres stores them (7 a pose: qx qy qz qw tx ty tz;
  // 3 or 4 a plane, its form's block): the largest entry of x − Plus(x, −gradient) at the kept iterate,
  // and |x_tried − x|.
  double gradient_max_norm = 0.0;
  double step_norm = 0.0;          // 0 at iteration 0 and for an invalid step
  double relative_decrease = 0.0;  // actual over predicted cost decrease of the step tried
  double trust_region_radius = 0.0;
  bool step_is_valid = true;
  bool step_is_successful = true;
  double iteration_seconds = 0.0;
  double cumulative_seconds = 0.0;
};

// How the reduced system of every step is stored and factored, its size n being 3P (P free planes,
// the poses eliminated) or 6C (C free poses, the planes eliminated). Both reach the same iterates up to
// rounding.
//  * kDense: a dense n × n matrix and a dense Cholesky factorisation, n³/3 flops a step.
//  * kSparse: the co-visibility pattern in compressed columns and a sparse Cholesky factorisation with an
//    AMD ordering, analysed once per solve (the pattern does not change); each step refactors the values.
//    A supernodal factorisation of the solver's own on CHOLMOD's symbolic analysis, made for narrow
//    supernodes (internal/supernodal_cholesky.h): measured faster on the bench scenes than both Eigen's
//    simplicial LLT and CHOLMOD's supernodal one, which it replaced (doc/performance.md).
//  * kAutomatic: the cost model below.
enum class SchurLinearSolver { kAutomatic, kDense, kSparse };

// The automatic choice, for a reduced system of n unknowns in B blocks (B = P or C): dense when
// n ≤ kDenseAlwaysSize, or when the pattern holds more than kSparseMaxDensity of the lower triangle's
// B(B + 1)/2 blocks; otherwise sparse when the flops the sparse analysis predicts for its factor, times
// kSparseFlopCost, are below the dense n³/3. The constants come from the benchmark scenes
// (bench/sparse_factor_bench.cc, one step's elimination, factorisation and solve, dense against sparse;
// the table is in doc/performance.md): sparse won wherever the pattern was thin, dense wherever every
// camera sees every plane (its batched elimination being the faster), a predicted sparse flop took several
// times as long as a dense one (hence the weight), and below 3P = 300 the dense factor (at most 9·10⁶
// flops) is too cheap to be worth an analysis.
inline constexpr int kDenseAlwaysSize = 300;
inline constexpr double kSparseMaxDensity = 0.3;
inline constexpr double kSparseFlopCost = 10.0;

// Which kind of block each step eliminates. Both reach the same iterates up to rounding.
//  * kPoses: the free poses; the reduced system is over the free planes, 3·P_free unknowns.
//  * kPlanes: the free planes; the reduced system is over the free poses, 6·C_free unknowns.
//  * kAutomatic: the side whose reduced system is predicted cheaper to build and factor, in multiply-adds:
//      build, poses eliminated:  Σ over free poses of 27·n² (n its free planes: half of −BᵀB, B 6 × 3n),
//      build, planes eliminated: Σ over free planes of 54·m² (m its free poses: half of −YYᵀ, Y 6m × 3),
//      factor: size³/3 when the side's factorisation (the rule above, applied to that side's size and
//      pattern) is dense, kSparseFlopCost × the sparse analysis' predicted flops when sparse.
//    When one side's build and dense factor together cost no more than the other side's build alone, that
//    side is taken without laying out or analysing either pattern (a few cameras seeing thousands of
//    planes, or thousands of cameras seeing a few dozen). Otherwise each side gets a lower bound, its
//    build plus the lesser of its dense factor and kSparseFlopCost × b³/2 × Σ over its block columns of
//    their blocks squared (a factor's columns hold at least the matrix's; b = 3 or 6), counted on the
//    pattern without laying it out; the side of the lower bound is costed in full, and the other only
//    when its bound is below that cost, the cheaper taken, the poses on a tie. With an explicit
//    linear_solver, both sides are costed with it.
enum class SchurEliminationSide { kAutomatic, kPoses, kPlanes };

// What a solve does. The defaults are those of the library's Ceres path (SolverOptions) and, for the
// trust region, those of Ceres itself.
struct PLANARKIT_EXPORT SchurSolverOptions {
  int max_iterations = 10;  // Levenberg–Marquardt steps at most, ≥ 1 (as the Ceres path's SolverOptions)
  // Ceres' stopping tolerances; set all three to 0 to run every iteration.
  double function_tolerance = 1e-6;
  double gradient_tolerance = 1e-10;
  double parameter_tolerance = 1e-8;

  double initial_trust_region_radius = 1e4;
  double max_trust_region_radius = 1e16;
  double min_trust_region_radius = 1e-32;
  double min_relative_decrease = 1e-3;  // a step is taken when actual / predicted decrease exceeds it
  double min_lm_diagonal = 1e-6;        // clamp of the scaled diag(JᵀJ) the damping is made of
  double max_lm_diagonal = 1e32;
  int max_consecutive_invalid_steps = 5;
  bool jacobi_scaling = true;

  // The loss ρ of every residual, applied to s = |residual|² with the scale a (the residual's units):
  //   kNone    ρ(s) = s;
  //   kHuber   ρ(s) = s for s ≤ a², 2a√s − a² beyond;
  //   kCauchy  ρ(s) = a²·ln(1 + s/a²);
  // Ceres' TrivialLoss, HuberLoss(a) and CauchyLoss(a). Each residual and its Jacobian are then corrected
  // as Ceres corrects them (pose_plane_loss.h in the solver's parts), so iterates still match Ceres'.
  enum class Loss { kNone, kHuber, kCauchy };
  Loss loss = Loss::kNone;
  double loss_scale = 1.0;  // a > 0, read unless loss is kNone

  // Threads inside one solve (1: none). More than one pays only on large problems, and only with as many
  // idle cores: each phase waits for its slowest thread.
  int num_threads = 1;
  // Vectorised kernels of the solver's own for the CPU it runs on (AVX2 with FMA), where present; off,
  // only the portable Eigen code runs. The two agree up to rounding.
  bool use_simd_kernels = true;

  // The reduced system's storage and factorisation (SchurLinearSolver).
  SchurLinearSolver linear_solver = SchurLinearSolver::kAutomatic;
  // The kind of block eliminated (SchurEliminationSide).
  SchurEliminationSide elimination_side = SchurEliminationSide::kAutomatic;

  // One progress line per iteration on standard error.
  bool verbose = false;
  // Called after every iteration, the zeroth included.
  std::function<void(const SchurIteration&)> iteration_callback;

  // True when a solve can run with these options; otherwise false, and *error (when not null) names the
  // offending option: negative iterations (0 evaluates the initial point only), a negative or NaN
  // tolerance or relative decrease, trust-region radii not 0 < min ≤ initial ≤ max, LM diagonal bounds not
  // 0 < min ≤ max, a negative invalid-step count, threads below one, a loss scale not positive and finite.
  bool IsValid(std::string* error) const;
};

enum class SchurTermination { kConvergence, kNoConvergence, kFailure };

// Wall time of the solve's parts, in seconds.
struct SchurSolveTimings {
  double setup = 0.0;          // checks, observation order, batching, workspace
  double linearize = 0.0;      // residuals, Jacobians and the normal-equation blocks
  double evaluate_cost = 0.0;  // cost at candidate points
  double eliminate = 0.0;      // pose factors and the reduced system
  double factor = 0.0;         // Cholesky factorisation and solve of the reduced system
  double back_substitute = 0.0;
  double update = 0.0;  // candidate points, predicted decrease
};

struct SchurSolveSummary {
  double initial_cost = 0.0;  // ½ Σ |r|²
  double final_cost = 0.0;
  int iterations = 0;  // iterations run, the zeroth included (Ceres' count)
  int successful_steps = 0;
  int unsuccessful_steps = 0;
  std::vector<double> cost_per_iteration;
  std::vector<SchurIteration> iteration_log;
  SchurTermination termination = SchurTermination::kFailure;
  std::string message;
  bool usable = false;  // false only when the problem was rejected or the first evaluation failed
  double solve_seconds = 0.0;
  SchurSolveTimings timings;
  SchurLinearSolver linear_solver = SchurLinearSolver::kDense;           // the one that ran, never kAutomatic
  SchurEliminationSide elimination_side = SchurEliminationSide::kPoses;  // the one that ran, never kAutomatic
  // The solve took the set-up (observation order, batches, side, sparse analysis) of the solver's last
  // one: the problem had its pattern (SchurPlaneSolver).
  bool setup_reused = false;
};

PLANARKIT_EXPORT const char* TerminationName(SchurTermination termination);
// "automatic", "dense" or "sparse".
PLANARKIT_EXPORT const char* LinearSolverName(SchurLinearSolver solver);
// "automatic", "poses" or "planes".
PLANARKIT_EXPORT const char* EliminationSideName(SchurEliminationSide side);

// The Gauss–Newton system of a problem at its current estimates, dense: JᵀJ and the gradient Jᵀr of
// the cost, J = ∂residual/∂x in the tangent coordinates the solver steps in (residual and J as the
// options' loss corrects them). The free poses come first,
// 6 coordinates each (ω, then υ), in pose order; then the free planes, 3 each, in plane order. For tests
// and diagnostics of small problems: it is assembled by the same code a solve uses.
struct PosePlaneNormalEquations {
  Eigen::MatrixXd JtJ;
  Eigen::VectorXd gradient;
  double cost = 0.0;
  std::vector<int> free_poses;   // pose index of each 6-block
  std::vector<int> free_planes;  // plane index of each 3-block
};

// The marginal covariances of a problem's estimates: the inverse of the undamped Gauss–Newton matrix
// JᵀJ (PosePlaneNormalEquations, J of the whitened residuals as the options' loss corrects them) at the
// current estimates, its 6×6 block for each free pose and 3×3 block for each free plane, in the tangent
// coordinates the solver steps in (a pose's left update, ω then υ; a plane's form's update). With each
// observation weighed by its information, that is the first-order covariance of the estimate; with the
// identity, multiply by the measurements' variance.
//
// The fast path forms it from the solver's Schur structure: the smaller reduced system S (over the planes,
// or over the poses when 6C < 3P) is factored sparse and its inverse formed only on S's pattern, which
// gives the kept side's blocks, and the other side's follow by back-substitution, e.g.
// Σ_ii = U_i⁻¹ + U_i⁻¹W_iΣ_llW_iᵀU_i⁻¹ (at most kMaxCovariancePlanes free planes).
inline constexpr int kMaxCovariancePlanes = 1000;

struct PosePlaneCovariances {
  std::vector<int> free_poses;   // pose index of each entry of poses
  std::vector<int> free_planes;  // plane index of each entry of planes
  std::vector<Matrix6d, Eigen::aligned_allocator<Matrix6d>> poses;
  std::vector<Eigen::Matrix3d> planes;
};

// The solver. Keeps its workspace and its threads (started with the solver when num_threads > 1)
// between solves, so that many solves of problems of one shape allocate once. A problem of the last
// solve's pattern — the same poses and planes, fixed or free as then, the same observations in the same
// order, each of the same pose and plane and whitened or not as then — solved with the same threads,
// side, factorisation and kernels, reuses that solve's set-up (observation order, batches, side choice,
// sparse analysis) and gives the same bits a fresh solver would (SchurSolveSummary::setup_reused).
class PLANARKIT_EXPORT SchurPlaneSolver {
 public:
  explicit SchurPlaneSolver(SchurSolverOptions options = SchurSolverOptions());
  ~SchurPlaneSolver();
  SchurPlaneSolver(const SchurPlaneSolver&) = delete;
  SchurPlaneSolver& operator=(const SchurPlaneSolver&) = delete;
  SchurPlaneSolver(SchurPlaneSolver&&) noexcept;
  SchurPlaneSolver& operator=(SchurPlaneSolver&&) noexcept;

  const SchurSolverOptions& options() const { return options_; }
  // The options of the solves to come (named in the graph API's style, kept for its callers).
  void setOptions(const SchurSolverOptions& options) { options_ = options; }

  // Runs Levenberg–Marquardt from the problem's estimates and leaves the result in them. With options
  // that fail IsValid, or a problem that fails CheckPosePlaneProblem, nothing runs: the problem is left
  // untouched, with termination kFailure and the reason as message.
  SchurSolveSummary Solve(PosePlaneProblem& problem);

  // The system a solve would start from (see PosePlaneNormalEquations). The problem must pass
  // CheckPosePlaneProblem.
  PosePlaneNormalEquations NormalEquations(const PosePlaneProblem& problem);

  // The marginal covariances at the problem's current estimates (PosePlaneCovariances), normally a
  // solution. False, *covariances untouched and the reason in *error (when not null), for a problem that
  // fails CheckPosePlaneProblem, more free planes than kMaxCovariancePlanes, or estimates the
  // observations do not determine (a singular JᵀJ).
  bool MarginalCovariances(const PosePlaneProblem& problem, PosePlaneCovariances* covariances,
                           std::string* error = nullptr);

 private:
  struct Workspace;
  SchurSolverOptions options_;
  std::unique_ptr<Workspace> workspace_;
};

// One solve with a solver of its own.
PLANARKIT_EXPORT SchurSolveSummary SolvePosePlaneProblem(const SchurSolverOptions& options, PosePlaneProblem& problem);

}  // namespace planarkit
