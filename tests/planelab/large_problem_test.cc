// Problems too large to solve in memory are refused before anything is built, with the estimate, what
// dominates it and the limit in the message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/studies/study_run.h"
#include "planarkit/lab/methods/solve_memory.h"

namespace {

namespace lab = planarkit::lab;
using ::testing::HasSubstr;

// Every camera sees every plane.
std::vector<lab::Observation> AllSeen(int cameras, int planes) {
  std::vector<lab::Observation> observations;
  for (int k = 0; k < planes; ++k) {
    for (int j = 0; j < cameras; ++j) observations.push_back({k, j});
  }
  return observations;
}

TEST(LabSolveMemory, EstimatesFollowTheSizesOfTheSolversMatrices) {
  // 10 cameras, 5 planes all seen: M = 50 observations, N = 6·10 + 3·5 = 75 unknowns.
  const std::vector<lab::Observation> all_seen = AllSeen(10, 5);
  // dense: Jacobian 150 × 75 and 2·75² doubles, plus 1 KiB per observation.
  const lab::SolveMemory dense = lab::EstimateSolveMemory("dense", 10, 5, all_seen);
  EXPECT_DOUBLE_EQ(dense.bytes, 8.0 * (150 * 75 + 2 * 75 * 75) + 1024.0 * 50);
  // sparse: camera pairs min(5·10², 10²) = 100 blocks of 36, plane pairs min(10·5², 5²) = 25 blocks of 9;
  // the plane side is smaller: 225 doubles, twice.
  for (const char* solver : {"sparse-schur", "sparse-cholesky"}) {
    const lab::SolveMemory sparse = lab::EstimateSolveMemory(solver, 10, 5, all_seen);
    EXPECT_DOUBLE_EQ(sparse.bytes, 2.0 * 8 * 225 + 1024.0 * 50) << solver;
  }
  // auto: the fast solver's 2·15² doubles over the planes, here as many as sparse-schur's 2·225.
  const lab::SolveMemory fast = lab::EstimateSolveMemory("auto", 10, 5, all_seen);
  EXPECT_DOUBLE_EQ(fast.bytes, 2.0 * 8 * 15 * 15 + 1024.0 * 50);
  // Plane k seen by cameras 2k and 2k + 1: 5·2² = 20 camera pairs (720 doubles), 10·1² = 10 plane
  // pairs (90 doubles).
  std::vector<lab::Observation> chain;
  for (int k = 0; k < 5; ++k) chain.insert(chain.end(), {{k, 2 * k}, {k, 2 * k + 1}});
  const lab::SolveMemory sparse_chain = lab::EstimateSolveMemory("sparse-schur", 10, 5, chain);
  EXPECT_DOUBLE_EQ(sparse_chain.bytes, 2.0 * 8 * 90 + 1024.0 * 10);
}

TEST(LabSolveMemory, PointBackendsAreBoundedByTheirReducedSystems) {
  const std::vector<lab::Observation> all_seen = AllSeen(10, 5);
  // pa: the fast solver's system over the planes, bounded as auto.
  EXPECT_DOUBLE_EQ(lab::EstimateSolveMemory("pa", 10, 5, all_seen).bytes,
                   lab::EstimateSolveMemory("auto", 10, 5, all_seen).bytes);
  // pa-elim steps on the same systems: bounded as auto, so that 20000 cameras seeing 5 planes need the
  // 15 × 15 plane system and 1 KiB per observation, far below the limit (a dense pose system would be
  // 2·120000² doubles, 215 GiB).
  EXPECT_DOUBLE_EQ(lab::EstimateSolveMemory("pa-elim", 10, 5, all_seen).bytes,
                   lab::EstimateSolveMemory("auto", 10, 5, all_seen).bytes);
  const std::vector<lab::Observation> many_cameras = AllSeen(20000, 5);
  EXPECT_DOUBLE_EQ(lab::EstimateSolveMemory("pa-elim", 20000, 5, many_cameras).bytes,
                   lab::EstimateSolveMemory("auto", 20000, 5, many_cameras).bytes);
  EXPECT_FALSE(lab::SolveMemoryError("pa-elim", 20000, 5, many_cameras, 1));
}

TEST(LabSolveMemory, TheLimitCountsEveryTrialSolvedAtOnce) {
  // 2000 cameras, 200 planes all seen: the dense Jacobian is 1.2e6 × 12600 doubles, about 113 GiB.
  const std::optional<std::string> dense = lab::SolveMemoryError("dense", 2000, 200, AllSeen(2000, 200), 1);
  ASSERT_TRUE(dense);
  EXPECT_THAT(*dense, HasSubstr("the dense Jacobian, 1200000 x 12600 doubles"));
  EXPECT_THAT(*dense, HasSubstr("limit of 4.0 GiB"));
  EXPECT_THAT(*dense, HasSubstr("or --solver sparse-schur"));

  // 3000 cameras, 300 planes all seen, sparse: 300² plane pairs of 9 doubles, twice (13 MiB), and
  // 900000 observations of 1 KiB (879 MiB): 892 MiB a trial, so four at once fit and five do not.
  const std::vector<lab::Observation> many = AllSeen(3000, 300);
  EXPECT_FALSE(lab::SolveMemoryError("sparse-schur", 3000, 300, many, 4));
  const std::optional<std::string> five = lab::SolveMemoryError("sparse-schur", 3000, 300, many, 5);
  ASSERT_TRUE(five);
  EXPECT_THAT(*five, HasSubstr("for 5 trials at once"));
  EXPECT_THAT(*five, HasSubstr("fewer --threads"));

  // auto with 2 cameras and 10000 planes: the planes are eliminated (their build, 54·10000·2², is far
  // below the poses', 27·2·10000²), leaving a 12 × 12 system over the cameras; the 20000 observations of
  // 1 KiB are what is left.
  std::vector<lab::Observation> two_each;
  for (int k = 0; k < 10000; ++k) two_each.insert(two_each.end(), {{k, 0}, {k, 1}});
  EXPECT_FALSE(lab::SolveMemoryError("auto", 2, 10000, two_each, 1));
  const lab::SolveMemory over_cameras = lab::EstimateSolveMemory("auto", 2, 10000, two_each);
  EXPECT_DOUBLE_EQ(over_cameras.bytes, 2.0 * 8 * 12 * 12 + 1024.0 * 20000);
  EXPECT_EQ(over_cameras.largest_part, "20000 observations");

  // 10000 planes along a trajectory, camera j seeing planes 2j … 2j + 9: the fast solver's system is
  // sparse, at most 4996 · 55 = 274780 plane pairs of 9 doubles, twice (42 MB), besides the 49960
  // observations of 1 KiB; sparse-schur's estimate is the same plane pairs, counted as 4996 · 10².
  std::vector<lab::Observation> window;
  for (int j = 0; j < 4996; ++j) {
    for (int k = 2 * j; k < 2 * j + 10; ++k) window.push_back({k, j});
  }
  const lab::SolveMemory banded = lab::EstimateSolveMemory("auto", 4996, 10000, window);
  EXPECT_DOUBLE_EQ(banded.bytes, 2.0 * 8 * 9 * 4996 * 100 + 1024.0 * 49960);
  EXPECT_FALSE(lab::SolveMemoryError("auto", 4996, 10000, window, 1));

  // 600 cameras all seeing 1000 planes: eliminating the poses costs 27·600·1000² + 3000³/3 = 2.5·10¹⁰, more
  // than the planes' build, 54·1000·600² = 1.9·10¹⁰, which with its 3600³/3 = 1.6·10¹⁰ costs more than the
  // poses' build: neither side decides at once, and the system over the planes, dense 3000², is the
  // smaller: 69 MiB twice, or 9 copies with 8 threads inside the solve (618 MiB), beside the 600000
  // observations' 586 MiB. Four such trials at once fit on one thread each and not on eight.
  const std::vector<lab::Observation> thousand = AllSeen(600, 1000);
  const lab::SolveMemory threaded_estimate = lab::EstimateSolveMemory("auto", 600, 1000, thousand, 8);
  EXPECT_DOUBLE_EQ(threaded_estimate.bytes, 9.0 * 8 * 3000 * 3000 + 1024.0 * 600000);
  EXPECT_THAT(threaded_estimate.largest_part, HasSubstr("the dense reduced system over the planes, 9 x 3000 x 3000"));
  EXPECT_FALSE(lab::SolveMemoryError("auto", 600, 1000, thousand, 4, 1));
  const std::optional<std::string> threaded = lab::SolveMemoryError("auto", 600, 1000, thousand, 4, 8);
  ASSERT_TRUE(threaded);
  EXPECT_THAT(*threaded, HasSubstr("fewer --solve-threads"));
}

TEST(LabSolveMemory, AScenesLargestPlanIsCheckedBeforePlanning) {
  // 16 bytes for each of up to C·P observations: 1000 × 1000 may need 16 MB, 1e5 × 1e4 14.9 GiB.
  EXPECT_FALSE(lab::PlanMemoryError(1000, 1000));
  const std::optional<std::string> huge = lab::PlanMemoryError(100000, 10000);
  ASSERT_TRUE(huge);
  EXPECT_THAT(*huge, HasSubstr("1000000000 observations"));
}

TEST(LabSolveMemory, TheProgramRefusesATooLargeProblemWithExitStatusOne) {
  const std::vector<std::string> args = {"planelab", "--solver", "dense", "--cameras", "2000",
                                         "--planes", "200", "--visibility", "all"};
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  EXPECT_EQ(lab::RunPlanelab(static_cast<int>(argv.size()), argv.data(), out, err), lab::kExitInputError);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), HasSubstr("planelab: the problem is too large to solve: the dense solver"));
  EXPECT_THAT(err.str(), HasSubstr("limit of 4.0 GiB"));
}

// Two cameras seeing 10000 planes, once refused for a dense 30000² plane system: the planes are eliminated
// and the trial runs.
TEST(LabSolveMemory, TwoCamerasSeeingTenThousandPlanesAreSolved) {
  const std::vector<std::string> args = {"planelab", "--cameras",   "2",    "--planes",      "10000", "--visibility",
                                         "all",      "--trials",    "1",    "--threads",     "1",     "--meas-noise",
                                         "0.01",     "--rot-noise", "0.01", "--omit-timings"};
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out, err;
  EXPECT_EQ(lab::RunPlanelab(static_cast<int>(argv.size()), argv.data(), out, err), lab::kExitSuccess) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("2 cameras, 10000 of 10000 planes, 20000 observations"));
  EXPECT_THAT(out.str(), HasSubstr("CONVERGENCE 1"));
}

}  // namespace
