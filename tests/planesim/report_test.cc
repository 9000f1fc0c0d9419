// The error report: the three sums and the three labelled lines.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "planesim.h"
#include "planesim_test_support.h"
#include "support/text_lines.h"

namespace {

using planesim::ErrorSums;
using planesim::FrameList;
using planesim::PlaneList;
using planesim::PoseList;
using planesim_test::FrameAt;
using test_support::Lines;

// Turns the printed report into a string so that tests can compare it as text. The first two tests
// feed hand-made sums through this helper and pin the labels, the divisors and the number format.
// The fixture tests start from matching camera lists, shift at most one frame, let
// ComputeErrorSums measure the difference and print the result through the same helper.
std::string Report(const ErrorSums& sums) {
  std::ostringstream os;
  planesim::PrintErrorReport(os, sums);
  return os.str();
}

TEST(PrintErrorReport, WritesThreeLabelledLines) {
  EXPECT_EQ(Report(ErrorSums{}),
            "RMSE for the structure is:                0\n"
            "RMSE for the rotation of camera is:       0\n"
            "RMSE for the translation of camera is:    0\n");
  for (const std::string& line : Lines(Report(ErrorSums{}))) {
    EXPECT_EQ(line.size(), 43u) << '"' << line << '"';  // a 42-character label and the value 0
  }
}

TEST(PrintErrorReport, DividesByTheConstantsInDefaultNotation) {
  // Structure over 2, camera sums over 5; six significant digits, exponent below 1e-4.
  ErrorSums sums;
  sums.error_structure = 1.0;
  sums.error_cam_rotation = 2.5;
  sums.error_cam_translation = 1.5e-16;
  EXPECT_EQ(Report(sums),
            "RMSE for the structure is:                0.5\n"
            "RMSE for the rotation of camera is:       0.5\n"
            "RMSE for the translation of camera is:    3e-17\n");
  // Only the first sum changes: (2/3) / 2 = 0.3333…, shown with six significant digits.
  sums.error_structure = 2.0 / 3.0;
  EXPECT_EQ(Lines(Report(sums))[0], "RMSE for the structure is:                0.333333");
}

class ErrorSumsTest : public ::testing::Test {
 protected:
  // Each pose is copied from the finished Tcw_ and not from R, so both lists start with the same
  // numbers. Index i must mean the same camera in both.
  ErrorSumsTest() {
    for (int i = 0; i < planesim::nCameras; ++i) {
      const Eigen::Matrix3d R = Eigen::AngleAxisd(0.4 * i, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
      frames_.push_back(FrameAt(R, Eigen::Vector3d(i, -i, 2.0)));
      Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
      pose.linear() = frames_.back().Tcw_.topLeftCorner<3, 3>();
      pose.translation() = frames_.back().Tcw_.topRightCorner<3, 1>();
      poses_.push_back(pose);
    }
  }

  FrameList frames_;
  PoseList poses_;
};

// The planes are compared with themselves, so their error is exactly 0; the pose errors come from
// matrix products, where rounding may leave a trace.
TEST_F(ErrorSumsTest, ExactCopiesGiveZero) {
  const PlaneList planes = {Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(1, 1, 0)};
  const ErrorSums sums = planesim::ComputeErrorSums(planes, planes, poses_, frames_);
  EXPECT_EQ(sums.error_structure, 0.0);
  EXPECT_LT(sums.error_cam_rotation, 1e-12);
  EXPECT_LT(sums.error_cam_translation, 1e-12);
}

// The divisor stays 2 with a single plane: 0.3 / 2 = 0.15.
TEST_F(ErrorSumsTest, OnePlaneKeptShowsHalfItsError) {
  const ErrorSums sums =
      planesim::ComputeErrorSums({Eigen::Vector3d(0, 0, 1)}, {Eigen::Vector3d(0, 0, 1.3)}, poses_, frames_);
  EXPECT_NEAR(sums.error_structure, 0.3, 1e-12);
  EXPECT_EQ(Lines(Report(sums))[0], "RMSE for the structure is:                0.15");
}

// Empty lists add nothing, and 0 / 2 prints as 0; dividing by the number of planes would give NaN.
TEST_F(ErrorSumsTest, NoPlaneShowsZero) {
  const ErrorSums sums = planesim::ComputeErrorSums({}, {}, poses_, frames_);
  EXPECT_EQ(sums.error_structure, 0.0);
  EXPECT_EQ(Lines(Report(sums))[0], "RMSE for the structure is:                0");
}

TEST_F(ErrorSumsTest, TranslationOffsetAddsItsLength) {
  // The true rotation and a translation off by τ = (0.3, 0, 0.4): rotation 0, translation |τ| = 0.5.
  frames_[2].Tcw_.topRightCorner<3, 1>() += Eigen::Vector3d(0.3, 0.0, 0.4);
  const ErrorSums sums = planesim::ComputeErrorSums({}, {}, poses_, frames_);
  EXPECT_LT(sums.error_cam_rotation, 1e-12);
  EXPECT_NEAR(sums.error_cam_translation, 0.5, 1e-12);
  // One camera's offset is spread over five: 0.5 / 5 = 0.1.
  EXPECT_EQ(Lines(Report(sums))[2], "RMSE for the translation of camera is:    0.1");
}

TEST_F(ErrorSumsTest, RotationOffsetAddsItsAngle) {
  // Tcw_ · (Rδ, 0) with Rδ a turn by 0.25: the error pose gt⁻¹·noisy is exactly that turn.
  const Eigen::Matrix3d R_delta = Eigen::AngleAxisd(0.25, Eigen::Vector3d(1, 2, 2) / 3.0).toRotationMatrix();
  // Eigen evaluates the product into a temporary before assigning, so the block may stand on both
  // sides. The translation column is left alone, which keeps that error near 0.
  frames_[3].Tcw_.topLeftCorner<3, 3>() = frames_[3].Tcw_.topLeftCorner<3, 3>() * R_delta;
  const ErrorSums sums = planesim::ComputeErrorSums({}, {}, poses_, frames_);
  EXPECT_NEAR(sums.error_cam_rotation, 0.25, 1e-12);
  EXPECT_LT(sums.error_cam_translation, 1e-12);
  EXPECT_EQ(Lines(Report(sums))[1], "RMSE for the rotation of camera is:       0.05");
}

}  // namespace
