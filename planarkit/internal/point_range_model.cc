/*
 * Evaluates range residuals of depth points against planes, compacting each observation before it
 * touches the pose or the plane. SumRangeResiduals reduces the points to a 4 × 4 matrix, a
 * 4-vector and a cost at the camera-frame plane, and EvaluatePose chains those sums once to the
 * pose and plane blocks. Configure lays out the per-point weights and Reset maps slots to
 * observations; PreparePlanes must then run at the same planes that EvaluatePose is given for
 * linearizing.
 */
#include "planarkit/internal/point_range_model.h"

namespace planarkit {
namespace internal {

namespace {

Eigen::Matrix3d Skew(const Eigen::Vector3d& v) {
  Eigen::Matrix3d skew;
  skew << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
  return skew;
}

// nd_H_pose and nd_H_block of the header's formulas.
Eigen::Matrix<double, 4, 6> PlaneInCameraHPose(const Eigen::Vector3d& n_c) {
  // The rotation columns of the last row stay zero: a left rotation turns n_c and t_cw together,
  // which leaves n_c·t_cw, and so d_c, unchanged to first order.
  Eigen::Matrix<double, 4, 6> nd_H_pose = Eigen::Matrix<double, 4, 6>::Zero();
  nd_H_pose.block<3, 3>(0, 0) = -Skew(n_c);
  nd_H_pose.block<1, 3>(3, 3) = n_c.transpose();
  return nd_H_pose;
}

Eigen::Matrix4d PlaneInCameraHBlock(const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw) {
  Eigen::Matrix4d nd_H_block = Eigen::Matrix4d::Zero();
  nd_H_block.block<3, 3>(0, 0) = R_cw;
  // From d_c = d + (R_cw·n)·t_cw = d + n·(R_cwᵀ·t_cw), the derivative over n is R_cwᵀ·t_cw.
  nd_H_block.block<1, 3>(3, 0) = (R_cw.transpose() * t_cw).transpose();
  nd_H_block(3, 3) = 1.0;
  return nd_H_block;
}

}  // namespace

// Each point is weighted by its inverse sigma before squaring, so G and b need no further weights.
// An empty list returns zero cost, G and b.
RangeSums SumRangeResiduals(const std::vector<RangePoint>& points, const double* inverse_sigma,
                            const Eigen::Vector3d& n_c, double d_c, bool linearize) {
  RangeSums sums;
  double squared_sum = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const double inverse_cos = 1.0 / n_c.dot(points[i].u_c);
    const double w = inverse_sigma[i];
    // With n_c·u_c = 0.5 and d_c = 1 the predicted range is 2; a measured 2.1 at inverse sigma 10
    // gives r = 1, and j[3] below is −20.
    const double r = w * (points[i].range_m - d_c * inverse_cos);
    squared_sum += r * r;
    if (!linearize) continue;
    Eigen::Vector4d j;
    j.head<3>() = (w * d_c * inverse_cos * inverse_cos) * points[i].u_c;
    j[3] = -w * inverse_cos;
    // Fills the lower triangle alone, which saves work per point; the upper one is stale until the
    // mirroring after the loop.
    sums.G.selfadjointView<Eigen::Lower>().rankUpdate(j);
    sums.b.noalias() += r * j;
  }
  sums.cost = 0.5 * squared_sum;
  // EvaluatePose multiplies by G as a full matrix, so the upper half has to be filled. The copy
  // reads the lower triangle and writes strictly above the diagonal, so no entry is read after
  // being overwritten.
  if (linearize) sums.G.triangularView<Eigen::StrictlyUpper>() = sums.G.transpose();
  return sums;
}

double RangeResidual(const RangePoint& point, double inverse_sigma, const SE3Pose& T_cw, const Eigen::Vector4d& block,
                     RangePointLinearization* jacobians) {
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  const Eigen::Vector3d n_c = R_cw * block.head<3>();
  const double d_c = block[3] + n_c.dot(T_cw.translation());
  const double inverse_cos = 1.0 / n_c.dot(point.u_c);
  if (jacobians != nullptr) {
    // Derivative over the camera-frame plane first, then one product each for the pose and the
    // block, the same chain EvaluatePose applies to the summed G and b.
    Eigen::Matrix<double, 1, 4> r_H_nd;
    r_H_nd.head<3>() = (inverse_sigma * d_c * inverse_cos * inverse_cos) * point.u_c.transpose();
    r_H_nd[3] = -inverse_sigma * inverse_cos;
    jacobians->r_H_pose = r_H_nd * PlaneInCameraHPose(n_c);
    jacobians->r_H_block = r_H_nd * PlaneInCameraHBlock(R_cw, T_cw.translation());
  }
  return inverse_sigma * (point.range_m - d_c * inverse_cos);
}

void PointRangeModel::Configure(const std::vector<RangeObservation>& observations,
                                const std::vector<double>& inverse_sigma) {
  observations_ = &observations;
  inverse_sigma_ = &inverse_sigma;
  // Running offsets into the flat weight array: observations of 3, 0 and 2 points start at 0, 3
  // and 3. The weights must follow the same observation order, or points would be paired with
  // another point's sigma.
  first_point_.resize(observations.size());
  std::size_t first = 0;
  for (std::size_t o = 0; o < observations.size(); ++o) {
    first_point_[o] = first;
    first += observations[o].points.size();
  }
}

// The slots are the observations ordered by pose, each pose's in the problem's order
// (BuildProblemStructure's stable order, repeated here).
void PointRangeModel::Reset(const ProblemStructure& structure) {
  ResetCouplings(structure);
  slot_observation_.resize(static_cast<std::size_t>(structure.num_slots()));
  // Next free slot per pose, advanced as observations are placed. A slot records an observation
  // index, since the points and weights stay in the caller's vectors.
  std::vector<int> next(structure.slot_begin.begin(), structure.slot_begin.end() - 1);
  for (std::size_t o = 0; o < observations_->size(); ++o) {
    const int slot = next[static_cast<std::size_t>((*observations_)[o].pose)]++;
    slot_observation_[static_cast<std::size_t>(slot)] = static_cast<int>(o);
  }
  plane_plus_jacobian_.resize(static_cast<std::size_t>(structure.num_planes));
}

void PointRangeModel::PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) {
  for (int k = 0; k < structure().num_planes; ++k) {
    const auto ku = static_cast<std::size_t>(k);
    plane_plus_jacobian_[ku] = PlanePlusJacobian(PlaneForm::kHesse, planes[ku]);
  }
}

void PointRangeModel::EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                                   const PoseLinearization* out, double& cost) {
  const ProblemStructure& s = structure();
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  const Eigen::Vector3d& t_cw = T_cw.translation();
  const bool free_pose = out != nullptr && s.free_pose_of[static_cast<std::size_t>(pose)] >= 0;
  // Depends on the pose alone, so one matrix serves every slot of this pose; the pose-side
  // Jacobian depends on n_c and is rebuilt per slot.
  const Eigen::Matrix4d nd_H_block = PlaneInCameraHBlock(R_cw, t_cw);
  Matrix6d U = Matrix6d::Zero();
  Vector6d g = Vector6d::Zero();
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    const auto o = static_cast<std::size_t>(slot_observation_[su]);
    const auto plane = static_cast<std::size_t>(s.slot_plane[su]);
    const Eigen::Vector3d n_c = R_cw * planes[plane].head<3>();
    const double d_c = planes[plane][3] + n_c.dot(t_cw);
    const RangeSums sums = SumRangeResiduals((*observations_)[o].points, inverse_sigma_->data() + first_point_[o],
                                             n_c, d_c, out != nullptr);
    cost += sums.cost;
    if (out == nullptr) continue;
    const Eigen::Matrix<double, 4, 6> nd_H_pose = PlaneInCameraHPose(n_c);
    // Shared by the pose block and the coupling, so the product with G is formed once. It is
    // needed even for a fixed pose's neighbours only through those two uses; the plane block
    // multiplies G itself.
    const Eigen::Matrix<double, 6, 4> GtH_pose = nd_H_pose.transpose() * sums.G;
    const int free_plane = s.free_plane_of[plane];
    if (free_pose) {
      U.noalias() += GtH_pose * nd_H_pose;
      g.noalias() += nd_H_pose.transpose() * sums.b;
    }
    if (free_plane >= 0) {
      const Eigen::Matrix<double, 4, 3> nd_H_plane = nd_H_block * plane_plus_jacobian_[plane];
      out->V[free_plane].noalias() += nd_H_plane.transpose() * sums.G * nd_H_plane;
      out->g_l[free_plane].noalias() += nd_H_plane.transpose() * sums.b;
      if (free_pose) coupling(slot).noalias() = GtH_pose * nd_H_plane;
    }
  }
  // The evaluator passes null U and g for a fixed pose, so they may be written only under this
  // test.
  if (free_pose) {
    *out->U = U;
    *out->g = g;
  }
}

}  // namespace internal
}  // namespace planarkit
