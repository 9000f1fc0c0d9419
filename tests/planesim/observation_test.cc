// Plane observation: every frame records each plane as its camera sees it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planesim.h"

namespace {

using planesim::FrameList;
using planesim::PlaneList;
using planesim::sFrame;

sFrame Frame(const Eigen::Matrix3d& R_cw, const Eigen::Vector3d& t_cw) {
  Eigen::Matrix4d Tcw = Eigen::Matrix4d::Identity();
  Tcw.topLeftCorner<3, 3>() = R_cw;
  Tcw.topRightCorner<3, 1>() = t_cw;
  return sFrame(Tcw);
}

struct ObservationCase {
  const char* name;
  Eigen::Matrix3d R_cw;
  Eigen::Vector3d t_cw;
  Eigen::Vector3d expected;  // the plane v_w = (0, 0, 2) seen from this pose
};

std::ostream& operator<<(std::ostream& os, const ObservationCase& c) { return os << c.name; }

class KnownObservationTest : public ::testing::TestWithParam<ObservationCase> {};

TEST_P(KnownObservationTest, ObservesTheCameraFrameClosestPoint) {
  FrameList frames = {Frame(GetParam().R_cw, GetParam().t_cw)};
  planesim::FeatureDetection({Eigen::Vector3d(0, 0, 2)}, frames);
  ASSERT_EQ(frames[0].per_plane_feature_.size(), 1u);
  const Eigen::Vector3d& observed = frames[0].per_plane_feature_.at(0);
  EXPECT_TRUE(observed.isApprox(GetParam().expected, 1e-15)) << observed.transpose();
}

INSTANTIATE_TEST_SUITE_P(
    Poses, KnownObservationTest,
    ::testing::Values(
        ObservationCase{"identity", Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), {0, 0, 2}},
        // Camera centre at world (0, 0, −1): the plane is 3 away.
        ObservationCase{"moved_back", Eigen::Matrix3d::Identity(), {0, 0, 1}, {0, 0, 3}},
        // Turned half about x: the camera's z axis points down, the plane lies at z_c = −2.
        ObservationCase{"turned_half_about_x", Eigen::Matrix3d(Eigen::Vector3d(1, -1, -1).asDiagonal()),
                        Eigen::Vector3d::Zero(),
                        {0, 0, -2}}),
    [](const ::testing::TestParamInfo<ObservationCase>& info) { return std::string(info.param.name); });

TEST(FeatureDetection, MatchesTheRigidMotionFormula) {
  // For a rigid pose the observation is (R n)·(d + (R n)·t).
  const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  const Eigen::Vector3d t(0.3, -1.2, 2.0);
  const Eigen::Vector3d v_w(1.0, -2.0, 0.5);
  FrameList frames = {Frame(R, t)};
  planesim::FeatureDetection({v_w}, frames);

  const Eigen::Vector3d n_c = R * v_w.normalized();
  const Eigen::Vector3d expected = n_c * (v_w.norm() + n_c.dot(t));
  EXPECT_TRUE(frames[0].per_plane_feature_.at(0).isApprox(expected, 1e-12));

  // The observed point lies on the plane: mapped back to the world it satisfies n·x = d.
  const Eigen::Vector3d x_w = R.transpose() * (frames[0].per_plane_feature_.at(0) - t);
  EXPECT_NEAR(v_w.normalized().dot(x_w), v_w.norm(), 1e-12);
}

class FeatureDetectionMapTest : public ::testing::Test {
 protected:
  FeatureDetectionMapTest()
      : frames_({Frame(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()),
                 Frame(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 1))}),
        planes_({Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(3, 0, 0), Eigen::Vector3d(0, -1, 0)}) {}

  FrameList frames_;
  PlaneList planes_;
};

TEST_F(FeatureDetectionMapTest, KeysAreThePlaneIndices) {
  planesim::FeatureDetection(planes_, frames_);
  for (const sFrame& frame : frames_) {
    ASSERT_EQ(frame.per_plane_feature_.size(), 3u);
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(frame.per_plane_feature_.count(k), 1u) << "key " << k;
    }
  }
  EXPECT_TRUE(frames_[1].per_plane_feature_.at(1).isApprox(Eigen::Vector3d(3, 0, 0), 1e-15));
}

TEST_F(FeatureDetectionMapTest, ExistingEntriesKeepTheirValue) {
  const Eigen::Vector3d sentinel(7, 7, 7);
  frames_[0].per_plane_feature_.emplace(0, sentinel);
  planesim::FeatureDetection(planes_, frames_);
  EXPECT_EQ(frames_[0].per_plane_feature_.at(0), sentinel);
  EXPECT_EQ(frames_[0].per_plane_feature_.size(), 3u);

  // A second call, even with other planes, adds nothing where a key is present.
  const FrameList before = frames_;
  planesim::FeatureDetection({Eigen::Vector3d(5, 5, 5), Eigen::Vector3d(0, 0, 9)}, frames_);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    EXPECT_EQ(frames_[i].per_plane_feature_, before[i].per_plane_feature_) << "frame " << i;
  }
}

TEST_F(FeatureDetectionMapTest, NoPlaneOrNoFrameChangesNothing) {
  planesim::FeatureDetection({}, frames_);
  for (const sFrame& frame : frames_) {
    EXPECT_TRUE(frame.per_plane_feature_.empty());
  }
  FrameList none;
  planesim::FeatureDetection(planes_, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
