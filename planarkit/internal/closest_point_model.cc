#include "planarkit/internal/closest_point_model.h"

#include "geometry/plane_observation.h"

namespace planarkit {
namespace internal {

namespace {

// G·[n]× for a matrix G of three columns, [n]× the cross-product matrix (n × ·). Taken as any Eigen
// expression so that it inlines into the loops over a pose's slots.
template <typename Derived>
Eigen::Matrix<double, Derived::RowsAtCompileTime, 3> TimesSkew(const Eigen::MatrixBase<Derived>& G,
                                                               const Eigen::Vector3d& n) {
  Eigen::Matrix<double, Derived::RowsAtCompileTime, 3> product;
  product.col(0) = n.z() * G.col(1) - n.y() * G.col(2);
  product.col(1) = n.x() * G.col(2) - n.z() * G.col(0);
  product.col(2) = n.y() * G.col(0) - n.x() * G.col(1);
  return product;
}

// target ← (or +=) the 6 × 3 block whose columns are rotation.col(c) and translation·b(c) in its rows 0–2
// and 3–5 (both 3 rows: the block-diagonal form) or summed over all six rows (both 6 rows), column by
// column.
template <typename Rotation, typename Translation, typename Target>
void AddCouplingColumns(const Rotation& rotation, const Translation& translation, const Eigen::Vector3d& b, bool assign,
                        Target& target) {
  for (int c = 0; c < 3; ++c) {
    if constexpr (Rotation::RowsAtCompileTime == 3) {
      if (assign) {
        target.col(c).template head<3>() = rotation.col(c);
        target.col(c).template tail<3>() = translation * b(c);
      } else {
        target.col(c).template head<3>() += rotation.col(c);
        target.col(c).template tail<3>() += translation * b(c);
      }
    } else {
      if (assign) {
        target.col(c) = rotation.col(c) + translation * b(c);
      } else {
        target.col(c) += rotation.col(c) + translation * b(c);
      }
    }
  }
}

}  // namespace

// PᵀP and Pᵀr summed over a pose's plain observations, in their compact form, and the whitened
// observations' plain products (set to zero by the first whitened observation: most poses have none).
struct ClosestPointModel::PoseSums : PlainObservationSums {
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  Matrix6d U_whitened;  // meaningful once any_whitened
  Vector6d g_whitened;
  bool any_whitened = false;
};

void ClosestPointModel::Reset(const ProblemStructure& structure) {
  structure_ = &structure;
  const auto num_planes = static_cast<std::size_t>(structure.num_planes);
  plane_normal_.resize(num_planes);
  plane_distance_.resize(num_planes);
  plane_inverse_distance_.resize(num_planes);
  linearized_plane_normal_.resize(num_planes);
  slot_coupling_.resize(static_cast<std::size_t>(structure.num_slots()));
  whitened_W_.resize(structure.sqrt_informations.size());
  pose_rotation_.resize(static_cast<std::size_t>(structure.num_free_poses));
}

void ClosestPointModel::PreparePlanes(const AlignedVector<Eigen::Vector4d>& planes) {
  for (int k = 0; k < structure_->num_planes; ++k) {
    const Eigen::Vector3d v_w = planes[static_cast<std::size_t>(k)].head<3>();
    const double d_w = v_w.norm();
    plane_distance_[static_cast<std::size_t>(k)] = d_w;
    plane_inverse_distance_[static_cast<std::size_t>(k)] = 1.0 / d_w;
    plane_normal_[static_cast<std::size_t>(k)] = v_w / d_w;
  }
}

void ClosestPointModel::FinishLinearization() { linearized_plane_normal_ = plane_normal_; }

// A whitened observation: the kernel's Jacobians and plain products.
void ClosestPointModel::AddWhitened(int slot, const Eigen::Vector3d& v_w, const Eigen::Matrix3d& R_cw,
                                    const Eigen::Vector3d& t_cw, bool free_pose, int free_plane, PoseSums& sums,
                                    const PoseLinearization* out, double& cost) {
  const auto su = static_cast<std::size_t>(slot);
  const int whitening = structure_->slot_whitening[su];
  if (!sums.any_whitened) {
    sums.U_whitened.setZero();
    sums.g_whitened.setZero();
    sums.any_whitened = true;
  }
  Eigen::Matrix3d predicted_H_plane;
  Matrix36d predicted_H_pose;
  const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(
      v_w, R_cw, t_cw, free_plane >= 0 ? &predicted_H_plane : nullptr, free_pose ? &predicted_H_pose : nullptr);
  const Eigen::Matrix3d& S = structure_->sqrt_informations[static_cast<std::size_t>(whitening)];
  const Eigen::Vector3d residual = S * (structure_->slot_measurement[su] - predicted);
  cost += 0.5 * residual.squaredNorm();
  if (free_pose) {
    predicted_H_pose = S * predicted_H_pose;
    sums.U_whitened.noalias() += predicted_H_pose.transpose() * predicted_H_pose;
    sums.g_whitened.noalias() -= predicted_H_pose.transpose() * residual;
  }
  if (free_plane >= 0) {
    predicted_H_plane = S * predicted_H_plane;
    out->V[free_plane].noalias() += predicted_H_plane.transpose() * predicted_H_plane;
    out->g_l[free_plane].noalias() -= predicted_H_plane.transpose() * residual;
  }
  if (free_pose && free_plane >= 0) {
    whitened_W_[static_cast<std::size_t>(whitening)].noalias() = predicted_H_pose.transpose() * predicted_H_plane;
  }
}

// A plain observation, from the closed forms of the products of its Jacobians (n = n_w, d = d_w the
// plane's unit normal and distance, R = R_cw, t = t_cw):
//
//   predicted = d_c·n_c,  n_c = R·n,  s = n_c·t,  d_c = d + s
//   P := ∂predicted/∂pose  = [ −d_c·[n_c]×  |  n_c·n_cᵀ ]                  (the kernel's form)
//   Q := ∂predicted/∂v_w   = α·R + n_c·aᵀ,  α = d_c / d,  a = (Rᵀt − 2·s·n) / d
// (Q follows from the kernel's R·(I + (s·I + n·uᵀ)(I − n·nᵀ)/d) with u = Rᵀt and n·u = s.) With
// |n_c| = 1 and RᵀR = I the products collapse to
//   PᵀP = blockdiag(d_c²·(I − n_c·n_cᵀ), n_c·n_cᵀ)
//   QᵀQ = α²·I + α·(n·aᵀ + a·nᵀ) + a·aᵀ
//   PᵀQ = [ α·d_c·[n_c]×·R ;  n_c·(α·n + a)ᵀ ]
//   Pᵀr = [ d_c·(n_c × r) ;  n_c·(n_c·r) ],   Qᵀr = α·Rᵀr + a·(n_c·r),
// and the residual r = m − predicted has ∂r = −∂predicted, so the gradient blocks are −Pᵀr and −Qᵀr.
void ClosestPointModel::AddPlain(int slot, int plane, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                                 const Eigen::Vector3d& u, bool free_pose, int free_plane, PoseSums& sums,
                                 const PoseLinearization* out, double& cost) {
  const auto su = static_cast<std::size_t>(slot);
  const auto pu = static_cast<std::size_t>(plane);
  const Eigen::Vector3d& n_w = plane_normal_[pu];
  const double d_w = plane_distance_[pu];
  const Eigen::Vector3d n_c = R_cw * n_w;
  const double s_c = n_c.dot(t_cw);
  const double d_c = d_w + s_c;
  const Eigen::Vector3d residual = structure_->slot_measurement[su] - d_c * n_c;
  cost += 0.5 * residual.squaredNorm();
  if (!free_pose && free_plane < 0) {
    return;
  }
  const double n_dot_r = n_c.dot(residual);
  // The outer products are summed column by column: formed whole first, each would be written a column
  // at a time and read back in pairs across columns, every read waiting for the writes.
  if (free_pose) {
    const double d_c2 = d_c * d_c;
    sums.sum_dc2 += d_c2;
    for (int c = 0; c < 3; ++c) {
      const Eigen::Vector3d nn_c = n_c * n_c(c);  // column c of n_c·n_cᵀ
      sums.sum_dc2_nn.col(c) += d_c2 * nn_c;
      sums.sum_nn.col(c) += nn_c;
    }
    sums.g_rotation.noalias() -= d_c * n_c.cross(residual);
    sums.g_translation.noalias() -= n_dot_r * n_c;
  }
  if (free_plane >= 0) {
    const double inverse_d_w = plane_inverse_distance_[pu];
    const double alpha = d_c * inverse_d_w;
    const Eigen::Vector3d a = (u - (2.0 * s_c) * n_w) * inverse_d_w;
    Eigen::Matrix3d& V_k = out->V[free_plane];
    for (int c = 0; c < 3; ++c) {  // column c of α·(n·aᵀ + a·nᵀ) + a·aᵀ
      V_k.col(c) += alpha * (n_w * a(c) + a * n_w(c)) + a * a(c);
    }
    V_k.diagonal().array() += alpha * alpha;
    out->g_l[free_plane].noalias() -= alpha * (R_cw.transpose() * residual) + n_dot_r * a;
    if (free_pose) {
      // PᵀQ = blockdiag(R, R)·[ c·[n]× ; n·bᵀ ] with c = α·d_c, b = α·n + a, since [n_c]×·R = R·[n]×.
      Eigen::Vector4d& coupling = slot_coupling_[su];
      coupling[0] = alpha * d_c;
      coupling.tail<3>() = alpha * n_w + a;
    }
  }
}

// The cost alone, the same sums as AddWhitened and AddPlain form it, without their bookkeeping.
void ClosestPointModel::AddPoseCost(int pose, const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw,
                                    const AlignedVector<Eigen::Vector4d>& planes, double& cost) const {
  const ProblemStructure& s = *structure_;
  const PlainPoseView plain_view{&s, plane_normal_.data(), plane_distance_.data(), plane_inverse_distance_.data(),
                                 &R_cw, &t_cw, nullptr, false, nullptr};
  const int end_slot = s.end_slot(pose);
  for (int slot = s.first_slot(pose); slot < end_slot; ++slot) {
    if (simd_path_ != SimdPath::kPortable && end_slot - slot >= 4) {  // runs of four plain slots on vectors
      slot = AddPlainGroupCosts(simd_path_, plain_view, slot, end_slot, cost);
      if (slot == end_slot) {
        break;
      }
    }
    const auto su = static_cast<std::size_t>(slot);
    const auto pu = static_cast<std::size_t>(s.slot_plane[su]);
    const int whitening = s.slot_whitening[su];
    if (whitening >= 0) {
      const Eigen::Vector3d v_w = planes[pu].head<3>();
      const Eigen::Vector3d predicted = geometry::ClosestPointCameraFromWorld(v_w, R_cw, t_cw);
      const Eigen::Matrix3d& S = s.sqrt_informations[static_cast<std::size_t>(whitening)];
      const Eigen::Vector3d residual = S * (s.slot_measurement[su] - predicted);
      cost += 0.5 * residual.squaredNorm();
      continue;
    }
    const Eigen::Vector3d n_c = R_cw * plane_normal_[pu];
    const double d_c = plane_distance_[pu] + n_c.dot(t_cw);
    const Eigen::Vector3d residual = s.slot_measurement[su] - d_c * n_c;
    cost += 0.5 * residual.squaredNorm();
  }
}

void ClosestPointModel::EvaluatePose(int pose, const SE3Pose& T_cw, const AlignedVector<Eigen::Vector4d>& planes,
                                     const PoseLinearization* out, double& cost) {
  const ProblemStructure& s = *structure_;
  const Eigen::Matrix3d R_cw = T_cw.rotationMatrix();
  const Eigen::Vector3d& t_cw = T_cw.translation();
  if (out == nullptr) {
    AddPoseCost(pose, R_cw, t_cw, planes, cost);
    return;
  }
  const Eigen::Vector3d u = R_cw.transpose() * t_cw;
  const int free_pose = out != nullptr ? s.free_pose_of[static_cast<std::size_t>(pose)] : -1;
  PoseSums sums;
  const PlainPoseView plain_view{&s, plane_normal_.data(), plane_distance_.data(), plane_inverse_distance_.data(),
                                 &R_cw, &t_cw, &u, free_pose >= 0, slot_coupling_.data()};
  const int end_slot = s.end_slot(pose);
  for (int slot = s.first_slot(pose); slot < end_slot; ++slot) {
    if (simd_path_ != SimdPath::kPortable && end_slot - slot >= 4) {  // runs of four plain slots on vectors
      slot = LinearizePlainGroups(simd_path_, plain_view, slot, end_slot, sums, *out, cost);
      if (slot == end_slot) {
        break;
      }
    }
    const auto su = static_cast<std::size_t>(slot);
    const int plane = s.slot_plane[su];
    const int free_plane = out != nullptr ? s.free_plane_of[static_cast<std::size_t>(plane)] : -1;
    if (s.slot_whitening[su] >= 0) {
      const Eigen::Vector3d v_w = planes[static_cast<std::size_t>(plane)].head<3>();
      AddWhitened(slot, v_w, R_cw, t_cw, free_pose >= 0, free_plane, sums, out, cost);
    } else {
      AddPlain(slot, plane, R_cw, t_cw, u, free_pose >= 0, free_plane, sums, out, cost);
    }
  }
  if (free_pose >= 0) {
    pose_rotation_[static_cast<std::size_t>(free_pose)] = R_cw;
    Matrix6d& U_i = *out->U;
    U_i.setZero();
    U_i.topLeftCorner<3, 3>() = -sums.sum_dc2_nn;
    U_i.topLeftCorner<3, 3>().diagonal().array() += sums.sum_dc2;
    U_i.bottomRightCorner<3, 3>() = sums.sum_nn;
    Vector6d& g_i = *out->g;
    g_i << sums.g_rotation, sums.g_translation;
    if (sums.any_whitened) {
      U_i += sums.U_whitened;
      g_i += sums.g_whitened;
    }
  }
}

// B_o = A·W_o = c·(G_ω·[n]×) + (G_υ·n)·bᵀ with G = A·blockdiag(R, R) split into its column halves G_ω,
// G_υ. Without whitened observations U is block diagonal (PᵀP is), and so are A = L⁻¹ and G: the
// rotation rows then take only the first term and the translation rows only the second.
void ClosestPointModel::LeftMultipliedCouplings(int free_pose, const Matrix6d& A, Eigen::Ref<Eigen::MatrixXd> rows,
                                                bool assign) const {
  const ProblemStructure& s = *structure_;
  const auto pu = static_cast<std::size_t>(free_pose);
  const Eigen::Matrix3d& R = pose_rotation_[pu];
  const bool block_diagonal = !s.pose_whitened[pu];
  Matrix63d G_rotation;
  Matrix63d G_translation;
  if (block_diagonal) {
    G_rotation.topRows<3>().noalias() = A.topLeftCorner<3, 3>() * R;
    G_translation.bottomRows<3>().noalias() = A.bottomRightCorner<3, 3>() * R;
  } else {
    G_rotation.noalias() = A.leftCols<3>() * R;
    G_translation.noalias() = A.rightCols<3>() * R;
  }
  // Held apart from `rows`, so that its stores cannot be taken to change where they go.
  double* const rows_data = rows.data();
  const Eigen::Index rows_stride = rows.outerStride();
  const int pose = s.pose_of_free[pu];
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    const int local = s.slot_local[su];
    if (local < 0) {
      continue;
    }
    Eigen::Map<Matrix63d, 0, Eigen::OuterStride<>> target(rows_data + 3 * local * rows_stride,
                                                          Eigen::OuterStride<>(rows_stride));
    const int whitening = s.slot_whitening[su];
    if (whitening >= 0) {
      const Matrix63d B = A * whitened_W_[static_cast<std::size_t>(whitening)];
      if (assign) {
        target = B;
      } else {
        target += B;
      }
      continue;
    }
    const Eigen::Vector3d& n = linearized_plane_normal_[static_cast<std::size_t>(s.slot_plane[su])];
    const Eigen::Vector4d& coupling = slot_coupling_[su];
    // Each column of A·W_o = G_rotation·[c·n]× + (G_translation·n)·bᵀ straight into `target`: formed in a
    // block of its own first, it would be written element by element and read back pairwise, each read
    // waiting for the writes.
    if (block_diagonal) {
      AddCouplingColumns(TimesSkew(G_rotation.topRows<3>(), coupling[0] * n),
                         (G_translation.bottomRows<3>() * n).eval(), coupling.tail<3>(), assign, target);
    } else {
      AddCouplingColumns(TimesSkew(G_rotation, coupling[0] * n), (G_translation * n).eval(), coupling.tail<3>(), assign,
                         target);
    }
  }
}

// The plain observations' share is blockdiag(R, R)·Σ [ c·(n × δl) ; n·(b·δl) ].
Vector6d ClosestPointModel::CouplingTimesStep(int free_pose, const Eigen::VectorXd& plane_steps) const {
  const ProblemStructure& s = *structure_;
  const auto pu = static_cast<std::size_t>(free_pose);
  const int pose = s.pose_of_free[pu];
  Vector6d coupling = Vector6d::Zero();
  Eigen::Vector3d rotation_share = Eigen::Vector3d::Zero();
  Eigen::Vector3d translation_share = Eigen::Vector3d::Zero();
  for (int slot = s.first_slot(pose); slot < s.end_slot(pose); ++slot) {
    const auto su = static_cast<std::size_t>(slot);
    if (s.slot_local[su] < 0) {
      continue;
    }
    const int plane = s.slot_plane[su];
    const Eigen::Vector3d delta_l = plane_steps.segment<3>(3 * s.free_plane_of[static_cast<std::size_t>(plane)]);
    const int whitening = s.slot_whitening[su];
    if (whitening >= 0) {
      coupling.noalias() += whitened_W_[static_cast<std::size_t>(whitening)] * delta_l;
      continue;
    }
    const Eigen::Vector3d& n = linearized_plane_normal_[static_cast<std::size_t>(plane)];
    const Eigen::Vector4d& c_b = slot_coupling_[su];
    rotation_share.noalias() += c_b[0] * n.cross(delta_l);
    translation_share.noalias() += c_b.tail<3>().dot(delta_l) * n;
  }
  const Eigen::Matrix3d& R = pose_rotation_[pu];
  coupling.head<3>().noalias() += R * rotation_share;
  coupling.tail<3>().noalias() += R * translation_share;
  return coupling;
}

Matrix63d ClosestPointModel::CouplingBlock(int free_pose, int slot) const {
  const ProblemStructure& s = *structure_;
  const auto su = static_cast<std::size_t>(slot);
  const int whitening = s.slot_whitening[su];
  if (whitening >= 0) {
    return whitened_W_[static_cast<std::size_t>(whitening)];
  }
  const Eigen::Matrix3d& R = pose_rotation_[static_cast<std::size_t>(free_pose)];
  const Eigen::Vector3d& n = linearized_plane_normal_[static_cast<std::size_t>(s.slot_plane[su])];
  const Eigen::Vector4d& c_b = slot_coupling_[su];
  Matrix63d W_o;
  W_o.topRows<3>() = TimesSkew(R, c_b[0] * n);
  W_o.bottomRows<3>() = (R * n) * c_b.tail<3>().transpose();
  return W_o;
}

}  // namespace internal
}  // namespace planarkit
