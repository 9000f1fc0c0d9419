// The iterate of a pose–plane solve and its evaluation: the estimates, the candidate point, the cost and
// the normal-equation blocks, formed by an observation model a chunk of poses at a time.
//
// Updates: a pose moves on the left by the exact SE(3) exponential (SE3Pose::LeftPlus), a plane by its
// form's Plus (plane_manifold.h). Norms of states and steps are taken as Ceres takes them, over the free
// parameters as it stores them: 7 numbers a pose (qx qy qz qw tx ty tz), 3 or 4 a plane.
#pragma once

#include <vector>

#include "planarkit/internal/block_types.h"
#include "planarkit/internal/chunk_pool.h"
#include "planarkit/internal/levenberg_marquardt.h"
#include "planarkit/internal/linear_system.h"
#include "planarkit/internal/plane_manifold.h"
#include "planarkit/internal/pose_plane_model.h"
#include "planarkit/internal/problem_structure.h"
#include "planarkit/schur_plane_solver.h"

namespace planarkit {
namespace internal {

class PosePlaneEvaluator final : public LevenbergMarquardtEvaluator {
 public:
  // Takes the problem's estimates (the quaternions normalised) as the current iterate. The other
  // arguments outlive every later call. A null pool runs on the calling thread.
  void Reset(const PosePlaneProblem& problem, const ProblemStructure& structure, PosePlaneModel& model,
             ChunkPool* pool);

  double Linearize() override;
  Linearization linearization() const override { return Linearization{&blocks_, model_}; }
  double GradientMaxNorm() override;
  double FormCandidate(const PosePlaneStep& step) override;
  double StateNorm() const override;
  double CandidateCost() override;
  void AcceptCandidate() override;

  // The blocks of the last Linearize.
  const NormalBlocks& blocks() const { return blocks_; }
  // Writes the current iterate's free poses and planes into the problem.
  void CopyIterateTo(PosePlaneProblem& problem) const;

 private:
  // The cost at the given estimates and, with `linearize`, the blocks.
  double Evaluate(const AlignedVector<SE3Pose>& at_poses, const AlignedVector<Eigen::Vector4d>& at_planes,
                  bool linearize);
  void EvaluateChunk(int chunk, const AlignedVector<SE3Pose>& at_poses, const AlignedVector<Eigen::Vector4d>& at_planes,
                     bool linearize);
  // The planes' shares of FormCandidate's squared step and of GradientMaxNorm.
  double FormPlaneCandidates(const Eigen::VectorXd& plane_steps);
  double PlaneGradientMaxNorm() const;

  const ProblemStructure* structure_ = nullptr;
  PosePlaneModel* model_ = nullptr;
  ChunkPool* pool_ = nullptr;
  PlaneForm form_ = PlaneForm::kClosestPoint;

  // Estimates: the current iterate and the candidate; the planes as their form's blocks.
  AlignedVector<SE3Pose> poses_;
  AlignedVector<Eigen::Vector4d> planes_;
  AlignedVector<SE3Pose> candidate_poses_;
  AlignedVector<Eigen::Vector4d> candidate_planes_;

  NormalBlocks blocks_;
  // Per-chunk partial plane blocks, summed in chunk order (chunks other than 0 only).
  std::vector<AlignedVector<Eigen::Matrix3d>> V_partial_;
  std::vector<AlignedVector<Eigen::Vector3d>> g_l_partial_;
  std::vector<double> cost_partial_;
  std::vector<double> chunk_scalar_;  // per chunk: a partial sum or maximum
};

}  // namespace internal
}  // namespace planarkit
