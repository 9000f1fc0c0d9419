// The input files read once: the bytes and the digest of one read, each path read once however often it
// is asked for (as every sweep level's scene asks), and the readers' errors.
#include "planarkit/lab/config/input_store.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/outputs/provenance.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/studies/sweep_scenes.h"
#include "planarkit/lab/scenes/synthetic_scene.h"

namespace planarkit::lab {
namespace {

using planelab_test::ScratchDir;
using planelab_test::WriteText;

TEST(LabInputStore, ReadsEachPathOnceAndHashesTheBytesItKeeps) {
  ScratchDir scratch;
  const std::string text = "1 0 0 0 0 0 0 1\n";
  WriteText(scratch.File("a.txt"), text);
  InputStore inputs;
  const Expected<const InputContents*> first = inputs.Read(scratch.File("a.txt"), "trajectory file");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first.value()->bytes, text);
  EXPECT_EQ(first.value()->sha256, Sha256Hex(text));
  WriteText(scratch.File("a.txt"), "changed since\n");  // the run goes on with what it read
  const Expected<const InputContents*> again = inputs.Read(scratch.File("a.txt"), "trajectory file");
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), first.value());
  EXPECT_EQ(again.value()->bytes, text);
  EXPECT_EQ(inputs.FileReads(), 1);
  EXPECT_EQ(inputs.Find(scratch.File("a.txt")), first.value());
  EXPECT_EQ(inputs.Find(scratch.File("b.txt")), nullptr);
}

// Each error names the file and the kind of file the reader asked for; a failed read is not kept.
TEST(LabInputStore, NamesTheFileInItsErrors) {
  ScratchDir scratch;
  WriteText(scratch.File("big.txt"), std::string(100, 'x'));
  struct Case {
    std::string path;
    std::size_t max_bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {scratch.File(""), kMaxInputFileBytes, "is a directory, not a plane file"},
      {scratch.File("missing.txt"), kMaxInputFileBytes, "cannot open the plane file"},
      {scratch.File("big.txt"), 99, "larger than the limit of 99 bytes for a plane file"},
  };
  for (const Case& c : cases) {
    InputStore inputs;
    const Expected<const InputContents*> read = inputs.Read(c.path, "plane file", c.max_bytes);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().source, c.path);
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(inputs.Find(c.path), nullptr);
  }
  InputStore inputs;
  EXPECT_TRUE(inputs.Read(scratch.File("big.txt"), "plane file", 100));  // exactly the limit
}

// /dev/zero has no end: the read stops at the block of its first NUL, which the reader then refuses.
TEST(LabInputStore, AStreamOfNulBytesEndsAtItsFirstBlock) {
  InputStore inputs;
  const Expected<const InputContents*> read = inputs.Read("/dev/zero", "trajectory file");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_LE(read.value()->bytes.size(), std::size_t{1} << 16);
  const Expected<Trajectory> trajectory = ReadTrajectoryFile("/dev/zero", TrajectoryFormat::kAuto, inputs);
  ASSERT_FALSE(trajectory);
  EXPECT_EQ(trajectory.error().message, "NUL character in line");
  EXPECT_EQ(inputs.FileReads(), 1);
}

// A sweep whose levels shape the scene prepares a scene per level, all from the one read of each file.
TEST(LabInputStore, ASweepOverTheSceneReadsEachInputFileOnce) {
  ScratchDir scratch;
  SyntheticSceneOptions options;
  options.cameras = 6;
  options.planes = 6;
  const Scene scene = MakeSyntheticScene(options);
  std::ostringstream planes;
  WritePlanes(planes, scene.planes);
  WriteText(scratch.File("planes.txt"), planes.str());
  std::ostringstream tum;
  WriteTumTrajectory(tum, scene.poses, scene.stamps);
  WriteText(scratch.File("tum.txt"), tum.str());

  ExperimentConfig config;
  config.trajectory_file = scratch.File("tum.txt");
  config.plane_file = scratch.File("planes.txt");
  config.cameras = 0;  // every pose of the file
  config.visibility = Visibility::kAll;
  config.sweep = SweepSpec{"scene-scale", 1.0, 2.0, 3};
  ASSERT_TRUE(LevelsShapeTheScene(config));
  InputStore inputs;
  const Expected<PreparedScene> base = PrepareScene(config, inputs);
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_FALSE(CheckLevelScenes(config, 0, 3, inputs).has_value());
  for (std::size_t level = 0; level < 3; ++level) EXPECT_TRUE(PrepareLevelScene(config, level, inputs));
  EXPECT_EQ(inputs.FileReads(), 2);
  ASSERT_NE(inputs.Find(config.trajectory_file), nullptr);
  EXPECT_EQ(inputs.Find(config.trajectory_file)->sha256, Sha256Hex(tum.str()));
  ASSERT_NE(inputs.Find(config.plane_file), nullptr);
  EXPECT_EQ(inputs.Find(config.plane_file)->sha256, Sha256Hex(planes.str()));
}

}  // namespace
}  // namespace planarkit::lab
