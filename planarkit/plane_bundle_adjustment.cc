/*
 * Holds a bundle-adjustment graph of camera poses and planes, solves it with Ceres and stores it
 * as text. Vertices keep their estimates in plain arrays that serve as the Ceres parameter blocks,
 * so a solve changes the vertices in place. Each edge names one plane and one pose by id and turns
 * its measurement and information matrix into a cost function. Vertices have to be added before
 * the edges that name them, through the add methods and in the text form alike. Rejected input is
 * reported as false, with the reason in an optional string.
 */
#include "planarkit/plane_bundle_adjustment.h"

#include <cmath>
#include <ios>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "geometry/plane_observation.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

namespace {

constexpr int kPoseAmbientSize = SE3Pose::kBlockSize;
constexpr int kPlaneSize = 3;
constexpr int kResidualSize = 3;

// The result is false in every case, so a caller can report and return in one statement or end an
// || chain with it. A null error just drops the message.
bool Fail(const std::string& message, std::string* error) {
  if (error != nullptr) {
    *error = message;
  }
  return false;
}

// Writes doubles with enough digits to read the same values back; restores the stream's format.
class ExactDigits {
 public:
  explicit ExactDigits(std::ostream& os) : os_(os), saved_(nullptr) {
    saved_.copyfmt(os);
    // Without the fixed or scientific flag, precision counts significant digits, 17 for an IEEE
    // double. Under fixed it would count decimals, and small values would lose digits.
    os.unsetf(std::ios::floatfield);
    os.precision(std::numeric_limits<double>::max_digits10);
  }
  ~ExactDigits() { os_.copyfmt(saved_); }
  ExactDigits(const ExactDigits&) = delete;
  ExactDigits& operator=(const ExactDigits&) = delete;

 private:
  std::ostream& os_;
  // Built on a null buffer because it only stores format settings and is never written to.
  std::ios saved_;
};

// True when the rest of the line holds nothing but white space.
bool AtEndOfRecord(std::istream& is) {
  is >> std::ws;
  // Tests the end-of-file flag and not the fail flag, since reading the last number may already
  // have reached the end of the line.
  return is.eof();
}

bool ReadFixedFlag(std::istream& is, bool& fixed) {
  int flag = -1;
  // Starting from -1, a failed read and a number other than 0 or 1 are both refused, and fixed
  // keeps its old value.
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
// The tangent Jacobian (3×6, left update) comes from the kernel and is carried to the 7 ambient
// coordinates by WriteAmbientPoseJacobian.
class PlaneObservationCost final : public ceres::SizedCostFunction<kResidualSize, kPlaneSize, kPoseAmbientSize> {
 public:
  // Both arguments are copied, so the cost function does not depend on the edge that created it.
  PlaneObservationCost(const Eigen::Vector3d& measurement, const Eigen::Matrix3d& sqrt_information)
      : measurement_(measurement), sqrt_information_(sqrt_information) {}

  bool Evaluate(double const* const* parameters, double* residuals, double** jacobians) const override {
    const Eigen::Map<const Eigen::Vector3d> v_w(parameters[0]);
    // Written as a negated comparison so that a NaN in the plane is refused too. Returning false
    // tells Ceres that this evaluation failed.
    if (!(v_w.squaredNorm() > 0.0)) {
      return false;  // a plane through the world origin has no normal
    }
    const SE3Pose T_cw = SE3Pose::FromBlock(parameters[1]);  // the quaternion read normalised
    const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
    const Eigen::Vector3d& t_cw = T_cw.translation();

    // Ceres passes a null array when it wants residuals only, and a null entry for a block it
    // needs no derivative for. The matching kernel Jacobian is then neither requested nor read.
    const bool want_plane = jacobians != nullptr && jacobians[0] != nullptr;
    const bool want_pose = jacobians != nullptr && jacobians[1] != nullptr;
    Eigen::Matrix3d predicted_H_plane;
    Eigen::Matrix<double, 3, 6> predicted_H_pose;
    const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
        v_w, R_cw, t_cw, want_plane ? &predicted_H_plane : nullptr, want_pose ? &predicted_H_pose : nullptr);

    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = sqrt_information_ * (measurement_ - predicted);
    if (want_plane) {
      // Ceres stores Jacobians row by row while Eigen defaults to columns. A plain Matrix3d map
      // here would hand over the transpose.
      Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor>> residual_H_plane(jacobians[0]);
      residual_H_plane = -sqrt_information_ * predicted_H_plane;
    }
    if (want_pose) {
      WriteAmbientPoseJacobian(parameters[1], -sqrt_information_ * predicted_H_pose, jacobians[1]);
    }
    return true;
  }

 private:
  const Eigen::Vector3d measurement_;
  const Eigen::Matrix3d sqrt_information_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// VertexSE3Pose

VertexSE3Pose::VertexSE3Pose() { setToOrigin(); }

// The setters all finish in SE3Pose::ToBlock, so the layout of the seven numbers is decided in one
// place.
void VertexSE3Pose::setEstimate(const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw) {
  SE3Pose(q_cw, t_cw).ToBlock(params_.data());
}

void VertexSE3Pose::setEstimate(const Eigen::Isometry3d& T_cw) {
  setEstimate(Eigen::Quaterniond(T_cw.rotation()), T_cw.translation());
}

void VertexSE3Pose::setEstimate(const SE3Pose& T_cw) { T_cw.ToBlock(params_.data()); }

Eigen::Isometry3d VertexSE3Pose::estimate() const { return pose().ToIsometry(); }

Eigen::Quaterniond VertexSE3Pose::rotation() const { return pose().rotation(); }

Eigen::Vector3d VertexSE3Pose::translation() const { return pose().translation(); }

void VertexSE3Pose::setToOrigin() { setEstimate(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()); }

bool VertexSE3Pose::read(std::istream& is, std::string* error) {
  // The numbers go into a local array first, so a rejected record leaves the vertex's estimate as
  // it was.
  std::array<double, kPoseAmbientSize> values{};
  for (double& value : values) {
    if (!(is >> value)) {
      return Fail("a pose needs seven numbers, qx qy qz qw tx ty tz", error);
    }
  }
  const Eigen::Map<const Eigen::Matrix<double, kPoseAmbientSize, 1>> block(values.data());
  if (!block.allFinite()) {
    return Fail("the pose holds a non-finite number", error);
  }
  // A zero quaternion cannot be normalised, but other lengths are accepted: 0 0 0 2 is stored as 0
  // 0 0 1.
  if (!(block.head<4>().squaredNorm() > 0.0)) {
    return Fail("the pose's quaternion is zero", error);
  }
  setEstimate(SE3Pose::FromBlock(values.data()));
  return true;
}

bool VertexSE3Pose::write(std::ostream& os, std::string* error) const {
  const ExactDigits exact(os);
  // Writes the block in storage order, which is the order read() expects.
  for (std::size_t i = 0; i < params_.size(); ++i) {
    os << (i == 0 ? "" : " ") << params_[i];
  }
  return os ? true : Fail("the stream failed while writing a pose", error);
}

// ---------------------------------------------------------------------------------------------------
// VertexSBAPlaneomg

VertexSBAPlaneomg::VertexSBAPlaneomg() { setToOrigin(); }

void VertexSBAPlaneomg::setEstimate(const Eigen::Vector3d& v_w) { Eigen::Map<Eigen::Vector3d>(params_.data()) = v_w; }

Eigen::Vector3d VertexSBAPlaneomg::estimate() const { return Eigen::Map<const Eigen::Vector3d>(params_.data()); }

// Zero is only a starting value. PlaneObservationCost refuses to evaluate a zero vector, so a
// plane that has edges needs a real estimate before a solve.
void VertexSBAPlaneomg::setToOrigin() { params_.fill(0.0); }

bool VertexSBAPlaneomg::read(std::istream& is, std::string* error) {
  // Read into a local so that a short or non-finite record does not touch the estimate.
  Eigen::Vector3d v_w;
  if (!(is >> v_w[0] >> v_w[1] >> v_w[2])) {
    return Fail("a plane needs three numbers, vx vy vz", error);
  }
  if (!v_w.allFinite()) {
    return Fail("the plane holds a non-finite number", error);
  }
  setEstimate(v_w);
  return true;
}

bool VertexSBAPlaneomg::write(std::ostream& os, std::string* error) const {
  const ExactDigits exact(os);
  os << params_[0] << ' ' << params_[1] << ' ' << params_[2];
  return os ? true : Fail("the stream failed while writing a plane", error);
}

// ---------------------------------------------------------------------------------------------------
// EdgeSE3ProjectPlane

EdgeSE3ProjectPlane::EdgeSE3ProjectPlane()
    : measurement_(Eigen::Vector3d::Zero()),
      information_(Eigen::Matrix3d::Identity()),
      sqrt_information_(Eigen::Matrix3d::Identity()) {}

// The ids are only stored here; PlaneBAGraph::addEdge checks that they name a plane and a pose.
void EdgeSE3ProjectPlane::setVertices(int plane_id, int pose_id) {
  plane_id_ = plane_id;
  pose_id_ = pose_id;
}

void EdgeSE3ProjectPlane::setMeasurement(const Eigen::Vector3d& m_c) { measurement_ = m_c; }

// Keeps information_ and sqrt_information_ in step: both change together after all checks pass,
// and neither changes on failure.
bool EdgeSE3ProjectPlane::setInformation(const Eigen::Matrix3d& information, std::string* error) {
  if (!information.allFinite()) {
    return Fail("the information matrix holds a non-finite number", error);
  }
  const Eigen::LLT<Eigen::Matrix3d> llt(information);
  // The factorization reads only the lower triangle, so it would accept a matrix whose upper half
  // disagrees. This comparison catches that.
  const double asymmetry = (information - information.transpose()).cwiseAbs().maxCoeff();
  // The tolerance scales with the matrix: with a largest entry of 400, mirrored entries may differ
  // by up to 4e-10. An all-zero matrix passes here and is refused below as not positive definite.
  if (asymmetry > 1e-12 * information.cwiseAbs().maxCoeff()) {
    return Fail("the information matrix is not symmetric", error);
  }
  if (llt.info() != Eigen::Success) {
    return Fail("the information matrix is not positive definite", error);
  }
  information_ = information;
  // Λ = L·Lᵀ, so S = Lᵀ whitens: |S·e|² = eᵀΛe.
  sqrt_information_ = llt.matrixU();
  return true;
}

// Returns the unwhitened error, with the same sign as in PlaneObservationCost; cost() applies the
// square root of the information itself.
Eigen::Vector3d EdgeSE3ProjectPlane::computeError(const VertexSBAPlaneomg& plane, const VertexSE3Pose& pose) const {
  const SE3Pose T_cw = pose.pose();
  const Eigen::Vector3d predicted =
      geometry::ClosestPointCameraFromWorld(plane.estimate(), T_cw.rotationMatrix(), T_cw.translation());
  return measurement_ - predicted;
}

// The caller owns the result until it hands it to a ceres::Problem. Later changes to the edge do
// not reach a cost function already created.
ceres::CostFunction* EdgeSE3ProjectPlane::createCostFunction() const {
  return new PlaneObservationCost(measurement_, sqrt_information_);
}

bool EdgeSE3ProjectPlane::read(std::istream& is, std::string* error) {
  int plane_id = -1;
  int pose_id = -1;
  Eigen::Vector3d m_c;
  std::array<double, 6> upper{};  // i00 i01 i02 i11 i12 i22
  if (!(is >> plane_id >> pose_id)) {
    return Fail("an edge needs a plane id and a pose id", error);
  }
  if (!(is >> m_c[0] >> m_c[1] >> m_c[2])) {
    return Fail("an edge needs three measurement numbers, mx my mz", error);
  }
  for (double& value : upper) {
    if (!(is >> value)) {
      return Fail("an edge needs the six upper-triangle entries of its information matrix", error);
    }
  }
  if (!m_c.allFinite()) {
    return Fail("the edge's measurement holds a non-finite number", error);
  }
  Eigen::Matrix3d information;
  // Each off-diagonal number is used twice, so the matrix is symmetric by construction. The six
  // numbers 4 0 0 4 0 100 give diag(4, 4, 100).
  information << upper[0], upper[1], upper[2],
                 upper[1], upper[3], upper[4],
                 upper[2], upper[4], upper[5];
  // The record is built in a separate edge and assigned at the end, so a rejected matrix leaves
  // this edge unchanged.
  EdgeSE3ProjectPlane read_edge;
  if (!read_edge.setInformation(information, error)) {
    return false;
  }
  read_edge.setVertices(plane_id, pose_id);
  read_edge.setMeasurement(m_c);
  *this = read_edge;
  return true;
}

bool EdgeSE3ProjectPlane::write(std::ostream& os, std::string* error) const {
  const ExactDigits exact(os);
  os << plane_id_ << ' ' << pose_id_ << ' ' << measurement_[0] << ' ' << measurement_[1] << ' '
     << measurement_[2];
  // Starting col at row gives the upper triangle row by row, in the order read() fills its six
  // entries.
  for (int row = 0; row < 3; ++row) {
    for (int col = row; col < 3; ++col) {
      os << ' ' << information_(row, col);
    }
  }
  return os ? true : Fail("the stream failed while writing an edge", error);
}

// ---------------------------------------------------------------------------------------------------
// PlaneBAGraph

PlaneBAGraph::PlaneBAGraph() = default;
PlaneBAGraph::~PlaneBAGraph() = default;

// Poses and planes share one id space, so a pose and a plane cannot both have id 3.
bool PlaneBAGraph::idTaken(int id) const { return poses_.count(id) != 0 || planes_.count(id) != 0; }

bool PlaneBAGraph::addVertex(std::unique_ptr<VertexSE3Pose> pose, std::string* error) {
  if (pose == nullptr) {
    return Fail("no pose vertex given", error);
  }
  // The map key is the id at this moment. Calling setId on the vertex afterwards would not move
  // its entry, and edges would still find it under the old key.
  const int id = pose->id();
  if (idTaken(id)) {
    return Fail("vertex id " + std::to_string(id) + " is taken", error);
  }
  poses_.emplace(id, std::move(pose));
  return true;
}

bool PlaneBAGraph::addVertex(std::unique_ptr<VertexSBAPlaneomg> plane, std::string* error) {
  if (plane == nullptr) {
    return Fail("no plane vertex given", error);
  }
  const int id = plane->id();
  if (idTaken(id)) {
    return Fail("vertex id " + std::to_string(id) + " is taken", error);
  }
  planes_.emplace(id, std::move(plane));
  return true;
}

bool PlaneBAGraph::addEdge(std::unique_ptr<EdgeSE3ProjectPlane> edge, std::string* error) {
  if (edge == nullptr) {
    return Fail("no edge given", error);
  }
  // Both ends must exist because cost() and addToProblem() look them up with at(), which throws on
  // a missing key. Each id is searched in its own map, so an edge with its plane and pose ids
  // swapped is refused as well, even though both vertices exist.
  if (planes_.count(edge->planeId()) == 0) {
    return Fail("the edge's plane vertex " + std::to_string(edge->planeId()) + " is not in the graph", error);
  }
  if (poses_.count(edge->poseId()) == 0) {
    return Fail("the edge's pose vertex " + std::to_string(edge->poseId()) + " is not in the graph", error);
  }
  edges_.push_back(std::move(edge));
  return true;
}

// The graph keeps ownership, and the pointer stays valid until clear() or load() removes the
// vertex. An id that belongs to a plane gives null here.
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
    // With information diag(4, 4, 100) the square root is diag(2, 2, 10). An error of (0.1, 0,
    // 0.02) becomes (0.2, 0, 0.2), which adds 0.5 · 0.08 = 0.04. The factor one half matches the
    // Ceres objective.
    total += 0.5 * (edge->sqrtInformation() * error).squaredNorm();
  }
  return total;
}

// Registers the vertices' own arrays with the problem, so the graph must not lose vertices while
// the problem is in use. The pose manifold must outlive the problem.
void PlaneBAGraph::addToProblem(ceres::Problem& problem, ceres::Manifold* pose_manifold) {
  for (auto& [id, pose] : poses_) {
    // Adding the block explicitly attaches the manifold, and the block must be known to the
    // problem before it can be set constant.
    problem.AddParameterBlock(pose->data(), kPoseAmbientSize, pose_manifold);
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
    // The order plane, then pose has to match parameters[0] and parameters[1] in
    // PlaneObservationCost::Evaluate. The null loss leaves plain least squares.
    problem.AddResidualBlock(edge->createCostFunction(), nullptr, planes_.at(edge->planeId())->data(),
                             poses_.at(edge->poseId())->data());
  }
}

SolveSummary PlaneBAGraph::optimize(const SolverOptions& options) {
  // One manifold serves every pose block; the problem borrows it and owns the cost functions.
  SE3LeftManifold pose_manifold;
  // Declared after the manifold so that it is destroyed first. It is built anew on each call, so
  // edges, estimates and fixed flags changed since the last solve are taken into account.
  ceres::Problem problem(CeresProblemOptions());
  addToProblem(problem, &pose_manifold);
  SolverOptions solver_options = options;
  // Either the caller's option or the graph's own setting is enough to turn on the output.
  solver_options.verbose = options.verbose || verbose_;
  return SolveCeresProblem(solver_options, &problem);
}

// Computes covariances at the current estimates without solving first. The output is assigned only
// on success and must not be null.
bool PlaneBAGraph::marginalCovariances(GraphCovariances* covariances, std::string* error) {
  SE3LeftManifold pose_manifold;
  ceres::Problem problem(CeresProblemOptions());
  addToProblem(problem, &pose_manifold);
  GraphCovariances result;
  std::vector<const double*> blocks;
  for (const auto& [id, pose] : poses_) {
    // Fixed vertices are left out of both the id list and the block list, so the two stay aligned.
    if (pose->fixed()) continue;
    result.pose_ids.push_back(id);
    blocks.push_back(pose->data());
  }
  for (const auto& [id, plane] : planes_) {
    if (plane->fixed()) continue;
    result.plane_ids.push_back(id);
    blocks.push_back(plane->data());
  }
  std::vector<Eigen::MatrixXd> sigmas;
  if (!TangentCovarianceBlocks(&problem, blocks, &sigmas, error)) return false;
  for (std::size_t i = 0; i < result.pose_ids.size(); ++i) result.poses.push_back(sigmas[i]);
  for (std::size_t i = 0; i < result.plane_ids.size(); ++i) {
    // Pose blocks were requested first, so planes start after them: with 2 free poses and 3 free
    // planes, the poses are sigmas 0 and 1 and the planes 2 to 4.
    result.planes.push_back(sigmas[result.pose_ids.size() + i]);
  }
  *covariances = std::move(result);
  return true;
}

// Shorthand that leaves every option but the iteration limit at its default.
SolveSummary PlaneBAGraph::optimize(int max_iterations) {
  SolverOptions options;
  options.max_iterations = max_iterations;
  return optimize(options);
}

bool PlaneBAGraph::save(std::ostream& os, std::string* error) const {
  for (const auto& [id, pose] : poses_) {
    os << "POSE " << id << ' ' << (pose->fixed() ? 1 : 0) << ' ';
    // The result is not checked here because a failed stream stays failed, so the test at the end
    // catches an error from any record.
    pose->write(os);
    os << '\n';
  }
  for (const auto& [id, plane] : planes_) {
    os << "PLANE " << id << ' ' << (plane->fixed() ? 1 : 0) << ' ';
    plane->write(os);
    os << '\n';
  }
  // Edges come last because load() adds records in the order it reads them, and addEdge refuses an
  // edge whose vertices are not there yet.
  for (const auto& edge : edges_) {
    os << "EDGE ";
    edge->write(os);
    os << '\n';
  }
  return os ? true : Fail("the stream failed while writing the graph", error);
}

namespace {

// One record of the text form, added to the graph; false, with the reason, when malformed or rejected
// by the graph.
bool LoadRecord(const std::string& line, PlaneBAGraph& graph, std::string* error) {
  // Each line gets its own stream, so a record with too few numbers fails instead of taking them
  // from the next line.
  std::istringstream record(line);
  std::string tag;
  record >> tag;
  if (tag == "POSE" || tag == "PLANE") {
    int id = -1;
    bool fixed = false;
    if (!(record >> id)) {
      return Fail(tag + ": no vertex id", error);
    }
    if (!ReadFixedFlag(record, fixed)) {
      return Fail(tag + ": the fixed flag must be 0 or 1", error);
    }
    if (tag == "POSE") {
      auto pose = std::make_unique<VertexSE3Pose>();
      pose->setId(id);
      pose->setFixed(fixed);
      if (!pose->read(record, error)) {
        return false;
      }
      // Fail returns false, so the && stops there and the vertex reaches the graph only when
      // nothing follows its seven numbers.
      return (AtEndOfRecord(record) || Fail("POSE: more fields than seven numbers", error)) &&
             graph.addVertex(std::move(pose), error);
    }
    auto plane = std::make_unique<VertexSBAPlaneomg>();
    plane->setId(id);
    plane->setFixed(fixed);
    if (!plane->read(record, error)) {
      return false;
    }
    return (AtEndOfRecord(record) || Fail("PLANE: more fields than three numbers", error)) &&
           graph.addVertex(std::move(plane), error);
  }
  // The eleven fields are two ids, three measurement numbers and six information entries. Edges
  // carry no fixed flag.
  if (tag == "EDGE") {
    auto edge = std::make_unique<EdgeSE3ProjectPlane>();
    if (!edge->read(record, error)) {
      return false;
    }
    return (AtEndOfRecord(record) || Fail("EDGE: more fields than eleven", error)) &&
           graph.addEdge(std::move(edge), error);
  }
  return Fail("unknown record '" + tag + "'", error);
}

}  // namespace

bool PlaneBAGraph::load(std::istream& is, std::string* error) {
  // Loading replaces the graph instead of adding to it, so ids already in use cannot clash with
  // those in the stream.
  clear();
  std::string line;
  int line_number = 0;
  while (std::getline(is, line)) {
    // Blank lines are counted too, so the number in an error message matches the line in the
    // input.
    ++line_number;
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      continue;  // blank lines separate nothing and are skipped
    }
    std::string record_error;
    if (!LoadRecord(line, *this, &record_error)) {
      // Records before the bad one are already in the graph. Clearing them means a rejected input
      // leaves an empty graph, not a partial one.
      clear();
      return Fail("line " + std::to_string(line_number) + ": " + record_error, error);
    }
  }
  // getline also ends the loop at the normal end of input, which sets the eof and fail flags. Only
  // the bad flag marks a real read error.
  if (is.bad()) {
    clear();
    return Fail("read error", error);
  }
  return true;
}

// Destroys every vertex and edge, so pointers taken from poseVertex or planeVertex are invalid
// afterwards. The verbose setting is kept.
void PlaneBAGraph::clear() {
  edges_.clear();
  poses_.clear();
  planes_.clear();
}

}  // namespace planarkit
