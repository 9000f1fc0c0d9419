// Scene planes: which plane records name a usable plane, and the visibility filter over five frames.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "planesim.h"
#include "planesim_test_support.h"

namespace {

using planesim::PlaneList;
using planesim::PlaneRecord;
using planesim_test::FrameAt;
using planesim_test::QuarterTurnZ;

// The plane z = height through four corners of a unit square, ordered so that n = +z and d = height.
PlaneRecord PlaneAtHeight(double height) {
  return {Eigen::Vector3d(0, 0, height), Eigen::Vector3d(1, 0, height), Eigen::Vector3d(0, 1, height),
          Eigen::Vector3d(1, 1, height)};
}

PlaneRecord SwapFirstTwo(PlaneRecord record) {
  std::swap(record[0], record[1]);
  return record;
}

// ---- Which records name a plane --------------------------------------------------------------------

struct FitCase {
  const char* name;
  PlaneRecord record;
  bool usable;
  Eigen::Vector4d hesse;  // (n, d) when usable
};

std::ostream& operator<<(std::ostream& os, const FitCase& c) { return os << c.name; }

class FitScenePlaneTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitScenePlaneTest, AcceptsOnlyUsablePlanes) {
  const FitCase& c = GetParam();
  const std::optional<Eigen::Vector4d> hesse = planesim::FitScenePlane(c.record);
  ASSERT_EQ(hesse.has_value(), c.usable);
  if (c.usable) {
    EXPECT_TRUE(hesse->isApprox(c.hesse, 1e-12)) << hesse->transpose();
  }
}

PlaneRecord Points(Eigen::Vector3d p1, Eigen::Vector3d p2, Eigen::Vector3d p3, Eigen::Vector3d p4) {
  return {p1, p2, p3, p4};
}

const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Records, FitScenePlaneTest,
    ::testing::Values(
        FitCase{"unit_square_at_height_1", PlaneAtHeight(1.0), true, Eigen::Vector4d(0, 0, 1, 1)},
        FitCase{"first_two_swapped", SwapFirstTwo(PlaneAtHeight(1.0)), true, Eigen::Vector4d(0, 0, -1, -1)},
        FitCase{"fourth_point_anywhere",
                Points({0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {7, -3, 40}), true, Eigen::Vector4d(0, 0, 1, 1)},
        // The tests are relative, so a very small and a very large scene behave alike.
        FitCase{"micrometre_scene", Points({0, 0, 2e-6}, {1e-6, 0, 2e-6}, {0, 1e-6, 2e-6}, {0, 0, 0}), true,
                Eigen::Vector4d(0, 0, 1, 2e-6)},
        FitCase{"megametre_scene", Points({0, 0, 2e6}, {1e6, 0, 2e6}, {0, 1e6, 2e6}, {0, 0, 0}), true,
                Eigen::Vector4d(0, 0, 1, 2e6)},
        FitCase{"collinear", Points({0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 1, 1}), false, {}},
        FitCase{"collinear_megametre", Points({0, 0, 1e6}, {1e6, 0, 1e6}, {3e6, 0, 1e6}, {0, 1e6, 1e6}),
                false, {}},
        // On the line (1, 2, 3) + k·(0.1, 0.3, 0.7): rounding leaves a tiny cross product, whose direction
        // and whose distance (about −0.86 here) mean nothing.
        FitCase{"collinear_up_to_rounding", Points({1.1, 2.3, 3.7}, {2.1, 5.3, 10.7}, {1.4, 3.2, 5.8}, {0, 0, 0}),
                false, {}},
        FitCase{"first_two_coincide", Points({1, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, 1}), false, {}},
        FitCase{"first_and_third_coincide", Points({1, 0, 1}, {0, 1, 1}, {1, 0, 1}, {0, 0, 1}), false, {}},
        FitCase{"all_three_coincide", Points({2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {0, 0, 1}), false, {}},
        FitCase{"through_origin", Points({0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}), false, {}},
        FitCase{"through_origin_far_points", Points({1e3, 0, 0}, {0, 1e3, 0}, {-1e3, -1e3, 0}, {0, 0, 0}),
                false, {}},
        FitCase{"within_rounding_of_origin", Points({0, 0, 1e-12}, {1, 0, 1e-12}, {0, 1, 1e-12}, {0, 0, 0}),
                false, {}},
        FitCase{"close_to_origin_but_off_it", Points({0, 0, 1e-6}, {1, 0, 1e-6}, {0, 1, 1e-6}, {0, 0, 0}),
                true, Eigen::Vector4d(0, 0, 1, 1e-6)},
        FitCase{"fit_overflows", Points({0, 0, 1e200}, {1e200, 0, 1e200}, {0, 1e200, 1e200}, {0, 0, 0}),
                false, {}},
        FitCase{"infinite_coordinate", Points({0, 0, 1}, {kInf, 0, 1}, {0, 1, 1}, {0, 0, 0}), false, {}}),
    [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// ---- Visibility over five frames -------------------------------------------------------------------

// Five cameras; rotation plays no part in whether a plane is seen, so two of them are turned. Their
// centres have heights 0, 0, 0, 1 and 3: a plane z = h with n = +z is seen by the cameras with centre
// height ≤ h.
class VisibilityTest : public ::testing::Test {
 protected:
  VisibilityTest() {
    frames_.push_back(FrameAt(Eigen::Matrix3d::Identity(), {0, 0, 0}));
    frames_.push_back(FrameAt(QuarterTurnZ(), {1, 0, 0}));
    frames_.push_back(FrameAt(Eigen::Matrix3d::Identity(), {0, 1, 0}));
    frames_.push_back(FrameAt(QuarterTurnZ(), {0, 0, 1}));
    frames_.push_back(FrameAt(Eigen::Matrix3d::Identity(), {0.5, 0.5, 3}));
  }

  PlaneList Kept(const std::vector<PlaneRecord>& records) const {
    PlaneList planes;
    planesim::CreateSceneFeatures(frames_, records, planes);
    return planes;
  }

  planesim::FrameList frames_;
};

TEST_F(VisibilityTest, PlaneSeenByFourOfFiveFramesIsDropped) {
  EXPECT_FALSE(planesim::SeenByEveryFrame(Eigen::Vector4d(0, 0, 1, 2), frames_));
  EXPECT_TRUE(Kept({PlaneAtHeight(2.0)}).empty());
}

TEST_F(VisibilityTest, CameraCentreOnThePlaneCountsAsSeen) {
  // The last camera's centre lies on z = 3: its distance to the plane is exactly 0.
  EXPECT_TRUE(planesim::SeenByEveryFrame(Eigen::Vector4d(0, 0, 1, 3), frames_));
  EXPECT_EQ(Kept({PlaneAtHeight(3.0)}), PlaneList({Eigen::Vector3d(0, 0, 3)}));
}

TEST_F(VisibilityTest, SwappingTheFirstTwoPointsHidesThePlaneFromEveryFrame) {
  EXPECT_EQ(Kept({PlaneAtHeight(4.0)}), PlaneList({Eigen::Vector3d(0, 0, 4)}));
  // The same plane with the opposite normal: every camera is now on the side n points to.
  EXPECT_TRUE(Kept({SwapFirstTwo(PlaneAtHeight(4.0))}).empty());
}

TEST_F(VisibilityTest, StopsAfterTwoKeptPlanes) {
  const PlaneList kept = Kept({PlaneAtHeight(4.0), PlaneAtHeight(2.0), PlaneAtHeight(5.0), PlaneAtHeight(6.0)});
  EXPECT_EQ(kept, PlaneList({Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0, 0, 5)}));
}

TEST_F(VisibilityTest, CountsOnlyThePlanesKeptInThisCall) {
  PlaneList planes = {Eigen::Vector3d(9, 9, 9)};
  planesim::CreateSceneFeatures(frames_, {PlaneAtHeight(4.0), PlaneAtHeight(5.0), PlaneAtHeight(6.0)}, planes);
  EXPECT_EQ(planes, PlaneList({Eigen::Vector3d(9, 9, 9), Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0, 0, 5)}));
}

TEST_F(VisibilityTest, IndicesFollowTheKeptOrderNotTheFileIds) {
  // Ids 42, 3 and −7; the first record is dropped (seen by four frames), the other two are kept.
  std::istringstream file(
      "42 0 0 2 1 0 2 0 1 2 1 1 2\n"
      "3 0 0 5 1 0 5 0 1 5 1 1 5\n"
      "-7 0 0 4 1 0 4 0 1 4 1 1 4\n");
  EXPECT_EQ(Kept(planesim::readPlaneRecords(file)),
            PlaneList({Eigen::Vector3d(0, 0, 5), Eigen::Vector3d(0, 0, 4)}));
}

TEST_F(VisibilityTest, DegenerateAndOriginRecordsAreNeverKeptNorCounted) {
  // Each of these would pass the distance test (its distance is not a number, or zero with every
  // camera centre on the right side), so only the record checks keep them out.
  const PlaneRecord collinear = {Eigen::Vector3d(0, 0, 1), Eigen::Vector3d(1, 0, 1), Eigen::Vector3d(2, 0, 1),
                                 Eigen::Vector3d(0, 1, 1)};
  const PlaneRecord coincident = {Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(0, 1, 1),
                                  Eigen::Vector3d(0, 0, 1)};
  const PlaneRecord through_origin = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 1, 0),
                                      Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 1, 0)};
  EXPECT_TRUE(planesim::SeenByEveryFrame(Eigen::Vector4d(0, 0, -1, 0), frames_));

  const PlaneList kept =
      Kept({collinear, coincident, through_origin, PlaneAtHeight(4.0), collinear, PlaneAtHeight(5.0)});
  EXPECT_EQ(kept, PlaneList({Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0, 0, 5)}));
}

TEST_F(VisibilityTest, NoRecordOrNoFrameKeepsNothing) {
  EXPECT_TRUE(Kept({}).empty());
  PlaneList planes;
  planesim::CreateSceneFeatures(planesim::FrameList(), {PlaneAtHeight(4.0)}, planes);
  EXPECT_TRUE(planes.empty());
}

TEST_F(VisibilityTest, TiltedPlaneFollowsTheCameraCentres) {
  // n = (1, 0, 1)/√2 through (2, 0, 0): n·c ≤ d = √2 holds for centres with x + z ≤ 2. The last camera
  // has x + z = 3.5 and does not see it; moved to (0.5, 0.5, 1) it does.
  const PlaneRecord tilted = {Eigen::Vector3d(2, 0, 0), Eigen::Vector3d(2, 1, 0), Eigen::Vector3d(0, 0, 2),
                              Eigen::Vector3d(0, 1, 2)};
  const std::optional<Eigen::Vector4d> hesse = planesim::FitScenePlane(tilted);
  ASSERT_TRUE(hesse);
  ASSERT_TRUE(hesse->isApprox(Eigen::Vector4d(std::sqrt(0.5), 0, std::sqrt(0.5), std::sqrt(2.0)), 1e-12))
      << hesse->transpose();
  EXPECT_TRUE(Kept({tilted}).empty());

  frames_[4] = FrameAt(Eigen::Matrix3d::Identity(), {0.5, 0.5, 1});
  const PlaneList kept = Kept({tilted});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].isApprox(Eigen::Vector3d(1, 0, 1), 1e-12)) << kept[0].transpose();
}

}  // namespace
