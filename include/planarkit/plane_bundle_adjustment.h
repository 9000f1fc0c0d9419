// Pose–plane bundle adjustment on Ceres Solver: the pose and plane vertices, the plane-observation edge,
// and a graph that owns them and runs Levenberg–Marquardt with the SE(3) update of se3_left_manifold.h.
// The names (Vertex*, Edge*, lower-case methods such as optimize) are those of graph-optimisation
// front-ends, kept for the callers written against them; doc/api.md compares this graph with the fast
// solver of schur_plane_solver.h.
//
// Conventions:
//  * Poses, their 7-double Ceres block [qx, qy, qz, qw, tx, ty, tz] and their left update
//    T ← Exp(δ)·T are those of SE3Pose (se3_pose.h).
//  * A plane vertex holds the world-frame closest-point vector v_w = n·d (metres), updated additively.
//  * Costs follow Ceres: ½ Σ |r|², r the whitened residual.
#pragma once

#include <ceres/ceres.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "planarkit/ceres_driver.h"
#include "planarkit/export.h"
#include "planarkit/se3_left_manifold.h"
#include "planarkit/se3_pose.h"

namespace planarkit {

// A camera pose vertex: a world-to-camera pose, optionally held fixed.
class PLANARKIT_EXPORT VertexSE3Pose {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  VertexSE3Pose();  // id −1, free, identity pose

  int id() const { return id_; }
  void setId(int id) { id_ = id; }
  bool fixed() const { return fixed_; }
  void setFixed(bool fixed) { fixed_ = fixed; }

  // The rotation is normalised on the way in.
  void setEstimate(const Eigen::Quaterniond& q_cw, const Eigen::Vector3d& t_cw);
  void setEstimate(const Eigen::Isometry3d& T_cw);
  // Kept as it is: an SE3Pose's rotation is unit already.
  void setEstimate(const SE3Pose& T_cw);
  // The block's pose, T_cw, its quaternion as stored.
  SE3Pose pose() const { return SE3Pose::FromUnitBlock(params_.data()); }
  Eigen::Isometry3d estimate() const;
  Eigen::Quaterniond rotation() const;
  Eigen::Vector3d translation() const;

  // Back to the identity pose.
  void setToOrigin();

  // One line of text without its line end: qx qy qz qw tx ty tz, with enough digits to give the same
  // doubles back. read() rejects a zero or non-finite quaternion and normalises the one it keeps. Both
  // return false, with what went wrong in *error when it is not null.
  bool read(std::istream& is, std::string* error = nullptr);
  bool write(std::ostream& os, std::string* error = nullptr) const;

  // The Ceres parameter block, laid out as above.
  double* data() { return params_.data(); }
  const double* data() const { return params_.data(); }

 private:
  int id_ = -1;
  bool fixed_ = false;
  std::array<double, 7> params_;
};

// A plane vertex: the world-frame closest-point vector n·d, 3-dimensional additive update. The plane
// must lie off the world origin, where the vector carries no normal. (Read the name as "the plane vertex of
// the bundle adjustment"; it stays as callers know it.)
class PLANARKIT_EXPORT VertexSBAPlaneomg {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  VertexSBAPlaneomg();  // id −1, free, estimate zero

  int id() const { return id_; }
  void setId(int id) { id_ = id; }
  bool fixed() const { return fixed_; }
  void setFixed(bool fixed) { fixed_ = fixed; }

  void setEstimate(const Eigen::Vector3d& v_w);
  Eigen::Vector3d estimate() const;

  // Back to the zero vector.
  void setToOrigin();

  // One line of text without its line end: vx vy vz, with enough digits to give the same doubles back.
  // read() rejects a non-finite vector. Both return false, with what went wrong in *error when not null.
  bool read(std::istream& is, std::string* error = nullptr);
  bool write(std::ostream& os, std::string* error = nullptr) const;

  double* data() { return params_.data(); }
  const double* data() const { return params_.data(); }

 private:
  int id_ = -1;
  bool fixed_ = false;
  std::array<double, 3> params_;
};

// The observation of a plane in a camera: the SE(3) pose "projects" the plane into its frame.
//
//   predicted = n_c·d_c,  n_c = R_cw·n_w,  d_c = d_w + n_c·t_cw   (the camera-frame closest-point vector)
//   error     = measurement − predicted                           (metres)
//   residual  = Λ^{1/2}·error, with Λ the 3×3 information matrix (identity by default)
//
// Vertex 0 is the plane, vertex 1 the pose; the Ceres cost function takes the blocks in that order.
class PLANARKIT_EXPORT EdgeSE3ProjectPlane {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  EdgeSE3ProjectPlane();
  virtual ~EdgeSE3ProjectPlane() = default;
  EdgeSE3ProjectPlane(const EdgeSE3ProjectPlane&) = default;
  EdgeSE3ProjectPlane& operator=(const EdgeSE3ProjectPlane&) = default;

  void setVertices(int plane_id, int pose_id);
  int planeId() const { return plane_id_; }
  int poseId() const { return pose_id_; }

  virtual void setMeasurement(const Eigen::Vector3d& m_c);
  const Eigen::Vector3d& measurement() const { return measurement_; }

  // Λ must be symmetric positive definite: otherwise false, the edge unchanged and the reason in *error
  // (when not null). With Λ = L·Lᵀ the whitening is S = Lᵀ, so |S·error|² = errorᵀ·Λ·error.
  bool setInformation(const Eigen::Matrix3d& information, std::string* error = nullptr);
  const Eigen::Matrix3d& information() const { return information_; }
  const Eigen::Matrix3d& sqrtInformation() const { return sqrt_information_; }

  // The unwhitened error at the vertices' current estimates.
  Eigen::Vector3d computeError(const VertexSBAPlaneomg& plane, const VertexSE3Pose& pose) const;

  // A new cost function for this edge (residual 3, blocks plane 3 and pose 7), analytic Jacobians.
  // The caller (normally a ceres::Problem) takes ownership. The pose Jacobian Ceres receives is the
  // ambient one of WriteAmbientPoseJacobian.
  ceres::CostFunction* createCostFunction() const;

  // One line of text without its line end: plane id, pose id, the measurement, the six upper-triangle
  // entries of Λ (i00 i01 i02 i11 i12 i22). read() rejects a Λ that is not positive definite. Both
  // return false, with what went wrong in *error when it is not null.
  bool read(std::istream& is, std::string* error = nullptr);
  bool write(std::ostream& os, std::string* error = nullptr) const;

 private:
  int plane_id_ = -1;
  int pose_id_ = -1;
  Eigen::Vector3d measurement_;
  Eigen::Matrix3d information_;
  Eigen::Matrix3d sqrt_information_;
};

// The marginal covariances of a graph's free vertices (PlaneBAGraph::marginalCovariances), by vertex id
// in increasing order: a pose's 6×6 block in its left update's tangent (ω, then υ), a plane's 3×3 block of
// its closest-point vector.
struct GraphCovariances {
  std::vector<int> pose_ids;
  std::vector<Matrix6d, Eigen::aligned_allocator<Matrix6d>> poses;
  std::vector<int> plane_ids;
  std::vector<Eigen::Matrix3d> planes;
};

// A pose–plane graph: owns its vertices and edges, builds the Ceres problem and writes the optimised
// estimates back into the vertices. Vertex ids form one space shared by poses and planes.
class PLANARKIT_EXPORT PlaneBAGraph {
 public:
  PlaneBAGraph();
  ~PlaneBAGraph();
  PlaneBAGraph(const PlaneBAGraph&) = delete;
  PlaneBAGraph& operator=(const PlaneBAGraph&) = delete;

  // Each returns false, keeps nothing and says why in *error (when not null) for a null pointer, an id
  // already taken (vertex) or a vertex missing (edge).
  bool addVertex(std::unique_ptr<VertexSE3Pose> pose, std::string* error = nullptr);
  bool addVertex(std::unique_ptr<VertexSBAPlaneomg> plane, std::string* error = nullptr);
  bool addEdge(std::unique_ptr<EdgeSE3ProjectPlane> edge, std::string* error = nullptr);

  VertexSE3Pose* poseVertex(int id);
  const VertexSE3Pose* poseVertex(int id) const;
  VertexSBAPlaneomg* planeVertex(int id);
  const VertexSBAPlaneomg* planeVertex(int id) const;
  const std::vector<std::unique_ptr<EdgeSE3ProjectPlane>>& edges() const { return edges_; }

  std::size_t numVertices() const { return poses_.size() + planes_.size(); }
  std::size_t numEdges() const { return edges_.size(); }

  void setVerbose(bool verbose) { verbose_ = verbose; }
  bool verbose() const { return verbose_; }

  // ½ Σ |r|² over every edge at the current estimates.
  double cost() const;

  // Levenberg–Marquardt from the current estimates; the result is written back into the vertices.
  // options.verbose is or-ed with setVerbose(). Each call builds a fresh ceres::Problem over the
  // vertices' own blocks; fixed vertices are held constant, and vertices without an edge are left as
  // they are (a graph without edges solves at once, with cost 0). Options that fail IsValid change
  // nothing: the summary is not usable and its termination says why (SolveCeresProblem).
  SolveSummary optimize(const SolverOptions& options);
  SolveSummary optimize(int max_iterations);

  // The marginal covariances of every free vertex at the current estimates (normally a solution), from
  // ceres::Covariance on the problem optimize() builds: blocks of (JᵀJ)⁻¹, J of the whitened residuals in
  // the tangent coordinates of the free vertices (TangentCovarianceBlocks). With information matrices
  // that are the inverses of the measurements' covariances, the first-order covariance of the estimate.
  // False, *covariances untouched and the reason in *error (when not null), when the free vertices are
  // not determined by the edges (a rank-deficient Jacobian) or Ceres fails.
  bool marginalCovariances(GraphCovariances* covariances, std::string* error = nullptr);

  // Text form of the whole graph, one record a line: "POSE id fixed qx qy qz qw tx ty tz",
  // "PLANE id fixed vx vy vz", "EDGE plane_id pose_id mx my mz i00 i01 i02 i11 i12 i22". False, with
  // the reason in *error (when not null), when the stream fails.
  bool save(std::ostream& os, std::string* error = nullptr) const;
  // Clears the graph, then reads that form (blank lines skipped; vertices before the edges that use
  // them); false, the graph cleared and *error (when not null) naming the 1-based line, on any
  // malformed or rejected record.
  bool load(std::istream& is, std::string* error = nullptr);
  void clear();

 private:
  bool idTaken(int id) const;
  // Every vertex as a parameter block (fixed ones constant) and every edge as a residual block.
  void addToProblem(ceres::Problem& problem, ceres::Manifold* pose_manifold);

  std::map<int, std::unique_ptr<VertexSE3Pose>> poses_;
  std::map<int, std::unique_ptr<VertexSBAPlaneomg>> planes_;
  std::vector<std::unique_ptr<EdgeSE3ProjectPlane>> edges_;
  bool verbose_ = false;
};

}  // namespace planarkit
