/*
 * Predicts the bias and the spread that range noise along the rays gives to a point-to-plane
 * estimate of poses and planes, linearized at the true geometry. After IsValid has checked the
 * indices and values, AddObservation adds each observation's share to dense sums over the free
 * poses and the planes. PredictPointPlaneBias then inverts the scaled Gauss-Newton matrix and
 * turns the sums into bias, spread and RMS figures. The unknowns are ordered as six per free pose,
 * then three per plane.
 */
#include "planarkit/point_plane_bias.h"

#include <Eigen/Cholesky>
#include <cmath>

namespace planarkit {
namespace {

using Vector9d = Eigen::Matrix<double, 9, 1>;

// Returns false so that a caller can report and leave in one statement; `error` may be null.
bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// The sums over the points of the header's derivation, dense over the unknowns.
struct BiasSums {
  Eigen::MatrixXd h;  // Σ w·a·aᵀ
  Eigen::MatrixXd m;  // Σ w·c²·a·aᵀ
  Eigen::VectorXd gradient;  // E[∇] = Σ c·b + Σ c·κ·a
};

// One observation's share: each point's (a, b) over (ω, υ) of its camera and δv of its plane, added at
// the rows of those unknowns (the fixed pose's dropped).
void AddObservation(const PointBiasProblem& problem, const PointBiasObservation& observation, BiasSums& sums) {
  const CramerRaoProblem& geometry = problem.geometry;
  const SE3Pose& T_cw = geometry.poses[static_cast<std::size_t>(observation.camera)];
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  const Eigen::Vector3d& v_w = geometry.planes_w[static_cast<std::size_t>(observation.plane)];
  // A plane is stored as the vector d·n, so its norm is the distance; the divisions by d are why
  // IsValid refuses a plane through the origin.
  const double d = v_w.norm();
  const Eigen::Vector3d n_w = v_w / d;
  const Eigen::Vector3d n_c = R_cw * n_w;
  // Projects onto the directions orthogonal to the normal: a change δv turns the normal by
  // across·δv/d and changes the distance by n_w·δv.
  const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - n_w * n_w.transpose();
  const Eigen::Index free_poses = static_cast<Eigen::Index>(geometry.poses.size()) - 1;
  const bool pose_free = observation.camera != geometry.fixed_pose;
  // Poses after the fixed one move up by one block: with pose 1 fixed, camera 0 starts at row 0
  // and camera 2 at 6·(2 − 1) = 6. For the fixed pose itself the value is not used.
  const Eigen::Index pose_row = 6 * (observation.camera < geometry.fixed_pose ? observation.camera
                                                                               : observation.camera - 1);
  // With 3 poses, plane 1 starts at 6·2 + 3·1 = 15.
  const Eigen::Index plane_row = 6 * free_poses + 3 * observation.plane;
  Eigen::Matrix<double, 9, 9> h = Eigen::Matrix<double, 9, 9>::Zero();
  Eigen::Matrix<double, 9, 9> m = Eigen::Matrix<double, 9, 9>::Zero();
  Vector9d gradient = Vector9d::Zero();
  for (const PointBiasPoint& point : observation.points) {
    const Eigen::Vector3d x_c = point.range_m * point.u_c;
    const Eigen::Vector3d x_w = T_cw.inverse() * x_c;
    Vector9d a;
    // The derivative of the residual n·x − d by the nine local unknowns: rotation, translation,
    // then the plane, whose −n_w is the share of the distance.
    a << n_c.cross(x_c), -n_c, across * x_w / d - n_w;
    Vector9d b;
    // The derivative of `a` by the range. The translation rows are zero because −n_c does not
    // depend on the point.
    b << n_c.cross(point.u_c), Eigen::Vector3d::Zero(), across * (R_cw.transpose() * point.u_c) / d;
    // The change of the residual per metre of range error: 1 for a ray along the normal, 0 for one
    // that grazes the plane.
    const double c = n_c.dot(point.u_c);
    const double w = 1.0 / (point.sigma_m * point.sigma_m);
    // The relative change of the weight per metre when it is taken at the measured range: a
    // deviation of 0.01 with slope 0.001 gives −2·0.001/0.01 = −0.2.
    const double kappa = problem.weights_at_measured_range ? -2.0 * point.sigma_slope / point.sigma_m : 0.0;
    h.noalias() += w * a * a.transpose();
    m.noalias() += w * c * c * a * a.transpose();
    // No weight appears here because w times the variance of the range is 1.
    gradient += c * b + c * kappa * a;
  }
  sums.h.block<3, 3>(plane_row, plane_row) += h.bottomRightCorner<3, 3>();
  sums.m.block<3, 3>(plane_row, plane_row) += m.bottomRightCorner<3, 3>();
  sums.gradient.segment<3>(plane_row) += gradient.tail<3>();
  // An observation from the fixed pose informs its plane only, and its pose row must not be used
  // as an index.
  if (!pose_free) return;
  sums.h.block<6, 6>(pose_row, pose_row) += h.topLeftCorner<6, 6>();
  sums.h.block<6, 3>(pose_row, plane_row) += h.topRightCorner<6, 3>();
  sums.h.block<3, 6>(plane_row, pose_row) += h.bottomLeftCorner<3, 6>();
  sums.m.block<6, 6>(pose_row, pose_row) += m.topLeftCorner<6, 6>();
  sums.m.block<6, 3>(pose_row, plane_row) += m.topRightCorner<6, 3>();
  sums.m.block<3, 6>(plane_row, pose_row) += m.bottomLeftCorner<3, 6>();
  sums.gradient.segment<6>(pose_row) += gradient.head<6>();
}

bool IsValid(const PointBiasProblem& problem, int max_unknowns, std::string* error) {
  const CramerRaoProblem& geometry = problem.geometry;
  const int poses = static_cast<int>(geometry.poses.size());
  const int planes = static_cast<int>(geometry.planes_w.size());
  if (poses < 1 || geometry.fixed_pose < 0 || geometry.fixed_pose >= poses) return Fail(error, "no fixed pose");
  // 3 poses and 4 planes make 6·2 + 3·4 = 24 unknowns; the limit matters because the matrices grow
  // with the square of that number.
  if (6 * (poses - 1) + 3 * planes > max_unknowns) {
    return Fail(error, "more than " + std::to_string(max_unknowns) + " unknowns for the dense bias prediction");
  }
  for (const Eigen::Vector3d& v_w : geometry.planes_w) {
    // Written as a negated comparison so that NaN is refused too, as with the deviation and range
    // below.
    if (!(v_w.norm() > 0.0)) return Fail(error, "a plane through the origin");
  }
  for (std::size_t o = 0; o < problem.observations.size(); ++o) {
    const PointBiasObservation& observation = problem.observations[o];
    if (observation.camera < 0 || observation.camera >= poses || observation.plane < 0 ||
        observation.plane >= planes) {
      return Fail(error, "observation " + std::to_string(o) + " names a pose or plane out of range");
    }
    for (const PointBiasPoint& point : observation.points) {
      if (!(point.sigma_m > 0.0) || !(point.range_m > 0.0) || !std::isfinite(point.sigma_slope)) {
        return Fail(error, "observation " + std::to_string(o) + " has a point without a positive deviation and range");
      }
    }
  }
  return true;
}

}  // namespace

// `prediction` is written only once every test has passed; on false it is as the caller left it.
bool PredictPointPlaneBias(const PointBiasProblem& problem, PointBiasPrediction* prediction, std::string* error,
                           int max_unknowns) {
  if (!IsValid(problem, max_unknowns, error)) return false;
  const Eigen::Index size = 6 * (static_cast<Eigen::Index>(problem.geometry.poses.size()) - 1) +
                            3 * static_cast<Eigen::Index>(problem.geometry.planes_w.size());
  BiasSums sums{Eigen::MatrixXd::Zero(size, size), Eigen::MatrixXd::Zero(size, size), Eigen::VectorXd::Zero(size)};
  for (const PointBiasObservation& observation : problem.observations) AddObservation(problem, observation, sums);
  // Jacobi-scaled, as the bound is, so that the test of definiteness is free of units.
  const Eigen::VectorXd scale = sums.h.diagonal().cwiseMax(0.0).cwiseSqrt().cwiseInverse();
  // An unknown that no observation informs has a zero on the diagonal, whose inverse root is
  // infinite.
  if (!scale.allFinite()) return Fail(error, "an unknown without information");
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(scale.asDiagonal() * sums.h * scale.asDiagonal());
  // The smallest pivot must exceed 1e-10 of the largest; a negative or NaN pivot fails as well.
  if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().minCoeff() > 1e-10 * ldlt.vectorD().maxCoeff())) {
    return Fail(error, "the point-to-plane cost's Gauss-Newton matrix is singular at the truth");
  }
  // The scale on both sides undoes the scaling, so this is the inverse of the unscaled matrix.
  const Eigen::MatrixXd h_inverse =
      scale.asDiagonal() * ldlt.solve(Eigen::MatrixXd::Identity(size, size)) * scale.asDiagonal();
  // One Gauss-Newton step against the expected gradient.
  prediction->bias = -h_inverse * sums.gradient;
  prediction->spread = h_inverse * sums.m * h_inverse;
  // Removes the asymmetry left by rounding; eval() finishes the sum before it overwrites the
  // matrix it reads.
  prediction->spread = 0.5 * (prediction->spread + prediction->spread.transpose()).eval();
  const Eigen::MatrixXd bias_square = prediction->bias * prediction->bias.transpose();
  prediction->bias_rms = PredictFigureRms(problem.geometry, bias_square);
  // Mean square error is covariance plus squared bias, so the outer product of the bias is added
  // to the spread.
  prediction->rms = PredictFigureRms(problem.geometry, prediction->spread + bias_square);
  return true;
}

}  // namespace planarkit
