#include "planarkit/plane_bundle_adjustment.h"

#include <cmath>
#include <ios>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "geometry/plane_observation.h"
#include "geometry/rotation_maps.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

namespace {

constexpr int kPoseAmbientSize = 7;
constexpr int kPoseTangentSize = 6;
constexpr int kPlaneSize = 3;
constexpr int kResidualSize = 3;

using PlusJacobianMatrix = Eigen::Matrix<double, kPoseAmbientSize, kPoseTangentSize, Eigen::RowMajor>;
using MinusJacobianMatrix = Eigen::Matrix<double, kPoseTangentSize, kPoseAmbientSize, Eigen::RowMajor>;

// Views of a 7-double pose block.
Eigen::Map<const Eigen::Quaterniond> PoseRotation(const double* x) {
  return Eigen::Map<const Eigen::Quaterniond>(x);
}
Eigen::Map<const Eigen::Vector3d> PoseTranslation(const double* x) {
  return Eigen::Map<const Eigen::Vector3d>(x + 4);
}

// ∂Minus(y, x)/∂y at y = x, for a pose block x with a unit quaternion (v, w) and translation t.
// Near y = x, y·x⁻¹ has the quaternion q_y ⊗ q_x* ≈ (ω/2, 1), so
//   ∂ω/∂q_y = 2·[ w·I + [v]× | −v ],   ∂υ/∂q_y = [t]×·∂ω/∂q_y,   ∂υ/∂t_y = I,   ∂ω/∂t_y = 0,
// the translation term coming from y·x⁻¹ = (q_y q_x*, t_y − R(q_y q_x*)·t_x). Its product with the
// Plus Jacobian is the 6×6 identity, and it maps the radial direction of the quaternion to zero.
void PoseMinusJacobian(const double* x, MinusJacobianMatrix& tangent_H_ambient) {
  const Eigen::Map<const Eigen::Quaterniond> q = PoseRotation(x);
  const Eigen::Vector3d t = PoseTranslation(x);
  Eigen::Matrix<double, 3, 4> omega_H_q;
  omega_H_q.leftCols<3>() = 2.0 * (q.w() * Eigen::Matrix3d::Identity() + geometry::hat(q.vec()));
  omega_H_q.col(3) = -2.0 * q.vec();

  tangent_H_ambient.setZero();
  tangent_H_ambient.block<3, 4>(0, 0) = omega_H_q;
  tangent_H_ambient.block<3, 4>(3, 0) = geometry::hat(t) * omega_H_q;
  tangent_H_ambient.block<3, 3>(3, 4).setIdentity();
}

// Writes doubles with enough digits to read the same values back; restores the stream's format.
class ExactDigits {
 public:
  explicit ExactDigits(std::ostream& os) : os_(os), saved_(nullptr) {
    saved_.copyfmt(os);
    os.unsetf(std::ios::floatfield);
    os.precision(std::numeric_limits<double>::max_digits10);
  }
  ~ExactDigits() { os_.copyfmt(saved_); }
  ExactDigits(const ExactDigits&) = delete;
  ExactDigits& operator=(const ExactDigits&) = delete;

 private:
  std::ostream& os_;
  std::ios saved_;
};

// True when the rest of the line holds nothing but white space.
bool AtEndOfRecord(std::istream& is) {
  is >> std::ws;
  return is.eof();
}

bool ReadFixedFlag(std::istream& is, bool& fixed) {
  int flag = -1;
  if (!(is >> flag) || (flag != 0 && flag != 1)) {
    return false;
  }
  fixed = (flag == 1);
  return true;
}

// The plane observation as a Ceres cost function; blocks (plane v_w: 3, pose: 7), residual 3.
//
//   residual                    = S·(measurement − predicted),  SᵀS = Λ
//   ∂residual/∂v_w              = −S·predicted_H_plane
//   ∂residual/∂pose (ambient)   = −S·predicted_H_pose·MinusJacobian(pose)
// The tangent Jacobian (3×6, left update) comes from the kernel; multiplied by MinusJacobian (6×7) it
// becomes the ambient Jacobian Ceres asks for, and Ceres' own product with PlusJacobian gives back the
// tangent Jacobian (MinusJacobian·PlusJacobian = I). Because the cost reads the quaternion normalised,
// this is also the exact derivative in the 7 ambient coordinates.
class PlaneObservationCost final : public ceres::SizedCostFunction<kResidualSize, kPlaneSize, kPoseAmbientSize> {
 public:
  PlaneObservationCost(const Eigen::Vector3d& measurement, const Eigen::Matrix3d& sqrt_information)
      : measurement_(measurement), sqrt_information_(sqrt_information) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector3d> v_w(parameters[0]);
    if (!(v_w.squaredNorm() > 0.0)) {
      return false;  // a plane through the world origin has no normal
    }
    const Eigen::Matrix3d R_cw = PoseRotation(parameters[1]).normalized().toRotationMatrix();
    const Eigen::Vector3d t_cw = PoseTranslation(parameters[1]);

    const bool want_plane = jacobians != nullptr && jacobians[0] != nullptr;
    const bool want_pose = jacobians != nullptr && jacobians[1] != nullptr;
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, 6> predicted_H_pose;
    const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
        v_w, R_cw, t_cw, want_plane ? &predicted_H_plane : nullptr, want_pose ? &predicted_H_pose : nullptr);

    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = sqrt_information_ * (measurement_ - predicted);
    if (want_plane) {
      Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> residual_H_plane(jacobians[0]);
      residual_H_plane = -sqrt_information_ * predicted_H_plane;
    }
    if (want_pose) {
      MinusJacobianMatrix tangent_H_ambient;
      PoseMinusJacobian(parameters[1], tangent_H_ambient);
      Eigen::Map<Eigen::Matrix<double, 3, 7, Eigen::RowMajor>> residual_H_pose(jacobians[1]);
      residual_H_pose.noalias() = -sqrt_information_ * predicted_H_pose * tangent_H_ambient;
    }
    return true;
  }

 private:
  const Eigen::Vector3d measurement_;
  const Eigen::Matrix3d sqrt_information_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// SE3LeftManifold

bool SE3LeftManifold::Plus(const double* x, const double* delta, double* x_plus_delta) const {
  SE3Pose::FromUnitBlock(x).LeftPlus(Eigen::Map<const Vector6d>(delta)).ToBlock(x_plus_delta);
  return true;
}

bool SE3LeftManifold::PlusJacobian(const double* x, double* jacobian) const {
  // Exp(δ) ≈ ((ω/2, 1), υ) for small δ, so with q_x = (v, w):
  //   ∂q/∂ω = ½·[ w·I − [v]× ; −vᵀ ],   ∂t/∂ω = −[t_x]×,   ∂t/∂υ = I,   ∂q/∂υ = 0.
  const Eigen::Map<const Eigen::Quaterniond> q = PoseRotation(x);
  Eigen::Map<PlusJacobianMatrix> ambient_H_tangent(jacobian);
  ambient_H_tangent.setZero();
  ambient_H_tangent.block<3, 3>(0, 0) = 0.5 * (q.w() * Eigen::Matrix3d::Identity() - geometry::hat(q.vec()));
  ambient_H_tangent.block<1, 3>(3, 0) = -0.5 * q.vec().transpose();
  ambient_H_tangent.block<3, 3>(4, 0) = -geometry::hat(PoseTranslation(x));
  ambient_H_tangent.block<3, 3>(4, 3).setIdentity();
  return true;
}

bool SE3LeftManifold::Minus(const double* y, const double* x, double* y_minus_x) const {
  Eigen::Map<Vector6d> tangent(y_minus_x);
  tangent = SE3Pose::FromBlock(y).LeftMinus(SE3Pose::FromBlock(x));
  return true;
}

bool SE3LeftManifold::MinusJacobian(const double* x, double* jacobian) const {
  MinusJacobianMatrix tangent_H_ambient;
  PoseMinusJacobian(x, tangent_H_ambient);
  Eigen::Map<MinusJacobianMatrix> out(jacobian);
  out = tangent_H_ambient;
  return true;
}

// ---------------------------------------------------------------------------------------------------
// VertexSE3Pose

VertexSE3Pose::VertexSE3Pose() { setToOrigin(); }

void VertexSE3Pose::setEstimate(const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw) {
  Eigen::Map<Eigen::Quaterniond>(params_.data()) = q_cw.normalized();
  Eigen::Map<Eigen::Vector3d>(params_.data() + 4) = t_cw;
}

void VertexSE3Pose::setEstimate(const Eigen::Isometry3d& T_cw) {
  setEstimate(Eigen::Quaterniond(T_cw.rotation()), T_cw.translation());
}

Eigen::Isometry3d VertexSE3Pose::estimate() const {
  Eigen::Isometry3d T_cw = Eigen::Isometry3d::Identity();
  T_cw.linear() = rotation().toRotationMatrix();
  T_cw.translation() = translation();
  return T_cw;
}

Eigen::Quaterniond VertexSE3Pose::rotation() const { return Eigen::Quaterniond(PoseRotation(params_.data())); }

Eigen::Vector3d VertexSE3Pose::translation() const { return PoseTranslation(params_.data()); }

void VertexSE3Pose::setToOrigin() { setEstimate(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()); }

bool VertexSE3Pose::read(std::istream& is) {
  std::array<double, kPoseAmbientSize> values{};
  for (double& value : values) {
    if (!(is >> value)) {
      return false;
    }
  }
  const Eigen::Map<const Eigen::Quaterniond> q(values.data());
  const Eigen::Map<const Eigen::Vector3d> t(values.data() + 4);
  if (!q.coeffs().allFinite() || !t.allFinite() || !(q.squaredNorm() > 0.0)) {
    return false;
  }
  setEstimate(q, t);
  return true;
}

bool VertexSE3Pose::write(std::ostream& os) const {
  const ExactDigits exact(os);
  for (std::size_t i = 0; i < params_.size(); ++i) {
    os << (i == 0 ? "" : " ") << params_[i];
  }
  return static_cast<bool>(os);
}

// ---------------------------------------------------------------------------------------------------
// VertexSBAPlaneomg

VertexSBAPlaneomg::VertexSBAPlaneomg() { setToOrigin(); }

void VertexSBAPlaneomg::setEstimate(const Eigen::Vector3d& v_w) { Eigen::Map<Eigen::Vector3d>(params_.data()) = v_w; }

Eigen::Vector3d VertexSBAPlaneomg::estimate() const { return Eigen::Map<const Eigen::Vector3d>(params_.data()); }

void VertexSBAPlaneomg::setToOrigin() { params_.fill(0.0); }

bool VertexSBAPlaneomg::read(std::istream& is) {
  Eigen::Vector3d v_w;
  if (!(is >> v_w[0] >> v_w[1] >> v_w[2]) || !v_w.allFinite()) {
    return false;
  }
  setEstimate(v_w);
  return true;
}

bool VertexSBAPlaneomg::write(std::ostream& os) const {
  const ExactDigits exact(os);
  os << params_[0] << ' ' << params_[1] << ' ' << params_[2];
  return static_cast<bool>(os);
}

// ---------------------------------------------------------------------------------------------------
// EdgeSE3ProjectPlane

EdgeSE3ProjectPlane::EdgeSE3ProjectPlane()
    : measurement_(Eigen::Vector3d::Zero()),
      information_(Eigen::Matrix3d::Identity()),
      sqrt_information_(Eigen::Matrix3d::Identity()) {}

void EdgeSE3ProjectPlane::setVertices(int plane_id, int pose_id) {
  plane_id_ = plane_id;
  pose_id_ = pose_id;
}

void EdgeSE3ProjectPlane::setMeasurement(const Eigen::Vector3d& m_c) { measurement_ = m_c; }

void EdgeSE3ProjectPlane::setInformation(const Eigen::Matrix3d& information) {
  const Eigen::LLT<Eigen::Matrix3d> llt(information);
  const double asymmetry = (information - information.transpose()).cwiseAbs().maxCoeff();
  if (llt.info() != Eigen::Success || asymmetry > 1e-12 * information.cwiseAbs().maxCoeff()) {
    throw std::invalid_argument("EdgeSE3ProjectPlane: the information matrix is not symmetric positive definite");
  }
  information_ = information;
  // Λ = L·Lᵀ, so S = Lᵀ whitens: |S·e|² = eᵀΛe.
  sqrt_information_ = llt.matrixU();
}

Eigen::Vector3d EdgeSE3ProjectPlane::computeError(const VertexSBAPlaneomg& plane, const VertexSE3Pose& pose) const {
  const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
      plane.estimate(), pose.rotation().toRotationMatrix(), pose.translation());
  return measurement_ - predicted;
}

ceres::CostFunction* EdgeSE3ProjectPlane::createCostFunction() const {
  return new PlaneObservationCost(measurement_, sqrt_information_);
}

bool EdgeSE3ProjectPlane::read(std::istream& is) {
  int plane_id = -1;
  int pose_id = -1;
  Eigen::Vector3d m_c;
  std::array<double, 6> upper{};  // i00 i01 i02 i11 i12 i22
  if (!(is >> plane_id >> pose_id >> m_c[0] >> m_c[1] >> m_c[2])) {
    return false;
  }
  for (double& value : upper) {
    if (!(is >> value)) {
      return false;
    }
  }
  Eigen::Matrix3d information;
  information << upper[0], upper[1], upper[2],
                 upper[1], upper[3], upper[4],
                 upper[2], upper[4], upper[5];
  if (!m_c.allFinite() || !information.allFinite() ||
      Eigen::LLT<Eigen::Matrix3d>(information).info() != Eigen::Success) {
    return false;
  }
  setVertices(plane_id, pose_id);
  setMeasurement(m_c);
  setInformation(information);
  return true;
}

bool EdgeSE3ProjectPlane::write(std::ostream& os) const {
  const ExactDigits exact(os);
  os << plane_id_ << ' ' << pose_id_ << ' ' << measurement_[0] << ' ' << measurement_[1] << ' '
     << measurement_[2];
  for (int row = 0; row < 3; ++row) {
    for (int col = row; col < 3; ++col) {
      os << ' ' << information_(row, col);
    }
  }
  return static_cast<bool>(os);
}

// ---------------------------------------------------------------------------------------------------
// PlaneBAGraph

PlaneBAGraph::PlaneBAGraph() = default;
PlaneBAGraph::~PlaneBAGraph() = default;

bool PlaneBAGraph::idTaken(int id) const { return poses_.count(id) != 0 || planes_.count(id) != 0; }

bool PlaneBAGraph::addVertex(std::unique_ptr<VertexSE3Pose> pose) {
  if (pose == nullptr || idTaken(pose->id())) {
    return false;
  }
  const int id = pose->id();
  poses_.emplace(id, std::move(pose));
  return true;
}

bool PlaneBAGraph::addVertex(std::unique_ptr<VertexSBAPlaneomg> plane) {
  if (plane == nullptr || idTaken(plane->id())) {
    return false;
  }
  const int id = plane->id();
  planes_.emplace(id, std::move(plane));
  return true;
}

bool PlaneBAGraph::addEdge(std::unique_ptr<EdgeSE3ProjectPlane> edge) {
  if (edge == nullptr || planes_.count(edge->planeId()) == 0 || poses_.count(edge->poseId()) == 0) {
    return false;
  }
  edges_.push_back(std::move(edge));
  return true;
}

VertexSE3Pose* PlaneBAGraph::poseVertex(int id) {
  const auto it = poses_.find(id);
  return it == poses_.end() ? nullptr : it->second.get();
}

const VertexSE3Pose* PlaneBAGraph::poseVertex(int id) const {
  const auto it = poses_.find(id);
  return it == poses_.end() ? nullptr : it->second.get();
}

VertexSBAPlaneomg* PlaneBAGraph::planeVertex(int id) {
  const auto it = planes_.find(id);
  return it == planes_.end() ? nullptr : it->second.get();
}

const VertexSBAPlaneomg* PlaneBAGraph::planeVertex(int id) const {
  const auto it = planes_.find(id);
  return it == planes_.end() ? nullptr : it->second.get();
}

double PlaneBAGraph::cost() const {
  double total = 0.0;
  for (const auto& edge : edges_) {
    const Eigen::Vector3d error = edge->computeError(*planes_.at(edge->planeId()), *poses_.at(edge->poseId()));
    total += 0.5 * (edge->sqrtInformation() * error).squaredNorm();
  }
  return total;
}

SolveSummary PlaneBAGraph::optimize(const SolverOptions& options) {
  // One manifold serves every pose block; the problem borrows it and owns the cost functions.
  SE3LeftManifold pose_manifold;
  ceres::Problem::Options problem_options;
  problem_options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  problem_options.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  ceres::Problem problem(problem_options);

  for (auto& [id, pose] : poses_) {
    problem.AddParameterBlock(pose->data(), kPoseAmbientSize, &pose_manifold);
    if (pose->fixed()) {
      problem.SetParameterBlockConstant(pose->data());
    }
  }
  for (auto& [id, plane] : planes_) {
    problem.AddParameterBlock(plane->data(), kPlaneSize);
    if (plane->fixed()) {
      problem.SetParameterBlockConstant(plane->data());
    }
  }
  for (const auto& edge : edges_) {
    problem.AddResidualBlock(edge->createCostFunction(), nullptr, planes_.at(edge->planeId())->data(),
                             poses_.at(edge->poseId())->data());
  }

  const bool verbose = options.verbose || verbose_;
  ceres::Solver::Options solver_options;
  solver_options.minimizer_type = ceres::TRUST_REGION;
  solver_options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  solver_options.linear_solver_type = options.linear_solver;
  solver_options.max_num_iterations = options.max_iterations;
  solver_options.function_tolerance = options.function_tolerance;
  solver_options.gradient_tolerance = options.gradient_tolerance;
  solver_options.parameter_tolerance = options.parameter_tolerance;
  solver_options.num_threads = options.num_threads;
  solver_options.minimizer_progress_to_stdout = verbose;
  solver_options.logging_type = verbose ? ceres::PER_MINIMIZER_ITERATION : ceres::SILENT;

  ceres::Solver::Summary ceres_summary;
  ceres::Solve(solver_options, &problem, &ceres_summary);

  SolveSummary summary;
  summary.initial_cost = ceres_summary.initial_cost;
  summary.final_cost = ceres_summary.final_cost;
  summary.iterations = static_cast<int>(ceres_summary.iterations.size());
  summary.cost_per_iteration.reserve(ceres_summary.iterations.size());
  for (const ceres::IterationSummary& iteration : ceres_summary.iterations) {
    summary.cost_per_iteration.push_back(iteration.cost);
  }
  summary.termination =
      std::string(ceres::TerminationTypeToString(ceres_summary.termination_type)) + ": " + ceres_summary.message;
  summary.usable = ceres_summary.IsSolutionUsable();
  summary.solve_seconds = ceres_summary.total_time_in_seconds;
  return summary;
}

SolveSummary PlaneBAGraph::optimize(int max_iterations) {
  SolverOptions options;
  options.max_iterations = max_iterations;
  return optimize(options);
}

bool PlaneBAGraph::save(std::ostream& os) const {
  for (const auto& [id, pose] : poses_) {
    os << "POSE " << id << ' ' << (pose->fixed() ? 1 : 0) << ' ';
    pose->write(os);
    os << '\n';
  }
  for (const auto& [id, plane] : planes_) {
    os << "PLANE " << id << ' ' << (plane->fixed() ? 1 : 0) << ' ';
    plane->write(os);
    os << '\n';
  }
  for (const auto& edge : edges_) {
    os << "EDGE ";
    edge->write(os);
    os << '\n';
  }
  return static_cast<bool>(os);
}

namespace {

// One record of the text form, added to the graph; false when malformed or rejected by the graph.
bool LoadRecord(const std::string& line, PlaneBAGraph& graph) {
  std::istringstream record(line);
  std::string tag;
  record >> tag;
  if (tag == "POSE" || tag == "PLANE") {
    int id = -1;
    bool fixed = false;
    if (!(record >> id) || !ReadFixedFlag(record, fixed)) {
      return false;
    }
    if (tag == "POSE") {
      auto pose = std::make_unique<VertexSE3Pose>();
      pose->setId(id);
      pose->setFixed(fixed);
      return pose->read(record) && AtEndOfRecord(record) && graph.addVertex(std::move(pose));
    }
    auto plane = std::make_unique<VertexSBAPlaneomg>();
    plane->setId(id);
    plane->setFixed(fixed);
    return plane->read(record) && AtEndOfRecord(record) && graph.addVertex(std::move(plane));
  }
  if (tag == "EDGE") {
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    return edge->read(record) && AtEndOfRecord(record) && graph.addEdge(std::move(edge));
  }
  return false;
}

}  // namespace

bool PlaneBAGraph::load(std::istream& is) {
  clear();
  std::string line;
  while (std::getline(is, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;  // blank lines separate nothing and are skipped
    }
    if (!LoadRecord(line, *this)) {
      clear();
      return false;
    }
  }
  if (is.bad()) {
    clear();
    return false;
  }
  return true;
}

void PlaneBAGraph::clear() {
  edges_.clear();
  poses_.clear();
  planes_.clear();
}

}  // namespace planarkit
