// Pose–plane bundle adjustment on Ceres Solver: the pose and plane vertices, the plane-observation edge,
// the SE(3) update rule, and a graph that owns them and runs Levenberg–Marquardt.
//
// Conventions, stated once:
//  * A pose is world-to-camera, x_c = R_cw·x_w + t_cw. Its Ceres parameter block has 7 doubles laid out
//    [qx, qy, qz, qw, tx, ty, tz]: Eigen's quaternion storage (x, y, z, w), then the translation.
//  * Pose updates multiply on the LEFT by the exact SE(3) exponential: T ← Exp(δ)·T, with the tangent
//    vector δ = (ω, υ), rotation first, ω in radians (full angle, not half), υ in metres.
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

#include "planarkit/export.h"

namespace planarkit {

// SE(3) with the left update above, as a Ceres manifold over the 7-parameter pose block.
//   Plus(x, δ)  = Exp(δ)·x
//   Minus(y, x) = Log(y·x⁻¹)
// Both Jacobians are exact (taken at δ = 0 and y = x, as Ceres uses them).
class PLANARKIT_EXPORT SE3LeftManifold final : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 7; }
  int TangentSize() const override { return 6; }
  bool Plus(const double* x, const double* delta, double* x_plus_delta) const override;
  bool PlusJacobian(const double* x, double* jacobian) const override;
  bool Minus(const double* y, const double* x, double* y_minus_x) const override;
  bool MinusJacobian(const double* x, double* jacobian) const override;
};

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
  Eigen::Isometry3d estimate() const;
  Eigen::Quaterniond rotation() const;
  Eigen::Vector3d translation() const;

  // Back to the identity pose.
  void setToOrigin();

  // One line of text without its line end: qx qy qz qw tx ty tz, with enough digits to give the same
  // doubles back. read() rejects a zero or non-finite quaternion and normalises the one it keeps.
  bool read(std::istream& is);
  bool write(std::ostream& os) const;

  // The Ceres parameter block, laid out as above.
  double* data() { return params_.data(); }
  const double* data() const { return params_.data(); }

 private:
  int id_ = -1;
  bool fixed_ = false;
  std::array<double, 7> params_;
};

// A plane vertex: the world-frame closest-point vector n·d, 3-dimensional additive update. The plane
// must lie off the world origin, where the vector carries no normal.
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
  bool read(std::istream& is);
  bool write(std::ostream& os) const;

  double* data() { return params_.data(); }
  const double* data() const { return params_.data(); }

 private:
  int id_ = -1;
  bool fixed_ = false;
  std::array<double, 3> params_;
};

// The observation of a plane in a camera.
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

  // Λ must be symmetric positive definite (std::invalid_argument otherwise, the edge unchanged). With
  // Λ = L·Lᵀ the whitening is S = Lᵀ, so |S·error|² = errorᵀ·Λ·error.
  void setInformation(const Eigen::Matrix3d& information);
  const Eigen::Matrix3d& information() const { return information_; }
  const Eigen::Matrix3d& sqrtInformation() const { return sqrt_information_; }

  // The unwhitened error at the vertices' current estimates.
  Eigen::Vector3d computeError(const VertexSBAPlaneomg& plane, const VertexSE3Pose& pose) const;

  // A new cost function for this edge (residual 3, blocks plane 3 and pose 7), analytic Jacobians.
  // The caller (normally a ceres::Problem) takes ownership. The pose Jacobian Ceres receives is the
  // ambient one, J_tangent (3×6, for the left update) · SE3LeftManifold::MinusJacobian (6×7); Ceres
  // multiplies it by PlusJacobian and gets J_tangent back, since MinusJacobian·PlusJacobian = I. The
  // cost reads the quaternion normalised, so this is also its exact derivative in the 7 coordinates.
  ceres::CostFunction* createCostFunction() const;

  // One line of text without its line end: plane id, pose id, the measurement, the six upper-triangle
  // entries of Λ (i00 i01 i02 i11 i12 i22). read() rejects a Λ that is not positive definite.
  bool read(std::istream& is);
  bool write(std::ostream& os) const;

 private:
  int plane_id_ = -1;
  int pose_id_ = -1;
  Eigen::Vector3d measurement_;
  Eigen::Matrix3d information_;
  Eigen::Matrix3d sqrt_information_;
};

// How the graph is solved.
struct SolverOptions {
  int max_iterations = 10;
  // DENSE_NORMAL_CHOLESKY: a dense linear solver on the normal equations, no Schur elimination.
  ceres::LinearSolverType linear_solver = ceres::DENSE_NORMAL_CHOLESKY;
  // Ceres' stopping tolerances; set all three to 0 to run every iteration.
  double function_tolerance = 1e-6;
  double gradient_tolerance = 1e-10;
  double parameter_tolerance = 1e-8;
  int num_threads = 1;
  // Ceres' per-iteration progress lines on standard output (a header, then one line per iteration);
  // nothing at all on standard output otherwise.
  bool verbose = false;
};

struct SolveSummary {
  double initial_cost = 0.0;  // ½ Σ |r|²
  double final_cost = 0.0;
  int iterations = 0;         // minimizer iterations Ceres reports, the zeroth included
  std::vector<double> cost_per_iteration;
  std::string termination;    // Ceres' termination type and message
  bool usable = false;        // Ceres' IsSolutionUsable()
  double solve_seconds = 0.0;
};

// A pose–plane graph: owns its vertices and edges, builds the Ceres problem and writes the optimised
// estimates back into the vertices. Vertex ids form one space shared by poses and planes.
class PLANARKIT_EXPORT PlaneBAGraph {
 public:
  PlaneBAGraph();
  ~PlaneBAGraph();
  PlaneBAGraph(const PlaneBAGraph&) = delete;
  PlaneBAGraph& operator=(const PlaneBAGraph&) = delete;

  // Each returns false, and keeps nothing, when the id is taken (vertex) or a vertex is missing (edge).
  bool addVertex(std::unique_ptr<VertexSE3Pose> pose);
  bool addVertex(std::unique_ptr<VertexSBAPlaneomg> plane);
  bool addEdge(std::unique_ptr<EdgeSE3ProjectPlane> edge);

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
  // they are (a graph without edges solves at once, with cost 0).
  SolveSummary optimize(const SolverOptions& options);
  SolveSummary optimize(int max_iterations);

  // Text form of the whole graph, one record a line: "POSE id fixed qx qy qz qw tx ty tz",
  // "PLANE id fixed vx vy vz", "EDGE plane_id pose_id mx my mz i00 i01 i02 i11 i12 i22".
  bool save(std::ostream& os) const;
  // Clears the graph, then reads that form (blank lines skipped; vertices before the edges that use
  // them); false, and the graph cleared, on any malformed or rejected record.
  bool load(std::istream& is);
  void clear();

 private:
  bool idTaken(int id) const;

  std::map<int, std::unique_ptr<VertexSE3Pose>> poses_;
  std::map<int, std::unique_ptr<VertexSBAPlaneomg>> planes_;
  std::vector<std::unique_ptr<EdgeSE3ProjectPlane>> edges_;
  bool verbose_ = false;
};

}  // namespace planarkit
