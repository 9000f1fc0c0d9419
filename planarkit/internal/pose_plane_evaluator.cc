/*
 * Keeps the current iterate and a candidate beside it, and computes costs, normal blocks, steps
 * and norms from them. After Reset, Linearize fills the blocks at the iterate; GradientMaxNorm
 * reads their gradients, FormCandidate applies a step, CandidateCost evaluates the result and
 * AcceptCandidate makes it the iterate. Work over poses is split into chunks that write separate
 * partial results, which are then combined in chunk order, so the order in which threads finish
 * does not affect the sums.
 */
#include "planarkit/internal/pose_plane_evaluator.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace planarkit {
namespace internal {

// Structure, model and pool are kept as pointers and must outlive later calls. The problem is
// copied into the pose and plane buffers and not kept; CopyIterateTo writes results back.
void PosePlaneEvaluator::Reset(const PosePlaneProblem& problem, const ProblemStructure& structure,
                               PosePlaneModel& model, ChunkPool* pool) {
  structure_ = &structure;
  model_ = &model;
  pool_ = pool;
  form_ = problem.plane_form;
  poses_.resize(problem.poses.size());
  for (std::size_t i = 0; i < problem.poses.size(); ++i) {
    const SE3Pose& T_cw = problem.poses[i].T_cw;
    poses_[i] = SE3Pose(T_cw.rotation(), T_cw.translation());
  }
  planes_.resize(problem.planes.size());
  for (std::size_t k = 0; k < problem.planes.size(); ++k) {
    planes_[k] = PlaneBlockOf(form_, problem.planes[k]);
  }
  // Full copies, so fixed poses and planes are already right in the candidate; FormCandidate
  // writes just the free ones.
  candidate_poses_ = poses_;
  candidate_planes_ = planes_;

  const auto free_poses = static_cast<std::size_t>(structure.num_free_poses);
  const auto free_planes = static_cast<std::size_t>(structure.num_free_planes);
  const auto num_chunks = static_cast<std::size_t>(structure.num_chunks);
  blocks_.U.resize(free_poses);
  blocks_.g_p.resize(free_poses);
  blocks_.V.resize(free_planes);
  blocks_.g_l.resize(free_planes);
  V_partial_.resize(num_chunks);
  g_l_partial_.resize(num_chunks);
  // Chunk 0 accumulates straight into blocks_, so its partial buffers stay empty and a
  // single-chunk run needs no merging.
  for (std::size_t c = 1; c < num_chunks; ++c) {
    V_partial_[c].resize(free_planes);
    g_l_partial_[c].resize(free_planes);
  }
  cost_partial_.assign(num_chunks, 0.0);
  chunk_scalar_.assign(num_chunks, 0.0);
}

void PosePlaneEvaluator::EvaluateChunk(int chunk, const AlignedVector<SE3Pose>& at_poses,
                                       const AlignedVector<Eigen::Vector4d>& at_planes, bool linearize) {
  const ProblemStructure& s = *structure_;
  const auto cu = static_cast<std::size_t>(chunk);
  PoseLinearization out;
  out.V = chunk == 0 ? blocks_.V.data() : V_partial_[cu].data();
  out.g_l = chunk == 0 ? blocks_.g_l.data() : g_l_partial_[cu].data();
  // Models add into the plane blocks, so each chunk clears its own target before its first pose.
  // PointPairModel and PointRangeModel assign U and g whole, which is why those are not cleared
  // here.
  if (linearize) {
    for (int l = 0; l < s.num_free_planes; ++l) {
      out.V[l].setZero();
      out.g_l[l].setZero();
    }
  }
  double cost = 0.0;
  // The bounds run over all poses, fixed ones included, because their observations still count in
  // the cost and in the free planes' blocks.
  for (int i = s.linearize_bounds[cu]; i < s.linearize_bounds[cu + 1]; ++i) {
    const PoseLinearization* pose_out = nullptr;
    if (linearize) {
      const int free_pose = s.free_pose_of[static_cast<std::size_t>(i)];
      out.U = free_pose >= 0 ? &blocks_.U[static_cast<std::size_t>(free_pose)] : nullptr;
      out.g = free_pose >= 0 ? &blocks_.g_p[static_cast<std::size_t>(free_pose)] : nullptr;
      pose_out = &out;
    }
    model_->EvaluatePose(i, at_poses[static_cast<std::size_t>(i)], at_planes, pose_out, cost);
  }
  cost_partial_[cu] = cost;
}

double PosePlaneEvaluator::Evaluate(const AlignedVector<SE3Pose>& at_poses,
                                    const AlignedVector<Eigen::Vector4d>& at_planes, bool linearize) {
  const ProblemStructure& s = *structure_;
  // Must finish before the chunks start: EvaluatePose reads the prepared plane data from several
  // threads.
  model_->PreparePlanes(at_planes);
  RunChunks(pool_, s.num_chunks, [&](int chunk, int) { EvaluateChunk(chunk, at_poses, at_planes, linearize); });
  if (linearize) {
    model_->FinishLinearization();
  }
  // Floating-point addition depends on order, so the partial costs are added by chunk index rather
  // than as chunks finish.
  double total = 0.0;
  for (int c = 0; c < s.num_chunks; ++c) {
    total += cost_partial_[static_cast<std::size_t>(c)];
  }
  if (linearize) {
    // Starts at 1 because chunk 0 already wrote into blocks_; including it would read its empty
    // buffers.
    for (int c = 1; c < s.num_chunks; ++c) {
      const auto cu = static_cast<std::size_t>(c);
      for (int l = 0; l < s.num_free_planes; ++l) {
        blocks_.V[static_cast<std::size_t>(l)] += V_partial_[cu][static_cast<std::size_t>(l)];
        blocks_.g_l[static_cast<std::size_t>(l)] += g_l_partial_[cu][static_cast<std::size_t>(l)];
      }
    }
  }
  return total;
}

// Fills blocks_ for the current iterate. After AcceptCandidate the blocks still belong to the
// previous iterate until this runs again.
double PosePlaneEvaluator::Linearize() {
  blocks_.cost = Evaluate(poses_, planes_, true);
  return blocks_.cost;
}

// Without linearizing, blocks_ is left untouched, so after a rejected candidate another step can
// be formed from the same normal blocks.
double PosePlaneEvaluator::CandidateCost() { return Evaluate(candidate_poses_, candidate_planes_, false); }

// The candidate buffers then hold the old iterate; FormCandidate overwrites every free entry and the
// fixed ones are the same in both.
void PosePlaneEvaluator::AcceptCandidate() {
  std::swap(poses_, candidate_poses_);
  std::swap(planes_, candidate_planes_);
}

// Returns the length of the change over all free blocks. It reads the iterate and writes the
// candidate, so a second call with a shorter step starts from the same point instead of adding to
// the first.
double PosePlaneEvaluator::FormCandidate(const PosePlaneStep& step) {
  const ProblemStructure& s = *structure_;
  RunChunks(pool_, s.num_chunks, [this, &s, &step](int chunk, int) {
    const auto [first, end] = s.FreePoseRange(chunk);
    double sq = 0.0;
    for (int p = first; p < end; ++p) {
      const auto pose = static_cast<std::size_t>(s.pose_of_free[static_cast<std::size_t>(p)]);
      const SE3Pose& from = poses_[pose];
      SE3Pose& to = candidate_poses_[pose];
      to = from.LeftPlus(step.poses[static_cast<std::size_t>(p)]);
      // Measured in quaternion coefficients and translation, not in the six tangent entries: an
      // unchanged rotation with a translation change of (3, 0, 4) adds 25, a length of 5 if
      // nothing else moves.
      sq += (to.rotation().coeffs() - from.rotation().coeffs()).squaredNorm() +
            (to.translation() - from.translation()).squaredNorm();
    }
    chunk_scalar_[static_cast<std::size_t>(chunk)] = sq;
  });
  double sq = 0.0;
  for (int c = 0; c < s.num_chunks; ++c) {
    sq += chunk_scalar_[static_cast<std::size_t>(c)];
  }
  sq += FormPlaneCandidates(step.planes);
  return std::sqrt(sq);
}

// The closest-point form's step is the change of its block, taken as it is; another form's change is
// measured in its block, as Ceres measures |x_tried − x|.
double PosePlaneEvaluator::FormPlaneCandidates(const Eigen::VectorXd& plane_steps) {
  const ProblemStructure& s = *structure_;
  double sq = 0.0;
  for (int l = 0; l < s.num_free_planes; ++l) {
    const auto plane = static_cast<std::size_t>(s.plane_of_free[static_cast<std::size_t>(l)]);
    // Free plane l owns entries 3l to 3l + 2, so plane 2 reads 6, 7 and 8; the index counts free
    // planes, not the problem's planes.
    const Eigen::Vector3d delta = plane_steps.segment<3>(3 * l);
    if (form_ == PlaneForm::kClosestPoint) {
      // Writes three entries and leaves the fourth at the zero it received in Reset.
      candidate_planes_[plane].head<3>() = planes_[plane].head<3>() + delta;
      sq += delta.squaredNorm();
    } else {
      candidate_planes_[plane] = PlanePlus(form_, planes_[plane], delta);
      sq += (candidate_planes_[plane] - planes_[plane]).squaredNorm();
    }
  }
  return sq;
}

// Ceres' gradient norm: the largest entry of x − Plus(x, −g).
double PosePlaneEvaluator::GradientMaxNorm() {
  const ProblemStructure& s = *structure_;
  // Uses the gradients of the last Linearize, which must have been taken at the current iterate.
  // Chunks share chunk_scalar_ with FormCandidate, so the two must not run at the same time.
  RunChunks(pool_, s.num_chunks, [this, &s](int chunk, int) {
    const auto [first, end] = s.FreePoseRange(chunk);
    double max_norm = 0.0;
    for (int p = first; p < end; ++p) {
      const SE3Pose& pose = poses_[static_cast<std::size_t>(s.pose_of_free[static_cast<std::size_t>(p)])];
      const SE3Pose moved = pose.LeftPlus(-blocks_.g_p[static_cast<std::size_t>(p)]);
      max_norm = std::max(max_norm, (pose.rotation().coeffs() - moved.rotation().coeffs()).lpNorm<Eigen::Infinity>());
      max_norm = std::max(max_norm, (pose.translation() - moved.translation()).lpNorm<Eigen::Infinity>());
    }
    chunk_scalar_[static_cast<std::size_t>(chunk)] = max_norm;
  });
  double max_norm = 0.0;
  for (int c = 0; c < s.num_chunks; ++c) {
    max_norm = std::max(max_norm, chunk_scalar_[static_cast<std::size_t>(c)]);
  }
  return std::max(max_norm, PlaneGradientMaxNorm());
}

// x − Plus(x, −g) is g itself for the additive closest-point form.
double PosePlaneEvaluator::PlaneGradientMaxNorm() const {
  const ProblemStructure& s = *structure_;
  double max_norm = 0.0;
  for (int l = 0; l < s.num_free_planes; ++l) {
    const Eigen::Vector3d& g = blocks_.g_l[static_cast<std::size_t>(l)];
    // For g = (0.1, −0.3, 0.2) this gives 0.3, with no need to form the moved plane.
    if (form_ == PlaneForm::kClosestPoint) {
      max_norm = std::max(max_norm, g.lpNorm<Eigen::Infinity>());
      continue;
    }
    const Eigen::Vector4d& x = planes_[static_cast<std::size_t>(s.plane_of_free[static_cast<std::size_t>(l)])];
    max_norm = std::max(max_norm, (x - PlanePlus(form_, x, -g)).lpNorm<Eigen::Infinity>());
  }
  return max_norm;
}

// Covers the free blocks in the same coordinates as FormCandidate's step length, so the two can be
// compared. A pose with a unit quaternion and translation (2, 0, 0) adds 1 + 4 = 5 to the squared
// sum.
double PosePlaneEvaluator::StateNorm() const {
  double sq = 0.0;
  for (const int pose : structure_->pose_of_free) {
    const SE3Pose& state = poses_[static_cast<std::size_t>(pose)];
    sq += state.rotation().coeffs().squaredNorm() + state.translation().squaredNorm();
  }
  for (const int plane : structure_->plane_of_free) {
    const Eigen::Vector4d& block = planes_[static_cast<std::size_t>(plane)];
    sq += form_ == PlaneForm::kClosestPoint ? Eigen::Vector3d(block.head<3>()).squaredNorm() : block.squaredNorm();
  }
  return std::sqrt(sq);
}

// Fixed poses and planes are not written, so they keep the caller's exact values. The problem must
// have the pose and plane order given to Reset, since the indices come from its structure.
void PosePlaneEvaluator::CopyIterateTo(PosePlaneProblem& problem) const {
  for (const int pose : structure_->pose_of_free) {
    problem.poses[static_cast<std::size_t>(pose)].T_cw = poses_[static_cast<std::size_t>(pose)];
  }
  for (const int plane : structure_->plane_of_free) {
    StorePlaneBlock(form_, planes_[static_cast<std::size_t>(plane)], problem.planes[static_cast<std::size_t>(plane)]);
  }
}

}  // namespace internal
}  // namespace planarkit
