// planelab merge, run as a process on shards that are malformed, edited, endless or of the wrong kind, and
// with outputs on the files the study reads: each is one line naming the shard and the field (or the file),
// exit 1 (2 for an output on an input), and nothing written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/studies/study_shards.h"

namespace {

using nlohmann::json;
using planelab_test::CountLines;
using planelab_test::Exists;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::With;
using planelab_test::WriteText;

// The study hash of a shard as written: what a consistent edit, made to every shard, recomputes.
void Rehash(json& shard) {
  planarkit::lab::Provenance provenance;
  const json& recorded = shard["provenance"];
  provenance.git_describe = recorded["git_describe"];
  provenance.build_type = recorded["build_type"];
  provenance.compiler = recorded["compiler"];
  provenance.ceres_version = recorded["ceres"];
  provenance.eigen_version = recorded["eigen"];
  for (const json& input : recorded["inputs"]) provenance.inputs.push_back({input["option"], input["path"], input["sha256"]});
  shard["shard"]["study_hash"] = planarkit::lab::StudyHash(shard["config"], provenance);
}

// A study of two sweep levels on a scene read from files, in three shards: level 0 whole, and level 1 in two
// trial ranges.
class LabMergeInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    const ProgramRun made =
        Planelab({"--trials", "1", "--cameras", "8", "--planes", "5", "--save-groundtruth", gt(), "--save-planes",
                  planes()},
                 scratch_);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::string> study = {"--trajectory", gt(),       "--plane-file", planes(),      "--trials",
                                            "5",           "--sweep",   "meas-noise=0.01:0.02:2",     "--omit-timings",
                                            "--bounds"};
    const std::vector<std::vector<std::string>> shards = {
        {"--sweep-level", "0"}, {"--sweep-level", "1", "--trial-range", "0:2"}, {"--sweep-level", "1", "--trial-range", "2:5"}};
    for (std::size_t s = 0; s < shards.size(); ++s) {
      const ProgramRun run = Planelab(With(With(study, shards[s]), {"--json", shard(s)}), scratch_);
      ASSERT_EQ(run.status, 0) << run.err;
      texts_.push_back(ReadText(shard(s)));
    }
  }

  std::string gt() const { return scratch_.File("gt.txt"); }
  std::string planes() const { return scratch_.File("planes.txt"); }
  std::string shard(std::size_t s) const { return scratch_.File("s" + std::to_string(s) + ".json"); }
  std::string output(const char* suffix) const { return scratch_.File(std::string("merged") + suffix); }

  // Every shard as it was written.
  void Restore() const {
    for (std::size_t s = 0; s < texts_.size(); ++s) WriteText(shard(s), texts_[s]);
  }

  // planelab merge of `shards` with `outputs`: status, nothing on standard output, one line on standard
  // error holding `message`, and none of the usual outputs written.
  void ExpectRefused(const std::vector<std::string>& outputs, const std::vector<std::string>& shards, int status,
                     const std::string& message) const {
    const ProgramRun run = Planelab(With(With({"merge"}, outputs), shards), scratch_);
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    for (const char* suffix : {".json", ".csv"}) EXPECT_FALSE(Exists(output(suffix))) << suffix;
  }
  std::vector<std::string> Outputs() const { return {"--json", output(".json"), "--csv", output(".csv")}; }
  std::vector<std::string> Shards() const { return {shard(0), shard(1), shard(2)}; }

  ScratchDir scratch_;
  std::vector<std::string> texts_;
};

TEST_F(LabMergeInputs, TheShardsAsWrittenMerge) {
  const ProgramRun run = Planelab(With(With({"merge"}, Outputs()), Shards()), scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(json::parse(ReadText(output(".json")))["runs"].size(), 2u);
}

struct EditCase {
  const char* name;
  int shard;  // the shard edited; -1: every shard, each then rehashed (an edit consistent with the hash)
  std::function<void(json&)> edit;
  std::string message;  // after the edited shard's path and ": ", or the whole message with every shard edited
};

TEST_F(LabMergeInputs, AMalformedOrEditedShardIsNamedWithItsField) {
  const std::string count = "not an integer from 0 to 2147483647";
  const json::json_pointer cp_of_trial_0("/runs/0/trials/0/methods/cp");
  const std::vector<EditCase> cases = {
      {"NoMethods", 0, [](json& j) { j["methods"] = json::array(); }, "methods: empty"},
      {"OtherMethods", 0, [](json& j) { j["methods"] = {"hesse"}; },
       "methods: not the methods of the shard's configuration"},
      {"AMethodMissingFromOneTrial", 2, [](json& j) { j["runs"][0]["trials"][1]["methods"].erase("cp"); },
       "runs[0].trials[1].methods.cp: missing (a method of the study)"},
      {"NoSweepInASweepLevelShard", 1, [](json& j) { j["runs"][0].erase("sweep"); }, "runs[0].sweep: missing"},
      {"TheSweepOfAnotherLevel", 1, [](json& j) { j["runs"][0]["sweep"]["value"] = 0.01; },
       "runs[0].sweep: not level 1 of the study's sweep"},
      {"IterationsBeyondAnInt", 1, [&](json& j) { j[cp_of_trial_0]["iterations"] = 1e30; },
       "runs[0].trials[0].methods.cp.iterations: " + count},
      {"IterationsWithAFraction", 1, [&](json& j) { j[cp_of_trial_0]["iterations"] = 2.5; },
       "runs[0].trials[0].methods.cp.iterations: " + count},
      {"OutliersNotANumber", 2, [](json& j) { j["runs"][0]["trials"][2]["outliers"] = "none"; },
       "runs[0].trials[2].outliers: " + count},
      {"VarianceFactorWithoutNees", 2, [&](json& j) { j[cp_of_trial_0]["variance_factor"] = 1.0; },
       "runs[0].trials[0].methods.cp.variance_factor: without nees"},
      {"ATrialDropped", 2, [](json& j) { j["runs"][0]["trials"].erase(1); },
       "runs[0].trials: 2 trials where the shard names 3"},
      {"ATrialRenumbered", 2, [](json& j) { j["runs"][0]["trials"][0]["trial"] = 0; },
       "runs[0].trials[0].trial: not trial 2, the shard's next"},
      {"NoRuns", 1, [](json& j) { j.erase("runs"); }, "runs: missing or not a list"},
      {"ARunTooMany", 1, [](json& j) { j["runs"].push_back(j["runs"][0]); }, "runs: 2 runs where the shard names 1 levels"},
      // The bound, read checked as the trials are (a fuzz finding: an id beyond an int).
      {"NoBound", 1, [](json& j) { j["runs"][0].erase("bounds"); }, "runs[0].bounds: missing (the study asks for --bounds)"},
      {"ABoundsIdBeyondAnInt", 1, [](json& j) { j["runs"][0]["bounds"]["unidentifiable_poses"] = {2.1e31}; },
       "runs[0].bounds.unidentifiable_poses[0]: " + count},
      {"ABoundOfNoStatus", 2, [](json& j) { j["runs"][0]["bounds"]["status"] = "maybe"; },
       "runs[0].bounds.status: not one of bounded, unidentifiable, unavailable"},
      {"ABoundOfAnUnknownFigure", 2, [](json& j) { j["runs"][0]["bounds"]["rms"]["made_up_m"] = 1.0; },
       "runs[0].bounds.rms.made_up_m: not a figure"},
      {"ProvenanceWithoutItsCompiler", 0, [](json& j) { j["provenance"].erase("compiler"); },
       "provenance.compiler: missing"},
      // A setting or an input's digest edited, the hash left: the shard is not what it says it is.
      {"ASettingEdited", 1, [](json& j) { j["config"]["seed"] = 99; }, "shard.study_hash: not the hash of the shard's"},
      {"AnInputDigestEdited", 2, [](json& j) { j["provenance"]["inputs"][0]["sha256"] = std::string(64, '0'); },
       "shard.study_hash: not the hash of the shard's"},
      // Consistent edits: another study, whose inputs and claimed size are checked before anything is read.
      {"AnEndlessInput", -1, [](json& j) { j["provenance"]["inputs"][0]["path"] = "/dev/zero"; },
       "--trajectory /dev/zero: not a regular file"},
      {"AClaimTooLarge", -1,
       [](json& j) {
         j["config"]["trials"] = 1000000;
         j["config"]["sweep"] = "meas-noise=0:0.02:1000";
       },
       "the study is too large: the results of 1000000000 trials"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    for (std::size_t s = 0; s < texts_.size(); ++s) {
      if (c.shard >= 0 && static_cast<std::size_t>(c.shard) != s) continue;
      json shard_json = json::parse(texts_[s]);
      c.edit(shard_json);
      if (c.shard < 0) Rehash(shard_json);
      WriteText(shard(s), shard_json.dump());
    }
    const std::string message = c.shard < 0 ? c.message : shard(static_cast<std::size_t>(c.shard)) + ": " + c.message;
    ExpectRefused(Outputs(), Shards(), 1, message);
  }
}

// Files that are no shard: each is named for what it is, and neither an endless one nor a deep one is read
// to its end or parsed.
TEST_F(LabMergeInputs, AFileThatIsNoShardIsNamedForWhatItIs) {
  const std::string directory = scratch_.File("a_directory");
  std::filesystem::create_directory(directory);
  const std::string large = scratch_.File("large.json");
  WriteText(large, "{");
  std::filesystem::resize_file(large, (std::uintmax_t{1} << 30) + 1);  // sparse: no disk used
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_sweep = scratch_.File("deep_sweep.json");
  const std::string deep_scene = scratch_.File("deep_scene.json");
  {
    std::string text = texts_[1];
    // The run's sweep object becomes the deep array, its contents another key's.
    const std::size_t brace = text.find('{', text.rfind("\"sweep\""));
    text.replace(brace, 1, deep + ",\"was\":{");
    WriteText(deep_sweep, text);
    json scene = json::parse(texts_[1]);
    scene["runs"][0]["scene"] = "DEEP";
    text = scene.dump();
    text.replace(text.find("\"DEEP\""), 6, deep);
    WriteText(deep_scene, text);
  }
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {directory, directory + ": is a directory, not a shard"},
      {"/dev/zero", "/dev/zero: holds a NUL byte: not a JSON results file"},
      {large, large + ": larger than the limit of 1.0 GiB for a shard"},
      {deep_sweep, deep_sweep + ": nested deeper than 64 levels: not a results file"},
      {deep_scene, deep_scene + ": nested deeper than 64 levels: not a results file"},
  };
  Restore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ExpectRefused(Outputs(), {shard(0), c.file, shard(2)}, 1, "planelab merge: " + c.message);
    ExpectRefused(Outputs(), {c.file, shard(1), shard(2)}, 1, "planelab merge: " + c.message);
  }
}

// An output on any file the study reads is refused as a run refuses it, whether the file is a shard, an input
// the shards' provenance records or a file the configuration names; the file is left as it was.
TEST_F(LabMergeInputs, AnOutputOnAFileTheStudyReadsIsAUsageError) {
  struct Case {
    std::string option;
    std::string file;
    std::string input;  // the option that read it
  };
  const std::vector<Case> cases = {
      {"--csv", gt(), "--trajectory"},
      {"--json", planes(), "--plane-file"},
      {"--csv-aggregate", gt(), "--trajectory"},
      {"--json", shard(1), "shard"},
  };
  Restore();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option + " " + c.file);
    const std::string before = ReadText(c.file);
    std::vector<std::string> outputs = {c.option, c.file};
    if (c.option != "--json") outputs = With(outputs, {"--json", output(".json")});
    ExpectRefused(outputs, Shards(), 2, c.option + " '" + c.file + "' would overwrite the input " + c.input);
    EXPECT_EQ(ReadText(c.file), before);
  }
}

}  // namespace
