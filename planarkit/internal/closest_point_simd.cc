#include "planarkit/internal/closest_point_simd.h"

namespace planarkit {
namespace internal {

namespace {

#if defined(PLANARKIT_HAVE_AVX2_KERNEL)

// The kernel's body, inlined into one entry point for AVX2 and one for AVX-512VL (the same operations
// in its encodings, its 32 registers). Target "avx2" alone: no fused multiply-add is available to it,
// and the file is built with -ffp-contract=off for the AVX-512 entry, where one would be.
#define PLANARKIT_LANES_BODY __attribute__((target("avx2"), always_inline)) inline

using Lanes = __m256d;

PLANARKIT_LANES_BODY Lanes Mul(Lanes a, Lanes b) { return _mm256_mul_pd(a, b); }
PLANARKIT_LANES_BODY Lanes Add(Lanes a, Lanes b) { return _mm256_add_pd(a, b); }
PLANARKIT_LANES_BODY Lanes Sub(Lanes a, Lanes b) { return _mm256_sub_pd(a, b); }
// −a exactly (its sign flipped): x − a and x + (−a) are the same number.
PLANARKIT_LANES_BODY Lanes Negate(Lanes a) { return _mm256_xor_pd(a, _mm256_set1_pd(-0.0)); }
// Eigen's sums of three products on the baseline's 2-wide vectors: (a·x + b·y) + c·z where it takes the
// first two in one vector (a dot product of contiguous values, the first two rows of a matrix–vector
// product), a·x + (b·y + c·z) where it halves the sum instead (a product's third row, strided).
PLANARKIT_LANES_BODY Lanes Dot3(Lanes a, Lanes b, Lanes c, Lanes x, Lanes y, Lanes z) {
  return Add(Add(Mul(a, x), Mul(b, y)), Mul(c, z));
}
PLANARKIT_LANES_BODY Lanes HalvedDot3(Lanes a, Lanes b, Lanes c, Lanes x, Lanes y, Lanes z) {
  return Add(Mul(a, x), Add(Mul(b, y), Mul(c, z)));
}

// Rows a, b, c, d become the columns: a = (a0 b0 c0 d0), b = (a1 b1 c1 d1), …
PLANARKIT_LANES_BODY void Transpose4(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
  const Lanes ab_even = _mm256_unpacklo_pd(a, b);  // a0 b0 a2 b2
  const Lanes ab_odd = _mm256_unpackhi_pd(a, b);   // a1 b1 a3 b3
  const Lanes cd_even = _mm256_unpacklo_pd(c, d);
  const Lanes cd_odd = _mm256_unpackhi_pd(c, d);
  a = _mm256_permute2f128_pd(ab_even, cd_even, 0x20);
  b = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x20);
  c = _mm256_permute2f128_pd(ab_even, cd_even, 0x31);
  d = _mm256_permute2f128_pd(ab_odd, cd_odd, 0x31);
}

// The pose's frame, each entry in every lane.
struct PoseLanes {
  Lanes R[3][3];  // R[i][j] = R_cw(i, j)
  Lanes t[3];
  Lanes u[3];
};

// Four slots' observations, one a lane: the plane's n_w, d_w and 1 / d_w, the measurement m.
struct ObservationLanes {
  Lanes n[3];
  Lanes d;
  Lanes inverse_d;
  Lanes m[3];
};

PLANARKIT_LANES_BODY ObservationLanes LoadObservations(const PlainPoseView& view, int slot, const int (&planes)[4]) {
  ObservationLanes o;
  // n_w and d_w of lane l as the halves (n_x, n_y) and (n_z, d_w); lanes 0, 2 and 1, 3 paired, then split.
  __m128d xy[4];
  __m128d zd[4];
  for (int l = 0; l < 4; ++l) {
    const double* normal = view.plane_normal[planes[l]].data();
    xy[l] = _mm_loadu_pd(normal);
    zd[l] = _mm_loadh_pd(_mm_load_sd(normal + 2), view.plane_distance + planes[l]);
  }
  const Lanes xy_even = _mm256_insertf128_pd(_mm256_castpd128_pd256(xy[0]), xy[2], 1);
  const Lanes xy_odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(xy[1]), xy[3], 1);
  const Lanes zd_even = _mm256_insertf128_pd(_mm256_castpd128_pd256(zd[0]), zd[2], 1);
  const Lanes zd_odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(zd[1]), zd[3], 1);
  o.n[0] = _mm256_unpacklo_pd(xy_even, xy_odd);
  o.n[1] = _mm256_unpackhi_pd(xy_even, xy_odd);
  o.n[2] = _mm256_unpacklo_pd(zd_even, zd_odd);
  o.d = _mm256_unpackhi_pd(zd_even, zd_odd);
  const double* inverse = view.plane_inverse_distance;
  o.inverse_d = _mm256_set_pd(inverse[planes[3]], inverse[planes[2]], inverse[planes[1]], inverse[planes[0]]);
  // The four measurements are twelve consecutive values x0 y0 z0 x1 | y1 z1 x2 y2 | z2 x3 y3 z3.
  static_assert(sizeof(Eigen::Vector3d) == 3 * sizeof(double), "measurements stored back to back");
  const double* m = view.structure->slot_measurement[static_cast<std::size_t>(slot)].data();
  const Lanes a = _mm256_loadu_pd(m);
  const Lanes b = _mm256_loadu_pd(m + 4);
  const Lanes c = _mm256_loadu_pd(m + 8);
  const Lanes x0y0x2y2 = _mm256_blend_pd(a, b, 0b1100);
  const Lanes z0x1z2x3 = _mm256_permute2f128_pd(a, c, 0x21);
  const Lanes y1z1y3z3 = _mm256_blend_pd(b, c, 0b1100);
  o.m[0] = _mm256_blend_pd(x0y0x2y2, z0x1z2x3, 0b1010);
  o.m[1] = _mm256_shuffle_pd(x0y0x2y2, y1z1y3z3, 0b0101);
  o.m[2] = _mm256_blend_pd(z0x1z2x3, y1z1y3z3, 0b1010);
  return o;
}

// The pose's sums as 20 accumulators, four to a vector, each lane of them one sum:
//   (sum_dc2, dc2_nn 00 10 20) (dc2_nn 11 21 22, nn 00) (nn 10 20 11 21) (nn 22, g_rotation) (g_translation, 0),
// the symmetric matrices by their lower triangle (the scalar code adds the same products to (r, c) and
// (c, r), so the two are equal). The gradients are held as they are and receive the negated terms.
struct SumLanes {
  Lanes acc[5];
};

PLANARKIT_LANES_BODY SumLanes LoadSums(const PlainObservationSums& sums) {
  const Eigen::Matrix3d& A = sums.sum_dc2_nn;
  const Eigen::Matrix3d& N = sums.sum_nn;
  const Eigen::Vector3d& gr = sums.g_rotation;
  const Eigen::Vector3d& gt = sums.g_translation;
  SumLanes s;
  s.acc[0] = _mm256_setr_pd(sums.sum_dc2, A(0, 0), A(1, 0), A(2, 0));
  s.acc[1] = _mm256_setr_pd(A(1, 1), A(2, 1), A(2, 2), N(0, 0));
  s.acc[2] = _mm256_setr_pd(N(1, 0), N(2, 0), N(1, 1), N(2, 1));
  s.acc[3] = _mm256_setr_pd(N(2, 2), gr(0), gr(1), gr(2));
  s.acc[4] = _mm256_setr_pd(gt(0), gt(1), gt(2), 0.0);
  return s;
}

PLANARKIT_LANES_BODY void StoreSums(const SumLanes& s, PlainObservationSums& sums) {
  alignas(32) double v[20];
  for (int q = 0; q < 5; ++q) {
    _mm256_store_pd(v + 4 * q, s.acc[q]);
  }
  sums.sum_dc2 = v[0];
  sums.sum_dc2_nn << v[1], v[2], v[3], v[2], v[4], v[5], v[3], v[5], v[6];
  sums.sum_nn << v[7], v[8], v[9], v[8], v[10], v[11], v[9], v[11], v[12];
  sums.g_rotation << v[13], v[14], v[15];
  sums.g_translation << v[16], v[17], v[18];
}

// acc += the terms of lane 0, then of lane 1, 2 and 3: terms[q] holds one quantity in its four lanes, for
// the four quantities of acc's lanes.
PLANARKIT_LANES_BODY void AddLaneByLane(Lanes (&terms)[4], Lanes& acc) {
  Transpose4(terms[0], terms[1], terms[2], terms[3]);
  acc = Add(Add(Add(Add(acc, terms[0]), terms[1]), terms[2]), terms[3]);
}

// PᵀP and Pᵀr (closest_point_model.cc): d_c², d_c²·n_c·n_cᵀ, n_c·n_cᵀ, −d_c·(n_c × r), −(n_c·r)·n_c.
PLANARKIT_LANES_BODY void AddPoseShares(const Lanes (&n_c)[3], Lanes d_c, const Lanes (&r)[3], Lanes n_dot_r,
                                        SumLanes& sums) {
  const Lanes d_c2 = Mul(d_c, d_c);
  const Lanes nn00 = Mul(n_c[0], n_c[0]);
  const Lanes nn10 = Mul(n_c[1], n_c[0]);
  const Lanes nn20 = Mul(n_c[2], n_c[0]);
  const Lanes nn11 = Mul(n_c[1], n_c[1]);
  const Lanes nn21 = Mul(n_c[2], n_c[1]);
  const Lanes nn22 = Mul(n_c[2], n_c[2]);
  // n_c × r as Eigen's cross product forms it.
  const Lanes cross0 = Sub(Mul(n_c[1], r[2]), Mul(n_c[2], r[1]));
  const Lanes cross1 = Sub(Mul(n_c[2], r[0]), Mul(n_c[0], r[2]));
  const Lanes cross2 = Sub(Mul(n_c[0], r[1]), Mul(n_c[1], r[0]));
  Lanes terms0[4] = {d_c2, Mul(d_c2, nn00), Mul(d_c2, nn10), Mul(d_c2, nn20)};
  AddLaneByLane(terms0, sums.acc[0]);
  Lanes terms1[4] = {Mul(d_c2, nn11), Mul(d_c2, nn21), Mul(d_c2, nn22), nn00};
  AddLaneByLane(terms1, sums.acc[1]);
  Lanes terms2[4] = {nn10, nn20, nn11, nn21};
  AddLaneByLane(terms2, sums.acc[2]);
  Lanes terms3[4] = {nn22, Negate(Mul(d_c, cross0)), Negate(Mul(d_c, cross1)), Negate(Mul(d_c, cross2))};
  AddLaneByLane(terms3, sums.acc[3]);
  Lanes terms4[4] = {Negate(Mul(n_dot_r, n_c[0])), Negate(Mul(n_dot_r, n_c[1])), Negate(Mul(n_dot_r, n_c[2])),
                     _mm256_setzero_pd()};
  AddLaneByLane(terms4, sums.acc[4]);
}

// The plane block's term (row, col) = α·(n_row·a_col + a_row·n_col) + a_row·a_col, equal to its (col, row).
PLANARKIT_LANES_BODY Lanes PlaneBlockTerm(Lanes alpha, const Lanes (&n)[3], const Lanes (&a)[3], int row, int col) {
  return Add(Mul(alpha, Add(Mul(n[row], a[col]), Mul(a[row], n[col]))), Mul(a[row], a[col]));
}

// QᵀQ and −Qᵀr into the free planes' blocks, lane by lane, and each free pair's coupling (c, b)
// (closest_point_model.cc: α = d_c / d, a = (u − 2s·n) / d, V += α·(n·aᵀ + a·nᵀ) + a·aᵀ, then α² on
// its diagonal, g_l −= α·Rᵀr + (n_c·r)·a, c = α·d_c, b = α·n + a).
PLANARKIT_LANES_BODY void AddPlaneShares(const PlainPoseView& view, const PoseLanes& pose, const ObservationLanes& o,
                                         Lanes s_c, Lanes d_c, const Lanes (&r)[3], Lanes n_dot_r,
                                         const int (&free_plane)[4], int slot, const PoseLinearization& out) {
  const Lanes alpha = Mul(d_c, o.inverse_d);
  const Lanes two_s = Mul(_mm256_set1_pd(2.0), s_c);
  Lanes a[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = Mul(Sub(pose.u[i], Mul(two_s, o.n[i])), o.inverse_d);
  }
  const Lanes t00 = PlaneBlockTerm(alpha, o.n, a, 0, 0);
  const Lanes t10 = PlaneBlockTerm(alpha, o.n, a, 1, 0);
  const Lanes t20 = PlaneBlockTerm(alpha, o.n, a, 2, 0);
  const Lanes t11 = PlaneBlockTerm(alpha, o.n, a, 1, 1);
  const Lanes t21 = PlaneBlockTerm(alpha, o.n, a, 2, 1);
  const Lanes t22 = PlaneBlockTerm(alpha, o.n, a, 2, 2);
  // −(α·(Rᵀr)_i + (n_c·r)·a_i), α taken into R first as Eigen takes a scalar into a product's factor.
  Lanes g[3];
  for (int i = 0; i < 3; ++i) {
    const Lanes alpha_Rt_r =
        Dot3(Mul(alpha, pose.R[0][i]), Mul(alpha, pose.R[1][i]), Mul(alpha, pose.R[2][i]), r[0], r[1], r[2]);
    g[i] = Negate(Add(alpha_Rt_r, Mul(n_dot_r, a[i])));
  }
  // Per lane: V's values 0–3 and 4–7 (column-major), then (g_l 0 1 2, V 8). V's diagonal takes α² after
  // the block's term, as the scalar code adds it: values 0 and 4 by a blend of their lane, 8 on its own.
  Lanes first[4] = {t00, t10, t20, t10};
  Lanes second[4] = {t11, t21, t20, t21};
  Lanes third[4] = {g[0], g[1], g[2], t22};
  Transpose4(first[0], first[1], first[2], first[3]);
  Transpose4(second[0], second[1], second[2], second[3]);
  Transpose4(third[0], third[1], third[2], third[3]);
  alignas(32) double alpha2[4];
  _mm256_store_pd(alpha2, Mul(alpha, alpha));
  for (int l = 0; l < 4; ++l) {
    if (free_plane[l] < 0) {
      continue;
    }
    double* V = out.V[free_plane[l]].data();
    double* g_l = out.g_l[free_plane[l]].data();
    const Lanes diagonal = _mm256_broadcast_sd(alpha2 + l);
    const Lanes values0 = Add(_mm256_loadu_pd(V), first[l]);
    _mm256_storeu_pd(V, _mm256_blend_pd(values0, Add(values0, diagonal), 0b0001));
    const Lanes values4 = Add(_mm256_loadu_pd(V + 4), second[l]);
    _mm256_storeu_pd(V + 4, _mm256_blend_pd(values4, Add(values4, diagonal), 0b0001));
    _mm_storeu_pd(g_l, _mm_add_pd(_mm_loadu_pd(g_l), _mm256_castpd256_pd128(third[l])));
    const __m128d g2_v8 = _mm256_extractf128_pd(third[l], 1);
    g_l[2] += _mm_cvtsd_f64(g2_v8);
    V[8] = (V[8] + _mm_cvtsd_f64(_mm_unpackhi_pd(g2_v8, g2_v8))) + alpha2[l];
  }
  if (!view.free_pose) {
    return;
  }
  Lanes coupling[4] = {Mul(alpha, d_c), Add(Mul(alpha, o.n[0]), a[0]), Add(Mul(alpha, o.n[1]), a[1]),
                       Add(Mul(alpha, o.n[2]), a[2])};
  Transpose4(coupling[0], coupling[1], coupling[2], coupling[3]);
  for (int l = 0; l < 4; ++l) {
    if (free_plane[l] >= 0) {
      _mm256_storeu_pd(view.slot_coupling[slot + l].data(), coupling[l]);
    }
  }
}

// Four slots' residuals r = m − d_c·n_c, n_c = R_cw·n_w, d_c = d_w + s_c, s_c = n_c·t_cw; each one's ½|r|²
// added to `cost` in slot order.
struct ResidualLanes {
  ObservationLanes o;
  Lanes n_c[3];
  Lanes s_c;
  Lanes d_c;
  Lanes r[3];
};

PLANARKIT_LANES_BODY ResidualLanes FormResiduals(const PlainPoseView& view, const PoseLanes& pose, int slot,
                                                 const int (&planes)[4], double& cost) {
  ResidualLanes e;
  e.o = LoadObservations(view, slot, planes);
  for (int i = 0; i < 2; ++i) {
    e.n_c[i] = Dot3(pose.R[i][0], pose.R[i][1], pose.R[i][2], e.o.n[0], e.o.n[1], e.o.n[2]);
  }
  e.n_c[2] = HalvedDot3(pose.R[2][0], pose.R[2][1], pose.R[2][2], e.o.n[0], e.o.n[1], e.o.n[2]);
  e.s_c = Dot3(e.n_c[0], e.n_c[1], e.n_c[2], pose.t[0], pose.t[1], pose.t[2]);
  e.d_c = Add(e.o.d, e.s_c);
  for (int i = 0; i < 3; ++i) {
    e.r[i] = Sub(e.o.m[i], Mul(e.d_c, e.n_c[i]));
  }
  alignas(32) double half_squared[4];
  _mm256_store_pd(half_squared, Mul(_mm256_set1_pd(0.5), Dot3(e.r[0], e.r[1], e.r[2], e.r[0], e.r[1], e.r[2])));
  for (const double share : half_squared) {
    cost += share;
  }
  return e;
}

PLANARKIT_LANES_BODY void SlotPlanes(const ProblemStructure& s, int slot, int (&planes)[4]) {
  for (int l = 0; l < 4; ++l) {
    planes[l] = s.slot_plane[static_cast<std::size_t>(slot + l)];
  }
}

// One group of four plain slots from `slot`.
PLANARKIT_LANES_BODY void LinearizeGroup(const PlainPoseView& view, const PoseLanes& pose, int slot, SumLanes& sums,
                                         const PoseLinearization& out, double& cost) {
  const ProblemStructure& s = *view.structure;
  int planes[4];
  SlotPlanes(s, slot, planes);
  int free_plane[4];
  bool any_free_plane = false;
  for (int l = 0; l < 4; ++l) {
    free_plane[l] = s.free_plane_of[static_cast<std::size_t>(planes[l])];
    any_free_plane = any_free_plane || free_plane[l] >= 0;
  }
  const ResidualLanes e = FormResiduals(view, pose, slot, planes, cost);
  if (!view.free_pose && !any_free_plane) {
    return;
  }
  const Lanes n_dot_r = Dot3(e.n_c[0], e.n_c[1], e.n_c[2], e.r[0], e.r[1], e.r[2]);
  if (view.free_pose) {
    AddPoseShares(e.n_c, e.d_c, e.r, n_dot_r, sums);
  }
  if (any_free_plane) {
    AddPlaneShares(view, pose, e.o, e.s_c, e.d_c, e.r, n_dot_r, free_plane, slot, out);
  }
}

// All four slots from `slot` are plain (no whitening index).
PLANARKIT_LANES_BODY bool FourPlain(const int* whitening) {
  const __m128i indices = _mm_loadu_si128(reinterpret_cast<const __m128i*>(whitening));
  return _mm_movemask_ps(_mm_castsi128_ps(indices)) == 0xF;  // every index −1, its sign bit set
}

PLANARKIT_LANES_BODY PoseLanes BroadcastPose(const PlainPoseView& view) {
  PoseLanes pose;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      pose.R[i][j] = _mm256_set1_pd((*view.R_cw)(i, j));
    }
    pose.t[i] = _mm256_set1_pd((*view.t_cw)(i));
    pose.u[i] = view.u != nullptr ? _mm256_set1_pd((*view.u)(i)) : _mm256_setzero_pd();
  }
  return pose;
}

// The next four slots from `slot` lie before end_slot and are plain.
PLANARKIT_LANES_BODY bool FourPlainBefore(const PlainPoseView& view, int slot, int end_slot) {
  return slot + 4 <= end_slot && FourPlain(view.structure->slot_whitening.data() + slot);
}

PLANARKIT_LANES_BODY int LinearizePlainGroupsBody(const PlainPoseView& view, int slot, int end_slot,
                                                  PlainObservationSums& sums, const PoseLinearization& out,
                                                  double& cost) {
  if (!FourPlainBefore(view, slot, end_slot)) {
    return slot;
  }
  const PoseLanes pose = BroadcastPose(view);
  SumLanes sum_lanes = LoadSums(sums);
  do {
    LinearizeGroup(view, pose, slot, sum_lanes, out, cost);
    slot += 4;
  } while (FourPlainBefore(view, slot, end_slot));
  if (view.free_pose) {
    StoreSums(sum_lanes, sums);
  }
  return slot;
}

PLANARKIT_LANES_BODY int AddPlainGroupCostsBody(const PlainPoseView& view, int slot, int end_slot, double& cost) {
  if (!FourPlainBefore(view, slot, end_slot)) {
    return slot;
  }
  const PoseLanes pose = BroadcastPose(view);
  do {
    int planes[4];
    SlotPlanes(*view.structure, slot, planes);
    FormResiduals(view, pose, slot, planes, cost);
    slot += 4;
  } while (FourPlainBefore(view, slot, end_slot));
  return slot;
}

// The entry points of each instruction set.
#define PLANARKIT_LANES_ENTRIES(target_isa, suffix)                                                                  \
  __attribute__((target(target_isa))) int LinearizePlainGroups##suffix(const PlainPoseView& view, int slot,         \
                                                                       int end_slot, PlainObservationSums& sums,    \
                                                                       const PoseLinearization& out, double& cost) { \
    return LinearizePlainGroupsBody(view, slot, end_slot, sums, out, cost);                                         \
  }                                                                                                                  \
  __attribute__((target(target_isa))) int AddPlainGroupCosts##suffix(const PlainPoseView& view, int slot,           \
                                                                     int end_slot, double& cost) {                  \
    return AddPlainGroupCostsBody(view, slot, end_slot, cost);                                                       \
  }

PLANARKIT_LANES_ENTRIES("avx2", Avx2)
PLANARKIT_LANES_ENTRIES("avx512f,avx512vl,avx2", Avx512)

#undef PLANARKIT_LANES_ENTRIES
#undef PLANARKIT_LANES_BODY

#endif  // PLANARKIT_HAVE_AVX2_KERNEL

}  // namespace

int LinearizePlainGroups(SimdPath path, const PlainPoseView& view, int slot, int end_slot, PlainObservationSums& sums,
                         const PoseLinearization& out, double& cost) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (path == SimdPath::kAvx512) {
    return LinearizePlainGroupsAvx512(view, slot, end_slot, sums, out, cost);
  }
  if (path == SimdPath::kAvx2) {
    return LinearizePlainGroupsAvx2(view, slot, end_slot, sums, out, cost);
  }
#endif
  (void)path, (void)view, (void)end_slot, (void)sums, (void)out, (void)cost;
  return slot;
}

int AddPlainGroupCosts(SimdPath path, const PlainPoseView& view, int slot, int end_slot, double& cost) {
#if defined(PLANARKIT_HAVE_AVX2_KERNEL)
  if (path == SimdPath::kAvx512) {
    return AddPlainGroupCostsAvx512(view, slot, end_slot, cost);
  }
  if (path == SimdPath::kAvx2) {
    return AddPlainGroupCostsAvx2(view, slot, end_slot, cost);
  }
#endif
  (void)path, (void)view, (void)end_slot, (void)cost;
  return slot;
}

}  // namespace internal
}  // namespace planarkit
