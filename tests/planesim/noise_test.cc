// Noise on the copies of planes and poses: what moves, what stays, and the order of the draws.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "planesim.h"
#include "planesim_test_support.h"

namespace {

using planesim::FrameList;
using planesim::PlaneList;
using planesim_test::FrameAt;

// The rotations of the noise pose, entry by entry.
Eigen::Matrix3d Rz(double a) {
  Eigen::Matrix3d R;
  // The comma initializer fills row by row. A positive angle turns x towards y: at a = π/2 the
  // vector (1, 0, 0) goes to (0, 1, 0).
  R << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
  return R;
}
Eigen::Matrix3d Ry(double a) {
  Eigen::Matrix3d R;
  // Here the minus sign sits in the bottom row, unlike in Rz and Rx: a positive angle turns z
  // towards x, so (0, 0, 1) goes to (sin a, 0, cos a).
  R << std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a);
  return R;
}
Eigen::Matrix3d Rx(double a) {
  Eigen::Matrix3d R;
  R << 1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a);
  return R;
}

// AddNoise works in place, so the tests copy the lists first and compare afterwards. GoogleTest
// builds a new fixture for each test, so noise from one never reaches the next.
class AddNoiseTest : public ::testing::Test {
 protected:
  AddNoiseTest() {
    // No component is zero, so the rotations after the first mix x, y and z. AngleAxis needs a
    // unit axis.
    const Eigen::Vector3d axis = Eigen::Vector3d(1, -2, 0.5).normalized();
    for (int i = 0; i < 4; ++i) {
      // Frame 0 has angle 0 and centre (0, 1, 0), stored as t = (0, −1, 0); frame 2 has angle 0.6
      // and centre (2, 1, −1).
      frames_.push_back(FrameAt(Eigen::AngleAxisd(0.3 * i, axis).toRotationMatrix(), Eigen::Vector3d(i, 1.0, -0.5 * i)));
      // A marker that differs from frame to frame, not a real observation; it shows whether the
      // noise touches the recorded features.
      frames_.back().per_plane_feature_.emplace(0, Eigen::Vector3d(i, i, i));
    }
    planes_ = {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(-1.5, 0.25, 3), Eigen::Vector3d(4, 4, 0)};
  }

  FrameList frames_;
  PlaneList planes_;
};

TEST_F(AddNoiseTest, ZeroDeviationsGiveEverythingBack) {
  const FrameList frames_before = frames_;
  const PlaneList planes_before = planes_;
  cv::RNG rng(7);
  planesim::AddNoise(frames_, planes_, 0.0, 0.0, rng);
  EXPECT_EQ(planes_, planes_before);
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    EXPECT_TRUE(frames_[i].Tcw_.isApprox(frames_before[i].Tcw_, 1e-15)) << "frame " << i;
  }
}

TEST_F(AddNoiseTest, FirstFrameNeverMovesAndTheOthersDo) {
  const FrameList frames_before = frames_;
  cv::RNG rng(11);
  planesim::AddNoise(frames_, planes_, 0.0, 0.3, rng);
  // Compared exactly, not with a tolerance: even a rounding change in the first pose would fail.
  EXPECT_EQ(frames_[0].Tcw_, frames_before[0].Tcw_);
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    EXPECT_FALSE(frames_[i].Tcw_.isApprox(frames_before[i].Tcw_, 1e-3)) << "frame " << i;
  }
}

TEST_F(AddNoiseTest, PlaneNoiseZeroKeepsThePlanes) {
  const PlaneList planes_before = planes_;
  cv::RNG rng(13);
  // The plane deviation comes before the camera deviation; swapped, the 0.3 would move the planes.
  planesim::AddNoise(frames_, planes_, 0.0, 0.3, rng);
  EXPECT_EQ(planes_, planes_before);
}

TEST_F(AddNoiseTest, DrawsInTheDocumentedOrder) {
  const double gs_noise = 0.1;
  const double cam_noise = 0.2;
  const FrameList frames_before = frames_;
  const PlaneList planes_before = planes_;
  cv::RNG rng(12345);
  planesim::AddNoise(frames_, planes_, gs_noise, cam_noise, rng);

  // The same generator, drawn by hand: planes x, y, z first, then per frame after the first the angles
  // about z, y, x and the translation x, y, z.
  cv::RNG reference(12345);
  for (std::size_t k = 0; k < planes_before.size(); ++k) {
    // One statement per draw, because C++ leaves the evaluation order of constructor arguments in
    // parentheses open.
    const double x = reference.gaussian(gs_noise);
    const double y = reference.gaussian(gs_noise);
    const double z = reference.gaussian(gs_noise);
    EXPECT_EQ(planes_[k], planes_before[k] + Eigen::Vector3d(x, y, z)) << "plane " << k;
  }
  for (std::size_t i = 1; i < frames_before.size(); ++i) {
    // The angles are drawn z first, but the translation x first; exchanging two draws changes the
    // pose although the final generator state stays the same.
    const double tz = reference.gaussian(cam_noise);
    const double ty = reference.gaussian(cam_noise);
    const double tx = reference.gaussian(cam_noise);
    const double x = reference.gaussian(cam_noise);
    const double y = reference.gaussian(cam_noise);
    const double z = reference.gaussian(cam_noise);
    const Eigen::Matrix3d R = Rz(tz) * Ry(ty) * Rx(tx);
    const Eigen::Vector3d t(x, y, z);

    const Eigen::Matrix4d& before = frames_before[i].Tcw_;
    const Eigen::Matrix4d& after = frames_[i].Tcw_;
    const Eigen::Matrix3d R_C = before.topLeftCorner<3, 3>();
    const Eigen::Vector3d t_C = before.topRightCorner<3, 1>();
    const Eigen::Matrix3d R_after = after.topLeftCorner<3, 3>();
    const Eigen::Vector3d t_after = after.topRightCorner<3, 1>();
    // The noise transform N = [R t; 0 1] stands on the right of the pose: Tcw·N has rotation R_C·R
    // and translation R_C·t + t_C.
    EXPECT_TRUE(R_after.isApprox(R_C * R, 1e-14)) << "frame " << i;
    EXPECT_TRUE(t_after.isApprox(R_C * t + t_C, 1e-14)) << "frame " << i;
    EXPECT_EQ(after.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    EXPECT_EQ(frames_[i].per_plane_feature_, frames_before[i].per_plane_feature_);
  }
  // 3·P + 6·(F − 1) draws, no more: both generators stand at the same state.
  EXPECT_EQ(rng.state, reference.state);
}

TEST_F(AddNoiseTest, DrawCountFollowsTheListSizes) {
  // 3 draws per plane, 6 per frame after the first; a draw's σ does not change what it consumes.
  struct Case {
    std::size_t frames, planes, draws;
  };
  // Case{1, 3, 9} shows that a lone frame draws nothing; Case{4, 3, 27} is 3·3 + 6·3. The lists
  // are prefixes of the fixture's, so a case may ask for at most 4 frames and 3 planes.
  for (const Case c : {Case{0, 0, 0}, Case{1, 0, 0}, Case{1, 3, 9}, Case{4, 0, 18}, Case{4, 3, 27}}) {
    FrameList frames(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(c.frames));
    PlaneList planes(planes_.begin(), planes_.begin() + static_cast<std::ptrdiff_t>(c.planes));
    cv::RNG rng(99);
    cv::RNG reference(99);
    planesim::AddNoise(frames, planes, 0.5, 0.5, rng);
    for (std::size_t k = 0; k < c.draws; ++k) {
      // σ is 1.0 here and 0.5 above, yet the states must agree, because gaussian scales its value
      // only after drawing it.
      reference.gaussian(1.0);
    }
    EXPECT_EQ(rng.state, reference.state) << c.frames << " frames, " << c.planes << " planes";
  }
}

TEST_F(AddNoiseTest, NoisyPosesStayRigid) {
  cv::RNG rng(2024);
  planesim::AddNoise(frames_, planes_, 0.0, 0.5, rng);
  for (const planesim::sFrame& frame : frames_) {
    const Eigen::Matrix3d R = frame.Tcw_.topLeftCorner<3, 3>();
    EXPECT_TRUE((R.transpose() * R).isApprox(Eigen::Matrix3d::Identity(), 1e-14));
    EXPECT_NEAR(R.determinant(), 1.0, 1e-14);
  }
}

TEST_F(AddNoiseTest, TheTickSeededFormChangesOnlyWhatItShould) {
  const FrameList frames_before = frames_;
  const PlaneList planes_before = planes_;
  // This form takes no generator, so its draws cannot be repeated here; zero deviations make the
  // result predictable all the same.
  planesim::AddNoise(frames_, planes_, 0.0, 0.0);
  EXPECT_EQ(planes_, planes_before);
  EXPECT_EQ(frames_[0].Tcw_, frames_before[0].Tcw_);
  for (std::size_t i = 1; i < frames_.size(); ++i) {
    EXPECT_TRUE(frames_[i].Tcw_.isApprox(frames_before[i].Tcw_, 1e-15)) << "frame " << i;
  }
}

}  // namespace
