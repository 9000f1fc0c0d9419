/*
 * Bounds how precisely camera poses and planes can be estimated, by summing each measurement's
 * Fisher information and inverting the total. ComputeCramerRaoBound takes the block route: it
 * validates the problem, accumulates blocks, rejects poses whose own block is weak, eliminates the
 * poses to leave a system over the planes, inverts that, and substitutes back for marginal
 * covariances and RMS figures. One pose is held fixed to anchor the world frame and has no
 * parameters. DenseFisherInformation and PredictFigureRms reach the same quantities through one
 * full matrix, sharing the per-pair information and the figure formulas. PointInformationMoments
 * condenses points into the moments that a point pair carries.
 */
#include "planarkit/cramer_rao.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "geometry/plane_observation.h"

namespace planarkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegPerRad = 180.0 / kPi;
// A parameter is named for a null direction when it holds more than this share of its squared norm.
constexpr double kNamedShare = 0.01;
// Rigid-motion directions of the centres whose singular value is below this fraction of the largest are
// dependent (collinear or coincident centres) and not projected out twice.
constexpr double kRigidRankTolerance = 1e-9;

using Matrix63d = Eigen::Matrix<double, 6, 3>;
using Matrix36d = Eigen::Matrix<double, 3, 6>;
using Matrix9d = Eigen::Matrix<double, 9, 9>;
using Matrix93d = Eigen::Matrix<double, 9, 3>;
using Vector9d = Eigen::Matrix<double, 9, 1>;
using PlaneBlocks = std::map<int, Matrix63d, std::less<int>, Eigen::aligned_allocator<std::pair<const int, Matrix63d>>>;

// F in blocks: each free pose's 6×6 block and its coupling to the planes it sees, each plane's 3×3 block.
struct FisherBlocks {
  std::vector<Matrix6d, Eigen::aligned_allocator<Matrix6d>> pose;                 // F_jj (zero for the fixed pose)
  // A plane has an entry here once some pair joins it to the pose. The vector has one map per
  // pose, the fixed pose's staying empty, so it can be indexed by pose number.
  std::vector<PlaneBlocks> coupling;                                              // F_jk by plane k, free poses only
  // Includes pairs seen from the fixed pose, which is what ties the planes to the world frame.
  std::vector<Eigen::Matrix3d, Eigen::aligned_allocator<Eigen::Matrix3d>> plane;  // F_kk
};

// Returns false so that a check can report and leave in one statement. A null error is allowed,
// and DenseFisherInformation relies on that.
bool Fail(std::string* error, const std::string& message) {
  if (error != nullptr) *error = message;
  return false;
}

// Stops at the first failed check. An empty pose list fails the fixed-pose test, since no index is
// below zero poses, so later code may use poses.size() - 1 without wrapping round.
bool IsValidProblem(const CramerRaoProblem& problem, std::string* error) {
  const int poses = static_cast<int>(problem.poses.size());
  const int planes = static_cast<int>(problem.planes_w.size());
  if (problem.fixed_pose < 0 || problem.fixed_pose >= poses) return Fail(error, "the fixed pose is not a pose");
  if (!problem.plane_points_w.empty() && static_cast<int>(problem.plane_points_w.size()) != planes) {
    return Fail(error, "plane_points_w must hold one point per plane or none");
  }
  for (const SE3Pose& pose : problem.poses) {
    if (!pose.rotation().coeffs().allFinite() || !pose.translation().allFinite()) {
      return Fail(error, "a pose is not finite");
    }
  }
  for (int k = 0; k < planes; ++k) {
    const Eigen::Vector3d& v_w = problem.planes_w[static_cast<std::size_t>(k)];
    // A plane is held as its point closest to the origin, so its normal is v/‖v‖ and later
    // formulas divide by ‖v‖; a zero vector has no normal.
    if (!v_w.allFinite() || !(v_w.norm() > 0.0)) {
      return Fail(error, "plane " + std::to_string(k) + " is not finite or passes through the world origin");
    }
  }
  for (const CramerRaoObservation& observation : problem.observations) {
    if (observation.camera < 0 || observation.camera >= poses || observation.plane < 0 || observation.plane >= planes) {
      return Fail(error, "an observation names a pose or plane that is not in the problem");
    }
    if (!observation.information.allFinite()) return Fail(error, "an observation's information is not finite");
  }
  for (const CramerRaoPointPair& pair : problem.point_pairs) {
    if (pair.camera < 0 || pair.camera >= poses || pair.plane < 0 || pair.plane >= planes) {
      return Fail(error, "a point pair names a pose or plane that is not in the problem");
    }
    const PointMoments& moments = pair.moments;
    if (!std::isfinite(moments.weight_sum) || !moments.centroid_c.allFinite() || !moments.scatter_c.allFinite()) {
      return Fail(error, "a point pair's moments are not finite");
    }
    if (!(moments.weight_sum > 0.0)) return Fail(error, "a point pair has no points of positive weight");
  }
  return true;
}

// One pair's share of F over its own nine parameters: its pose's (ω, υ), then its plane's δv.
struct PairInformation {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  int camera = 0;
  int plane = 0;
  // Rows and columns 0-2 are ω, 3-5 are υ and 6-8 are δv. The top-left 6×6 corner is thus the pose
  // block, the top-right 6×3 the coupling and the bottom-right 3×3 the plane block.
  Matrix9d information = Matrix9d::Zero();
};
using PairInformations = std::vector<PairInformation, Eigen::aligned_allocator<PairInformation>>;

// Jᵀ·Λ·J of a plane observation, J = ∂predicted/∂(δ_j, δv_k).
Matrix9d PlaneObservationInformation(const CramerRaoProblem& problem, const CramerRaoObservation& observation) {
  const SE3Pose& pose = problem.poses[static_cast<std::size_t>(observation.camera)];
  Eigen::Matrix3d predicted_H_plane;
  Matrix36d predicted_H_pose;
  // Just the two Jacobians are used: the information depends on where the model is linearised, not
  // on a measured value.
  geometry::ClosestPointCameraFromWorld(problem.planes_w[static_cast<std::size_t>(observation.plane)],
                                        pose.rotationMatrix(), pose.translation(), &predicted_H_plane,
                                        &predicted_H_pose);
  Eigen::Matrix<double, 3, 9> jacobian;
  // Pose columns come first, to match the parameter order of PairInformation.
  jacobian << predicted_H_pose, predicted_H_plane;
  return jacobian.transpose() * observation.information * jacobian;
}

// Σ_i w_i·a_i·a_iᵀ of a point pair from its moments (the header's a_i): a is affine in the camera-frame
// point, a(x) = a(c̄) + A·(x − c̄), so the sum is W·a(c̄)·a(c̄)ᵀ + A·S·Aᵀ.
Matrix9d PointPairInformation(const CramerRaoProblem& problem, const CramerRaoPointPair& pair) {
  const SE3Pose& pose = problem.poses[static_cast<std::size_t>(pair.camera)];
  const Eigen::Vector3d& v_w = problem.planes_w[static_cast<std::size_t>(pair.plane)];
  const double d = v_w.norm();
  const Eigen::Vector3d n_w = v_w / d;
  const Eigen::Matrix3d R_cw = pose.rotationMatrix();
  const Eigen::Vector3d n_c = R_cw * n_w;
  // Projector onto the plane's own directions. A step δv turns the normal by across·δv/d and
  // changes the distance by n_w·δv.
  const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - n_w * n_w.transpose();
  const Eigen::Vector3d& c_c = pair.moments.centroid_c;
  Vector9d a;
  // Gradient of the signed distance n_wᵀ·R_cwᵀ·(x − t) − d at the centroid, for a pose step
  // applied on the camera side. With R_cw = I, t = 0, v_w = (0, 0, 2) and centroid (1, 0, 2), the
  // parts are (0, 1, 0), (0, 0, -1) and (0.5, 0, -1).
  a << n_c.cross(c_c), -n_c, across * (R_cw.transpose() * (c_c - pose.translation())) / d - n_w;
  Matrix93d a_H_x;
  // The matrix A above, the derivative of a by the point. The υ rows are zero because -n_c is the
  // same for every point of the plane.
  a_H_x << se3_detail::Skew(n_c), Eigen::Matrix3d::Zero(), across * R_cw.transpose() / d;
  const Matrix9d information =
      pair.moments.weight_sum * a * a.transpose() + a_H_x * pair.moments.scatter_c * a_H_x.transpose();
  // Averaging with the transpose removes rounding asymmetry, so the two coupling corners, which
  // DenseFisherInformation reads separately, agree.
  return 0.5 * (information + information.transpose());
}

// Every observation's and every point pair's share of F: the one place either model enters the bound.
PairInformations PairInformationsOf(const CramerRaoProblem& problem) {
  PairInformations pairs;
  pairs.reserve(problem.observations.size() + problem.point_pairs.size());
  for (const CramerRaoObservation& observation : problem.observations) {
    pairs.push_back({observation.camera, observation.plane, PlaneObservationInformation(problem, observation)});
  }
  for (const CramerRaoPointPair& pair : problem.point_pairs) {
    pairs.push_back({pair.camera, pair.plane, PointPairInformation(problem, pair)});
  }
  return pairs;
}

// Information adds, so several pairs joining the same pose and plane are summed into the same
// blocks. A plane without pairs keeps a zero block, which later shows up as a null direction.
FisherBlocks AccumulateFisher(const CramerRaoProblem& problem) {
  FisherBlocks blocks;
  blocks.pose.assign(problem.poses.size(), Matrix6d::Zero());
  blocks.coupling.resize(problem.poses.size());
  blocks.plane.assign(problem.planes_w.size(), Eigen::Matrix3d::Zero());
  for (const PairInformation& pair : PairInformationsOf(problem)) {
    blocks.plane[static_cast<std::size_t>(pair.plane)] += pair.information.bottomRightCorner<3, 3>();
    // The fixed pose is known exactly, so its pairs inform the plane but give no pose block or
    // coupling.
    if (pair.camera == problem.fixed_pose) continue;
    const std::size_t j = static_cast<std::size_t>(pair.camera);
    blocks.pose[j] += pair.information.topLeftCorner<6, 6>();
    // The explicit zero matters: a fixed-size Eigen matrix is not cleared by default construction,
    // so operator[] would start the sum from undefined values.
    blocks.coupling[j].try_emplace(pair.plane, Matrix63d::Zero()).first->second +=
        pair.information.topRightCorner<6, 3>();
  }
  return blocks;
}

// The Jacobi scale 1/√F_ii of each parameter (1 where F_ii is zero, which then stays a zero row).
template <int kSize>
Eigen::Matrix<double, kSize, 1> JacobiScale(const Eigen::Matrix<double, kSize, kSize>& block) {
  Eigen::Matrix<double, kSize, 1> scale;
  // An entry of 4 gives scale 0.5, and 0.5·4·0.5 = 1 on the scaled diagonal. This takes the units
  // out, so that radians and metres can be compared in one eigenvalue test.
  for (int i = 0; i < kSize; ++i) scale[i] = block(i, i) > 0.0 ? 1.0 / std::sqrt(block(i, i)) : 1.0;
  return scale;
}

// Whether a symmetric matrix's least eigenvalue is below `relative` times its largest (or not positive).
bool IllConditioned(const Eigen::VectorXd& ascending_eigenvalues, double relative) {
  const double largest = ascending_eigenvalues.maxCoeff();
  // Both comparisons are negated so that a NaN counts as ill conditioned. With relative = 1e-6,
  // values 2 and 1e-6 fail, as 1e-6 is below 2e-6. The order of the values does not matter, and
  // ComputeCramerRaoBound passes LDLT pivots instead of eigenvalues.
  return !(largest > 0.0) || !(ascending_eigenvalues.minCoeff() >= relative * largest);
}

std::string IndexList(const std::vector<int>& indices) {
  std::string text;
  for (const int index : indices) text += (text.empty() ? "" : " ") + std::to_string(index);
  return text;
}

// The free poses whose own scaled block is ill conditioned: their planes fix fewer than six directions.
std::vector<int> WeakPoses(const CramerRaoProblem& problem, const FisherBlocks& blocks, double relative) {
  // ReduceToPlanes inverts these blocks, so this test has to pass first. A pose that sees one
  // plane is weak however often it sees it: sliding within the plane and turning about its normal
  // change nothing, which leaves rank 3. A pose with no pairs has a zero block and is weak too.
  std::vector<int> weak;
  for (std::size_t j = 0; j < blocks.pose.size(); ++j) {
    if (static_cast<int>(j) == problem.fixed_pose) continue;
    const Vector6d s = JacobiScale<6>(blocks.pose[j]);
    const Matrix6d scaled = s.asDiagonal() * blocks.pose[j] * s.asDiagonal();
    const Eigen::SelfAdjointEigenSolver<Matrix6d> eigen(scaled, Eigen::EigenvaluesOnly);
    if (IllConditioned(eigen.eigenvalues(), relative)) weak.push_back(static_cast<int>(j));
  }
  return weak;
}

// W_j = F_jj⁻¹·F_jl over the planes pose j sees, gathered: 6 × 3m for its m planes, in index order.
struct PoseCoupling {
  std::vector<int> planes;
  Eigen::MatrixXd w;

  // Takes a position in `planes`, not a plane index: with planes {2, 5}, plane 5 is at position 1
  // and its columns start at 3.
  Eigen::Index Column(std::size_t i) const { return 3 * static_cast<Eigen::Index>(i); }
};

// The sub-matrix of a 3P × 3P matrix over the 3×3 blocks of `planes` (rows and columns alike).
Eigen::MatrixXd GatherBlocks(const Eigen::MatrixXd& full, const std::vector<int>& planes) {
  const Eigen::Index m = static_cast<Eigen::Index>(planes.size());
  Eigen::MatrixXd gathered(3 * m, 3 * m);
  for (Eigen::Index a = 0; a < m; ++a) {
    for (Eigen::Index b = 0; b < m; ++b) {
      // With planes {2, 5}, block (0, 1) of the result is read from row 6, column 15 of the full
      // matrix.
      gathered.block<3, 3>(3 * a, 3 * b) = full.block<3, 3>(3 * planes[a], 3 * planes[b]);
    }
  }
  return gathered;
}

// The reduced plane system, S = F_ll − Σ_j F_ljᵀ·F_jj⁻¹·F_jl, with the W_j it uses.
struct ReducedSystem {
  // The information left about the planes once the poses are unknown as well; its inverse is the
  // planes' joint covariance.
  Eigen::MatrixXd s;
  // Kept for carrying plane results back to the poses, in covariances and null directions alike.
  // The fixed pose's entry lists no planes.
  std::vector<PoseCoupling> w;
  std::vector<Matrix6d, Eigen::aligned_allocator<Matrix6d>> pose_inverse;  // F_jj⁻¹ (zero for the fixed pose)
};

Matrix6d SymmetricInverse(const Matrix6d& block) {
  // Scaled to a unit diagonal first, which the test in WeakPoses has passed.
  const Vector6d s = JacobiScale<6>(block);
  const Matrix6d scaled = s.asDiagonal() * block * s.asDiagonal();
  // With D = diag(s) and scaled = D·F·D, the inverse of F is D·scaled⁻¹·D, so the same scale is
  // applied on both sides again and not divided out.
  const Matrix6d inverse = s.asDiagonal() * scaled.ldlt().solve(Matrix6d::Identity()) * s.asDiagonal();
  return 0.5 * (inverse + inverse.transpose());
}

ReducedSystem ReduceToPlanes(const CramerRaoProblem& problem, const FisherBlocks& blocks) {
  const Eigen::Index size = 3 * static_cast<Eigen::Index>(blocks.plane.size());
  ReducedSystem reduced;
  reduced.s = Eigen::MatrixXd::Zero(size, size);
  // No measurement joins two planes directly, so F_ll is block diagonal. Coupling between planes
  // enters below, through the poses that see both.
  for (std::size_t k = 0; k < blocks.plane.size(); ++k) reduced.s.block<3, 3>(3 * k, 3 * k) = blocks.plane[k];
  reduced.w.resize(blocks.pose.size());
  reduced.pose_inverse.assign(blocks.pose.size(), Matrix6d::Zero());
  for (std::size_t j = 0; j < blocks.pose.size(); ++j) {
    if (static_cast<int>(j) == problem.fixed_pose) continue;
    reduced.pose_inverse[j] = SymmetricInverse(blocks.pose[j]);
    PoseCoupling& coupling = reduced.w[j];
    Eigen::MatrixXd f_jl(6, 3 * static_cast<Eigen::Index>(blocks.coupling[j].size()));
    for (const auto& [k, f_jk] : blocks.coupling[j]) {
      // The column comes from the count of planes gathered so far, so the block must be written
      // before push_back moves that count on.
      f_jl.middleCols<3>(coupling.Column(coupling.planes.size())) = f_jk;
      coupling.planes.push_back(k);
    }
    coupling.w = reduced.pose_inverse[j] * f_jl;
    const Eigen::MatrixXd update = f_jl.transpose() * coupling.w;  // F_ljᵀ·F_jj⁻¹·F_jl over its planes
    for (std::size_t a = 0; a < coupling.planes.size(); ++a) {
      for (std::size_t b = 0; b < coupling.planes.size(); ++b) {
        // The update is dense over the planes this pose sees, so a pose with m planes touches m²
        // blocks, and poses sharing planes subtract from the same ones.
        reduced.s.block<3, 3>(3 * coupling.planes[a], 3 * coupling.planes[b]) -=
            update.block<3, 3>(coupling.Column(a), coupling.Column(b));
      }
    }
  }
  reduced.s = 0.5 * (reduced.s + reduced.s.transpose());
  return reduced;
}

Eigen::VectorXd PlaneScale(const Eigen::MatrixXd& s) {
  Eigen::VectorXd scale(s.rows());
  // The subtraction in ReduceToPlanes can leave a diagonal entry at or slightly below zero for an
  // unfixed direction; scale 1 avoids taking the root of it and leaves the row for the
  // conditioning test.
  for (Eigen::Index i = 0; i < s.rows(); ++i) scale[i] = s(i, i) > 0.0 ? 1.0 / std::sqrt(s(i, i)) : 1.0;
  return scale;
}

// Names the poses and planes of the scaled reduced system's null directions: each direction x over the
// planes extends to the poses as y_j = −F_jj⁻¹·F_jl·x (the pose steps that keep F's quadratic form at
// its least), both in the units of the unscaled parameters, and then each block's share is taken after
// Jacobi scaling of the whole F.
void NameNullDirections(const CramerRaoProblem& problem, const FisherBlocks& blocks, const ReducedSystem& reduced,
                        const Eigen::VectorXd& scale, double relative, CramerRaoBound* bound) {
  // The directions themselves are needed here, so the full eigenvectors are computed; the LDLT
  // used by the caller does not supply them.
  const Eigen::MatrixXd scaled = scale.asDiagonal() * reduced.s * scale.asDiagonal();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(scaled);
  const double largest = eigen.eigenvalues().maxCoeff();
  std::set<int> poses;
  std::set<int> planes;
  for (Eigen::Index e = 0; e < eigen.eigenvalues().size(); ++e) {
    // The caller judged by pivots, which are not eigenvalues, so it is possible that no eigenvalue
    // falls below this limit. Both lists then stay empty and NullDirectionText speaks of "the
    // parameters".
    if (eigen.eigenvalues()[e] >= relative * largest) continue;
    const Eigen::VectorXd x = scale.asDiagonal() * eigen.eigenvectors().col(e);  // unscaled plane steps
    std::vector<double> pose_share(blocks.pose.size(), 0.0);
    std::vector<double> plane_share(blocks.plane.size(), 0.0);
    double total = 0.0;
    for (std::size_t k = 0; k < blocks.plane.size(); ++k) {
      // The inverse of the Jacobi scale is √F_ii, which turns a step into units of its own
      // information, so that plane and pose shares can be added into one total.
      const Eigen::Vector3d scaled_x = JacobiScale<3>(blocks.plane[k]).cwiseInverse().cwiseProduct(x.segment<3>(3 * k));
      plane_share[k] = scaled_x.squaredNorm();
      total += plane_share[k];
    }
    for (std::size_t j = 0; j < blocks.pose.size(); ++j) {
      Vector6d y = Vector6d::Zero();
      const PoseCoupling& coupling = reduced.w[j];
      for (std::size_t i = 0; i < coupling.planes.size(); ++i) {
        // The fixed pose has no coupling, so its y stays zero and so does its share.
        y -= coupling.w.middleCols<3>(coupling.Column(i)) * x.segment<3>(3 * coupling.planes[i]);
      }
      pose_share[j] = JacobiScale<6>(blocks.pose[j]).cwiseInverse().cwiseProduct(y).squaredNorm();
      total += pose_share[j];
    }
    for (std::size_t j = 0; j < pose_share.size(); ++j) {
      // With a total of 2, a pose is named when its share exceeds 0.02. Shares are judged per
      // direction, so one null direction is enough to name a block.
      if (pose_share[j] > kNamedShare * total) poses.insert(static_cast<int>(j));
    }
    for (std::size_t k = 0; k < plane_share.size(); ++k) {
      if (plane_share[k] > kNamedShare * total) planes.insert(static_cast<int>(k));
    }
  }
  poses.erase(problem.fixed_pose);
  // The sets merge blocks named by several directions and give the lists in ascending order.
  bound->unidentifiable_poses.assign(poses.begin(), poses.end());
  bound->unidentifiable_planes.assign(planes.begin(), planes.end());
}

// "the observations leave a direction of pose(s) 3 4 and plane(s) 2 unfixed", either list left out when empty.
std::string NullDirectionText(const CramerRaoBound& bound) {
  std::string parts;
  if (!bound.unidentifiable_poses.empty()) parts = "pose(s) " + IndexList(bound.unidentifiable_poses);
  if (!bound.unidentifiable_planes.empty()) {
    parts += (parts.empty() ? "" : " and ") + std::string("plane(s) ") + IndexList(bound.unidentifiable_planes);
  }
  return "the observations leave a direction of " + (parts.empty() ? std::string("the parameters") : parts) +
         " unfixed (the information is singular there)";
}

// Clears the covariances and figures so that no numbers accompany a singular problem. It leaves
// the two index lists alone; callers fill those.
void MarkUnidentifiable(const std::string& reason, CramerRaoBound* bound) {
  bound->identifiable = false;
  bound->unidentifiable_reason = reason;
  bound->pose_covariances.clear();
  bound->plane_covariances.clear();
  bound->rms = PredictedFigureRms{};
}

// Σ_jj = F_jj⁻¹ + Σ_{k,l} W_jk·M_kl·W_jlᵀ for every pose, and the planes' Σ_kk = M_kk.
void MarginalCovariances(const CramerRaoProblem& problem, const ReducedSystem& reduced, const Eigen::MatrixXd& m,
                         CramerRaoBound* bound) {
  // The fixed pose keeps a zero covariance, so the vector stays indexed by pose number.
  bound->pose_covariances.assign(problem.poses.size(), Matrix6d::Zero());
  for (std::size_t j = 0; j < problem.poses.size(); ++j) {
    if (static_cast<int>(j) == problem.fixed_pose) continue;
    Matrix6d covariance = reduced.pose_inverse[j];
    const PoseCoupling& coupling = reduced.w[j];
    // F_jj⁻¹ alone would be the covariance if the planes were known exactly. This term adds the
    // planes' own uncertainty, passed to the pose through W_j.
    covariance += coupling.w * GatherBlocks(m, coupling.planes) * coupling.w.transpose();
    bound->pose_covariances[j] = 0.5 * (covariance + covariance.transpose());
  }
  bound->plane_covariances.resize(problem.planes_w.size());
  for (std::size_t k = 0; k < problem.planes_w.size(); ++k) bound->plane_covariances[k] = m.block<3, 3>(3 * k, 3 * k);
}

double RootMean(double sum, std::size_t count) {
  // The zero count arises when the fixed pose is the sole pose, or when there are no planes.
  return count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
}

void PredictPlaneFigures(const CramerRaoProblem& problem, CramerRaoBound* bound) {
  double normal = 0.0;
  double distance = 0.0;
  double at_patch = 0.0;
  for (std::size_t k = 0; k < problem.planes_w.size(); ++k) {
    const Eigen::Vector3d& v_w = problem.planes_w[k];
    const double d = v_w.norm();
    const Eigen::Vector3d n = v_w / d;
    const Eigen::Matrix3d across = Eigen::Matrix3d::Identity() - n * n.transpose();
    const Eigen::Matrix3d& sigma = bound->plane_covariances[k];
    // Without patch points the plane's closest point to the origin is used. Its in-plane part is
    // zero, so g = -n and the patch figure equals the distance figure.
    const Eigen::Vector3d p = problem.plane_points_w.empty() ? v_w : problem.plane_points_w[k];
    // Gradient of the plane's offset at p, n·p − d, by v: the turn of the normal acts on p's
    // in-plane part, and the change of distance gives -n.
    const Eigen::Vector3d g = across * p / d - n;
    normal += (across * sigma * across).trace() / (d * d);
    distance += n.dot(sigma * n);
    at_patch += g.dot(sigma * g);
  }
  const std::size_t planes = problem.planes_w.size();
  bound->rms.plane_normal_deg = kDegPerRad * RootMean(normal, planes);
  bound->rms.plane_distance_m = RootMean(distance, planes);
  bound->rms.plane_at_patch_m = RootMean(at_patch, planes);
}

// An orthonormal basis (3N × r) of the centres' rigid motions: translations and rotations about the
// centroid, stacked centre after centre.
Eigen::MatrixXd RigidMotionBasis(const CramerRaoProblem& problem) {
  const Eigen::Index n = static_cast<Eigen::Index>(problem.poses.size());
  Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
  for (const SE3Pose& pose : problem.poses) centroid += pose.Centre();
  centroid /= static_cast<double>(n);
  Eigen::MatrixXd motions(3 * n, 6);
  for (Eigen::Index j = 0; j < n; ++j) {
    // Measuring from the centroid makes the arms sum to zero, so the rotation columns are
    // orthogonal to the translation columns.
    const Eigen::Vector3d arm = problem.poses[static_cast<std::size_t>(j)].Centre() - centroid;
    motions.block<3, 3>(3 * j, 0) = Eigen::Matrix3d::Identity();
    motions.block<3, 3>(3 * j, 3) = -se3_detail::Skew(arm);  // b × arm = −[arm]×·b
  }
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(motions, Eigen::ComputeThinU);
  const Eigen::VectorXd& values = svd.singularValues();
  // Singular values come in descending order, so counting stops at the first small one. The rank
  // is 6 for centres not on one line, 5 for distinct collinear centres and 3 when all coincide.
  Eigen::Index rank = 0;
  while (rank < values.size() && values[rank] > kRigidRankTolerance * values[0]) ++rank;
  return svd.matrixU().leftCols(rank);
}

// tr(Q_ᵀ·Σ_c·Q) for the centres' covariance Σ_c: with δc_j = G_j·υ_j, G_j = −R_jᵀ, it is
// Σ_j tr(Q_jᵀ·G_j·(F_jj⁻¹)_υυ·G_jᵀ·Q_j) + tr(U·M·Uᵀ), U = Σ_j Q_jᵀ·G_j·(W_j)_υ.
double RigidPartOfCentreCovariance(const CramerRaoProblem& problem, const ReducedSystem& reduced,
                                   const Eigen::MatrixXd& m, const Eigen::MatrixXd& q) {
  const Eigen::Index r = q.cols();
  Eigen::MatrixXd u = Eigen::MatrixXd::Zero(r, m.rows());
  double direct = 0.0;
  for (std::size_t j = 0; j < problem.poses.size(); ++j) {
    if (static_cast<int>(j) == problem.fixed_pose) continue;
    // The centre is -R_jᵀ·t_j, and a step on the camera side moves it by -R_jᵀ·υ to first order. ω
    // does not move it, which is why just the υ parts of the pose inverse and W_j are read below.
    const Eigen::MatrixXd qg = q.middleRows(3 * static_cast<Eigen::Index>(j), 3).transpose() *
                               (-problem.poses[j].rotationMatrix().transpose());  // r × 3
    direct += (qg * reduced.pose_inverse[j].bottomRightCorner<3, 3>() * qg.transpose()).trace();
    const PoseCoupling& coupling = reduced.w[j];
    const Eigen::MatrixXd qgw = qg * coupling.w.bottomRows<3>();  // r × 3m
    for (std::size_t i = 0; i < coupling.planes.size(); ++i) {
      // U is summed over all poses before M is applied. Poses that share planes have correlated
      // errors, and adding a separate U·M·Uᵀ per pose would lose those cross terms.
      u.middleCols<3>(3 * coupling.planes[i]) += qgw.middleCols<3>(coupling.Column(i));
    }
  }
  return direct + (u * m * u.transpose()).trace();
}

void PredictPoseFigures(const CramerRaoProblem& problem, const ReducedSystem& reduced, const Eigen::MatrixXd& m,
                        CramerRaoBound* bound) {
  double rotation = 0.0;
  double translation = 0.0;
  // Needs MarginalCovariances to have run. The fixed pose's zero matrix adds nothing to either
  // sum.
  for (const Matrix6d& covariance : bound->pose_covariances) {
    rotation += covariance.topLeftCorner<3, 3>().trace();
    // This trace is also that of the centre's covariance, since -R_jᵀ is orthogonal; that allows
    // the rigid part to be subtracted from it below.
    translation += covariance.bottomRightCorner<3, 3>().trace();
  }
  // Rotation and translation average over the free poses (the fixed one carries no information); the ATE over
  // every pose, all of which its alignment moves.
  const std::size_t poses = problem.poses.size();
  bound->rms.rotation_deg = kDegPerRad * RootMean(rotation, poses - 1);
  bound->rms.translation_m = RootMean(translation, poses - 1);
  const double rigid = RigidPartOfCentreCovariance(problem, reduced, m, RigidMotionBasis(problem));
  // Alignment removes the rigid part of the centre errors, leaving the trace of the rest. That
  // cannot be negative in exact arithmetic, and the clamp keeps rounding from putting a negative
  // number under the root.
  bound->rms.ate_m = RootMean(std::max(translation - rigid, 0.0), poses);
}

}  // namespace

// Returns false, with `bound` untouched, when the input is invalid or too large. A singular
// problem still returns true, so callers must also look at `identifiable` before using the
// covariances.
bool ComputeCramerRaoBound(const CramerRaoProblem& problem, const CramerRaoOptions& options, CramerRaoBound* bound,
                           std::string* error) {
  if (!IsValidProblem(problem, error)) return false;
  const int parameters = 3 * static_cast<int>(problem.planes_w.size());
  // Checked before any matrix is built, because the reduced system is stored and factored densely:
  // 200 planes already mean a 600×600 matrix.
  if (parameters > options.max_reduced_parameters) {
    return Fail(error, "the reduced plane system would have " + std::to_string(parameters) +
                           " parameters, more than the dense bound's limit of " +
                           std::to_string(options.max_reduced_parameters));
  }
  *bound = CramerRaoBound{};
  const FisherBlocks blocks = AccumulateFisher(problem);
  const double relative = options.min_relative_eigenvalue;
  // Must come before ReduceToPlanes, which inverts every free pose's block.
  if (const std::vector<int> weak = WeakPoses(problem, blocks, relative); !weak.empty()) {
    MarkUnidentifiable(
        "the planes seen by pose(s) " + IndexList(weak) + " fix fewer than a pose's six degrees of freedom", bound);
    bound->unidentifiable_poses = weak;
    return true;
  }
  const ReducedSystem reduced = ReduceToPlanes(problem, blocks);
  const Eigen::VectorXd scale = PlaneScale(reduced.s);
  const Eigen::MatrixXd scaled = scale.asDiagonal() * reduced.s * scale.asDiagonal();
  const Eigen::LDLT<Eigen::MatrixXd> ldlt(scaled);
  const Eigen::VectorXd pivots = ldlt.vectorD();
  // The pivots come with the factorisation, so this test costs little; the eigenvectors are
  // computed only when it fails.
  if (ldlt.info() != Eigen::Success || IllConditioned(pivots, relative)) {
    // The reason is empty for now because its text is built from the lists that NameNullDirections
    // fills next.
    MarkUnidentifiable("", bound);
    NameNullDirections(problem, blocks, reduced, scale, relative, bound);
    bound->unidentifiable_reason = NullDirectionText(*bound);
    return true;
  }
  // M = S⁻¹, the planes' joint covariance, with the scale applied on both sides to undo the
  // scaling of S.
  const Eigen::MatrixXd m =
      scale.asDiagonal() * ldlt.solve(Eigen::MatrixXd::Identity(parameters, parameters)) * scale.asDiagonal();
  // Must precede both figure steps, which read the covariances it stores in `bound`.
  MarginalCovariances(problem, reduced, m, bound);
  PredictPlaneFigures(problem, bound);
  PredictPoseFigures(problem, reduced, m, bound);
  return true;
}

// Lays out the free poses first, six rows each in index order with the fixed pose left out, then
// three rows per plane. An invalid problem gives an empty matrix.
Eigen::MatrixXd DenseFisherInformation(const CramerRaoProblem& problem) {
  if (!IsValidProblem(problem, nullptr)) return Eigen::MatrixXd();
  const Eigen::Index free_poses = static_cast<Eigen::Index>(problem.poses.size()) - 1;
  const Eigen::Index size = 6 * free_poses + 3 * static_cast<Eigen::Index>(problem.planes_w.size());
  Eigen::MatrixXd fisher = Eigen::MatrixXd::Zero(size, size);
  for (const PairInformation& pair : PairInformationsOf(problem)) {
    const Eigen::Index plane = 6 * free_poses + 3 * pair.plane;
    fisher.block<3, 3>(plane, plane) += pair.information.bottomRightCorner<3, 3>();
    if (pair.camera == problem.fixed_pose) continue;
    // Poses after the fixed one move up a place: with fixed_pose = 1, pose 0 starts at row 0 and
    // pose 2 at row 6.
    const Eigen::Index pose = 6 * (pair.camera < problem.fixed_pose ? pair.camera : pair.camera - 1);
    fisher.block<6, 6>(pose, pose) += pair.information.topLeftCorner<6, 6>();
    fisher.block<6, 3>(pose, plane) += pair.information.topRightCorner<6, 3>();
    fisher.block<3, 6>(plane, pose) += pair.information.bottomLeftCorner<3, 6>();
  }
  return fisher;
}

// The covariance must have the layout of DenseFisherInformation and the problem must be valid, as
// neither is checked here.
PredictedFigureRms PredictFigureRms(const CramerRaoProblem& problem, const Eigen::MatrixXd& covariance) {
  const std::size_t poses = problem.poses.size();
  const Eigen::Index free_poses = static_cast<Eigen::Index>(poses) - 1;
  // Same row rule as in DenseFisherInformation. It must not be asked for the fixed pose, which has
  // no row.
  const auto pose_row = [&](std::size_t j) {
    return 6 * static_cast<Eigen::Index>(static_cast<int>(j) < problem.fixed_pose ? j : j - 1);
  };
  // A scratch bound that lets PredictPlaneFigures be reused; just its rms is returned.
  CramerRaoBound blocks;
  blocks.plane_covariances.resize(problem.planes_w.size());
  for (std::size_t k = 0; k < problem.planes_w.size(); ++k) {
    const Eigen::Index row = 6 * free_poses + 3 * static_cast<Eigen::Index>(k);
    blocks.plane_covariances[k] = covariance.block<3, 3>(row, row);
  }
  PredictPlaneFigures(problem, &blocks);
  // The centres' covariance: δc_j = −R_jᵀ·υ_j, the fixed pose's zero.
  const Eigen::Index n = static_cast<Eigen::Index>(poses);
  Eigen::MatrixXd to_centres = Eigen::MatrixXd::Zero(3 * n, covariance.cols());
  double rotation = 0.0;
  for (std::size_t j = 0; j < poses; ++j) {
    if (static_cast<int>(j) == problem.fixed_pose) continue;
    const Eigen::Index row = pose_row(j);
    rotation += covariance.block<3, 3>(row, row).trace();
    // The offset of 3 selects υ, which follows ω in each pose's six rows.
    to_centres.block<3, 3>(3 * static_cast<Eigen::Index>(j), row + 3) = -problem.poses[j].rotationMatrix().transpose();
  }
  const Eigen::MatrixXd centres = to_centres * covariance * to_centres.transpose();
  const Eigen::MatrixXd q = RigidMotionBasis(problem);
  const double translation = centres.trace();
  // Projects the full centre covariance onto the rigid motions, the quantity that
  // RigidPartOfCentreCovariance gets without forming that matrix.
  const double rigid = (q.transpose() * centres * q).trace();
  blocks.rms.rotation_deg = kDegPerRad * RootMean(rotation, poses - 1);
  blocks.rms.translation_m = RootMean(translation, poses - 1);
  blocks.rms.ate_m = RootMean(std::max(translation - rigid, 0.0), poses);
  return blocks.rms;
}

PointMoments PointInformationMoments(const std::vector<RayPoint>& true_points_c, const Eigen::Vector3d& n_c) {
  // Taken from the default PlaneFitOptions, so a change of that default also changes the weights
  // here.
  const double min_incidence = PlaneFitOptions().min_incidence;
  PointMoments moments;
  for (const RayPoint& point : true_points_c) {
    // Negated so that a NaN sigma is skipped along with zero and negative ones, for which the
    // weight below would have no meaning.
    if (!(point.sigma_m > 0.0)) continue;
    // The absolute value makes the normal's sign irrelevant. The floor limits the weight of rays
    // almost parallel to the plane, which would otherwise grow without bound.
    const double incidence = std::max(std::abs(n_c.dot(point.u_c)), min_incidence);
    // Noise along the ray counts by its component along the normal: sigma 0.02 at incidence 0.5
    // gives 0.01, a weight of 10000.
    const double sigma_along_normal = point.sigma_m * incidence;
    moments.Add(point.p_c, 1.0 / (sigma_along_normal * sigma_along_normal));
  }
  return moments;
}

}  // namespace planarkit
