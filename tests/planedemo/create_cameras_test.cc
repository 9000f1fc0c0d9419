// The synthetic camera ring: what it appends and what it prints.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "planedemo.h"

namespace planedemo {
namespace {

constexpr double kPi = 3.14159265358979323846;

const char kCamera0Text[] =
    "our first camera pose is :\n"
    " 1  0  0 -5\n"
    " 0  1  0 -5\n"
    " 0  0  1 -5\n"
    " 0  0  0  1\n";
// 15° about Z: the widest coefficient, -0.258819, sets the width 9.
const char kCamera1Text[] =
    "our second camera pose is :\n"
    " 0.965926 -0.258819         0        -5\n"
    " 0.258819  0.965926         0        -4\n"
    "        0         0         1        -3\n"
    "        0         0         0         1\n";
// 30° about Z: cos 30° = 0.866025 is the widest, width 8; sin 30° prints as 0.5.
const char kCamera2Text[] =
    "our second camera pose is :\n"
    "0.866025     -0.5        0       -5\n"
    "     0.5 0.866025        0       -4\n"
    "       0        0        1       -3\n"
    "       0        0        0        1\n";

// Runs CreateCameras and keeps what it printed.
std::string RunCapturingStdout(FrameList& frames, PoseList& poses, int nCams) {
  testing::internal::CaptureStdout();
  CreateCameras(frames, poses, nCams);
  return testing::internal::GetCapturedStdout();
}

// The pose of camera i ≥ 1 by hand: i·15° about Z, translation (−5, −4, −3).
Eigen::Matrix4d RingPose(int i) {
  const double theta = i * kPi / 12;
  Eigen::Matrix4d T;
  T << std::cos(theta), -std::sin(theta), 0, -5,
       std::sin(theta), std::cos(theta), 0, -4,
       0, 0, 1, -3,
       0, 0, 0, 1;
  return T;
}

Eigen::Matrix4d Camera0Pose() {
  Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
  T.topRightCorner<3, 1>() = Eigen::Vector3d(-5, -5, -5);
  return T;
}

// Every ground-truth pose holds the same transform as its frame, and every frame's table is empty.
void ExpectPosesMatchFrames(const FrameList& frames, const PoseList& poses) {
  ASSERT_EQ(frames.size(), poses.size());
  for (std::size_t k = 0; k < frames.size(); ++k) {
    EXPECT_EQ(poses[k].matrix(), frames[k].Tcw_) << "entry " << k;
    EXPECT_TRUE(frames[k].per_point_feature_.empty()) << "entry " << k;
  }
}

TEST(CreateCameras, NoCamerasForZeroOrNegativeCounts) {
  for (const int nCams : {0, -1, -24}) {
    FrameList frames;
    PoseList poses;
    EXPECT_EQ(RunCapturingStdout(frames, poses, nCams), "") << "nCams " << nCams;
    EXPECT_TRUE(frames.empty()) << "nCams " << nCams;
    EXPECT_TRUE(poses.empty()) << "nCams " << nCams;
  }
}

TEST(CreateCameras, PrintsFiveLinesPerCamera) {
  struct Case {
    int nCams;
    std::string text;
  };
  const Case cases[] = {
      {1, kCamera0Text},
      {2, std::string(kCamera0Text) + kCamera1Text},
      {3, std::string(kCamera0Text) + kCamera1Text + kCamera2Text},
  };
  for (const auto& c : cases) {
    FrameList frames;
    PoseList poses;
    EXPECT_EQ(RunCapturingStdout(frames, poses, c.nCams), c.text) << "nCams " << c.nCams;
    EXPECT_EQ(frames.size(), static_cast<std::size_t>(c.nCams));
    ExpectPosesMatchFrames(frames, poses);
  }
}

TEST(CreateCameras, PosesOfTheRing) {
  FrameList frames;
  PoseList poses;
  RunCapturingStdout(frames, poses, 26);
  ASSERT_EQ(frames.size(), 26u);
  ExpectPosesMatchFrames(frames, poses);

  EXPECT_EQ(frames[0].Tcw_, Camera0Pose());
  EXPECT_EQ(poses[0].linear(), Eigen::Matrix3d::Identity());
  EXPECT_EQ(poses[0].translation(), Eigen::Vector3d(-5, -5, -5));
  for (int i = 1; i < 26; ++i) {
    EXPECT_LT((frames[i].Tcw_ - RingPose(i)).norm(), 1e-15) << "camera " << i;
    // Centres −Rᵀt on the circle of radius √41 about Z, in the plane z = 3.
    const Eigen::Vector3d centre = -(poses[i].linear().transpose() * poses[i].translation());
    EXPECT_NEAR(centre.head<2>().norm(), std::sqrt(41.0), 1e-14) << "camera " << i;
    EXPECT_NEAR(centre.z(), 3.0, 1e-15) << "camera " << i;
  }
  // A full turn: camera 24 has the identity rotation up to rounding but keeps (−5, −4, −3), so it does not
  // repeat camera 0; camera 25 repeats camera 1.
  EXPECT_LT((poses[24].linear() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
  EXPECT_EQ(poses[24].translation(), Eigen::Vector3d(-5, -4, -3));
  EXPECT_LT((frames[25].Tcw_ - frames[1].Tcw_).norm(), 1e-15);
}

// New cameras go after the entries already in the lists; a second call appends the same run again.
TEST(CreateCameras, AppendsToTheGivenLists) {
  Eigen::Matrix4d earlier = Eigen::Matrix4d::Identity();
  earlier(0, 3) = 42.0;
  FrameList frames{sFrame(earlier)};
  frames.front().per_point_feature_[7] = Eigen::Vector2d(1.5, -2.5);
  PoseList poses{Eigen::Isometry3d(earlier)};

  const std::string first = RunCapturingStdout(frames, poses, 3);
  const std::string second = RunCapturingStdout(frames, poses, 3);
  EXPECT_EQ(first, std::string(kCamera0Text) + kCamera1Text + kCamera2Text);
  EXPECT_EQ(second, first);

  ASSERT_EQ(frames.size(), 7u);
  ASSERT_EQ(poses.size(), 7u);
  EXPECT_EQ(frames[0].Tcw_, earlier);
  ASSERT_EQ(frames[0].per_point_feature_.size(), 1u);
  EXPECT_EQ(frames[0].per_point_feature_.at(7), Eigen::Vector2d(1.5, -2.5));
  EXPECT_EQ(poses[0].matrix(), earlier);
  for (std::size_t k = 1; k < 7; ++k) {
    EXPECT_EQ(poses[k].matrix(), frames[k].Tcw_) << "entry " << k;
    EXPECT_TRUE(frames[k].per_point_feature_.empty()) << "entry " << k;
  }
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_EQ(frames[k + 3].Tcw_, frames[k].Tcw_) << "entry " << k;
    EXPECT_EQ(poses[k + 3].matrix(), poses[k].matrix()) << "entry " << k;
  }
  EXPECT_EQ(frames[1].Tcw_, Camera0Pose());
}

// A frame copies member-wise, observation table included.
TEST(SFrame, CopiesPoseAndTable) {
  const Eigen::Matrix4d T = RingPose(5);
  sFrame frame(T);
  EXPECT_EQ(frame.Tcw_, T);
  EXPECT_TRUE(frame.per_point_feature_.empty());
  frame.per_point_feature_[3] = Eigen::Vector2d(0.25, 4.0);
  frame.per_point_feature_[-1] = Eigen::Vector2d(-8.0, 1e-3);

  const sFrame copy = frame;
  frame.per_point_feature_.clear();
  EXPECT_EQ(copy.Tcw_, T);
  ASSERT_EQ(copy.per_point_feature_.size(), 2u);
  EXPECT_EQ(copy.per_point_feature_.at(3), Eigen::Vector2d(0.25, 4.0));
  EXPECT_EQ(copy.per_point_feature_.at(-1), Eigen::Vector2d(-8.0, 1e-3));
}

}  // namespace
}  // namespace planedemo
