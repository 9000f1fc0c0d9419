// Shards of a study (--trial-range, --sweep-level) and planelab merge, run as processes: the merged files are
// the single run's byte for byte, and every kind of shard set that is not one whole study is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/studies/study_merge.h"

namespace {

using nlohmann::json;
using planelab_test::Exists;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::Planelab;
using planelab_test::With;

// A small study of five trials, noisy enough that every trial differs from the others.
const std::vector<std::string> kStudy = {"--cameras",   "12",   "--planes",      "7",    "--plane-noise", "0.05",
                                         "--rot-noise", "0.01", "--trans-noise", "0.05", "--omit-timings"};
// Passed as command-line text. Ranges in the cases below are half-open over these five trials, so
// 2:5 holds trials 2, 3 and 4, and a new count means rewriting those ranges.
constexpr const char* kTrials = "5";
// The whole run and its shards must share one seed, since a shard's trial has to equal the whole
// run's trial of the same number.
constexpr const char* kSeed = "3";

// Three levels, numbered 0 to 2 for --sweep-level.
const std::vector<std::string> kSweep = {"--sweep", "meas-noise=0:0.02:3"};

// Compares whole arguments, so an option written as --name=value is not found under --name.
bool Given(const std::vector<std::string>& args, const std::string& option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// The small study with `more`, which may set its own --trials and --seed.
std::vector<std::string> Study(const std::vector<std::string>& more) {
  std::vector<std::string> args = With(kStudy, more);
  // A default is added only where the case gave none, so these options do not come twice. With
  // "--trials 6" in `more`, the six stays and only the seed is added.
  if (!Given(more, "--trials")) args = With(args, {"--trials", kTrials});
  if (!Given(more, "--seed")) args = With(args, {"--seed", kSeed});
  return args;
}

// Both tests of the merge rebuild these names from the stem and the suffixes .json, .csv and
// _aggregate.csv, so a change of suffix here must be repeated there.
std::vector<std::string> Outputs(const ScratchDir& scratch, const std::string& stem) {
  return {"--json",          scratch.File(stem + ".json"),         "--csv", scratch.File(stem + ".csv"),
          "--csv-aggregate", scratch.File(stem + "_aggregate.csv")};
}

struct Shard {
  std::vector<std::string> options;  // the shard options and --threads
};

// One way to cut a study up. Together the shards must hold each trial at each level exactly once,
// or the merge refuses them. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores.
struct SplitCase {
  const char* name;
  bool sweep;
  std::vector<Shard> shards;  // merged in this order
  std::vector<std::string> options = {};  // of the whole study, beside the sweep
  bool covariance = false;    // the study asks for covariances and NEES, which the shards carry per trial
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in
// failures; otherwise it would dump the struct's bytes.
void PrintTo(const SplitCase& split, std::ostream* os) { *os << split.name; }

class LabShardMerge : public ::testing::TestWithParam<SplitCase> {};

// The single run on three threads, the shards on one, two or four: the merge writes the single run's files and
// prints its table but for the timing rows (the shards kept no timings).
TEST_P(LabShardMerge, MergedShardsAreTheSingleRunByteForByte) {
  const SplitCase& split = GetParam();
  ScratchDir scratch;
  // Whatever is put in `study` goes to the whole run and to each shard alike. Only the shard
  // options, the thread count and the output files may differ between them.
  std::vector<std::string> study = With(split.sweep ? kSweep : std::vector<std::string>{}, split.options);
  if (split.covariance) study = With(study, {"--covariance", "--meas-noise", "0.01"});
  const ProgramRun whole = Planelab(Study(With(With(study, {"--threads", "3"}), Outputs(scratch, "whole"))), scratch);
  ASSERT_EQ(whole.status, 0) << whole.err;

  // The merge is given the output options and the shard files, nothing of the study itself: what
  // it writes has to come out of the shards' JSON.
  std::vector<std::string> merge = With({"merge"}, Outputs(scratch, "merged"));
  for (std::size_t s = 0; s < split.shards.size(); ++s) {
    const std::string file = scratch.File("shard" + std::to_string(s) + ".json");
    // A shard writes JSON alone, so both CSV files of the merge are rebuilt from it.
    const ProgramRun shard = Planelab(Study(With(With(study, split.shards[s].options), {"--json", file})), scratch);
    ASSERT_EQ(shard.status, 0) << shard.err;
    merge.push_back(file);
  }
  const ProgramRun merged = Planelab(merge, scratch);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, "");
  // Guards against an empty comparison: if no outlier had been drawn, or no variance factor
  // written, the merged files could match without either having been carried. The method key holds
  // for identity-weighted fits only, so another case with --outliers needs that weighting too.
  if (Given(split.options, "--outliers")) {
    const json whole_json = json::parse(ReadText(scratch.File("whole.json")));
    int outliers = 0;
    for (const json& trial : whole_json["runs"][0]["trials"]) {
      outliers += trial["outliers"].get<int>();
      EXPECT_TRUE(trial["methods"]["fit/identity"].contains("variance_factor")) << trial["trial"];
    }
    EXPECT_GT(outliers, 0);
  }
  // As above, for the NEES: it must be present in a trial and in the aggregate before equality of
  // the files says anything about it. Index 4 is the last of the five trials.
  if (split.covariance) {
    const json whole_json = json::parse(ReadText(scratch.File("whole.json")));
    EXPECT_TRUE(whole_json["runs"][0]["trials"][4]["methods"]["cp"].contains("nees"));
    EXPECT_TRUE(whole_json["runs"][0]["aggregate"]["methods"]["cp"].contains("nees"));
  }
  for (const char* suffix : {".json", ".csv", "_aggregate.csv"}) {
    SCOPED_TRACE(suffix);
    // Equality of the bytes is possible because the study omits timings, and it also requires that
    // the files do not depend on the thread count or on the order in which the shards are named.
    EXPECT_EQ(ReadText(scratch.File(std::string("merged") + suffix)),
              ReadText(scratch.File(std::string("whole") + suffix)));
  }
  // Drops the timing rows and ends each kept line with a newline, so a table with no final newline
  // compares equal to one with it. For example "a\nsolve time 1\nb" becomes "a\nb\n".
  auto without_timings = [](const std::string& table) {
    std::string kept;
    std::size_t start = 0;
    while (start < table.size()) {
      const std::size_t end = table.find('\n', start);
      const std::string line = table.substr(start, end - start);
      // Searching backwards from position 0 can match only at the start of the line, so a row that
      // mentions these words further on is kept.
      if (line.rfind("solve time", 0) != 0 && line.rfind("time with set-up", 0) != 0) kept += line + "\n";
      start = end == std::string::npos ? table.size() : end + 1;
    }
    return kept;
  };
  EXPECT_EQ(without_timings(merged.out), without_timings(whole.out));
}

// A shard without --trial-range holds all five trials, and one without --sweep-level holds every
// level. LevelsAndRangesMixed, for instance, has level 1 whole, level 0 as 0:3 and 3:5, and level
// 2 as 0:5: fifteen pairs of trial and level, each held once.
INSTANTIATE_TEST_SUITE_P(
    Splits, LabShardMerge,
    ::testing::Values(
        SplitCase{"TwoRangesOutOfOrder",
                  false,
                  {{{"--trial-range", "2:5", "--threads", "2"}}, {{"--trial-range", "0:2", "--threads", "1"}}}},
        SplitCase{"SingleTrials",
                  false,
                  {{{"--trial-range", "4:5"}},
                   {{"--trial-range", "0:1"}},
                   {{"--trial-range", "3:4"}},
                   {{"--trial-range", "1:3", "--threads", "4"}}}},
        // The bound of each level is computed by the shards of that level and carried through the merge.
        SplitCase{"BoundsOverASweep",
                  true,
                  {{{"--sweep-level", "2"}},
                   {{"--trial-range", "0:3", "--sweep-level", "0"}},
                   {{"--trial-range", "3:5", "--sweep-level", "0"}},
                   {{"--sweep-level", "1", "--threads", "2"}}},
                  {"--bounds"}},
        // With a depth sensor and the point back-ends, the point model's bound beside the plane-fit one.
        SplitCase{"PointBoundsOfADepthSensor",
                  false,
                  {{{"--trial-range", "2:5", "--threads", "2"}}, {{"--trial-range", "0:2"}}},
                  {"--sensor", "rgbd", "--image", "160x120", "--backend", "all", "--bounds"}},
        SplitCase{"LevelsAndRangesMixed",
                  true,
                  {{{"--sweep-level", "1", "--threads", "1"}},
                   {{"--trial-range", "0:3", "--sweep-level", "0", "--threads", "4"}},
                   {{"--trial-range", "3:5", "--sweep-level", "0"}},
                   {{"--trial-range", "0:5", "--sweep-level", "2", "--threads", "2"}}}},
        SplitCase{
            "RangesOverEveryLevel", true, {{{"--trial-range", "1:5", "--threads", "2"}}, {{"--trial-range", "0:1"}}}},
        // Trials stopped at the iteration limit, aggregated with the others on request.
        SplitCase{"AllTrialsAggregated",
                  false,
                  {{{"--trial-range", "0:2"}}, {{"--trial-range", "2:5"}}},
                  {"--iterations", "2", "--include-unconverged"}},
        // Outliers and, for identity-weighted fitted planes, the variance factor s² of each trial's NEES: both
        // read back from the shards.
        SplitCase{"OutliersAndVarianceFactors",
                  false,
                  {{{"--trial-range", "0:2"}}, {{"--trial-range", "2:5", "--threads", "2"}}},
                  {"--sensor", "rgbd", "--image", "160x120", "--weighting", "identity", "--outliers", "0.3",
                   "--covariance"}},
        SplitCase{"RangesWithCovariance",
                  false,
                  {{{"--trial-range", "3:5"}}, {{"--trial-range", "0:3", "--threads", "2"}}},
                  {},
                  true}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(LabShardRun, AShardRecordsTheStudyItsHashAndItsOwnCommand) {
  ScratchDir scratch;
  // Runs the study with `more` and returns the parsed JSON. The status is checked with EXPECT
  // because ASSERT returns without a value, which does not compile in a lambda that returns one.
  auto shard = [&](const std::vector<std::string>& more, const std::string& name) {
    const ProgramRun run = Planelab(Study(With(more, {"--json", scratch.File(name)})), scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    return json::parse(ReadText(scratch.File(name)));
  };
  const json whole = shard({}, "whole.json");
  const json first = shard({"--trial-range", "1:3", "--threads", "1"}, "first.json");
  const json second = shard({"--trial-range", "3:5", "--threads", "2"}, "second.json");
  const json other_seed = shard({"--trial-range", "3:5", "--seed", "4"}, "other.json");

  EXPECT_FALSE(whole.contains("shard"));
  // The range is recorded half-open, as it was given on the command line.
  EXPECT_EQ(first["shard"]["trials"], json::array({1, 3}));
  // Null stands for no level chosen, which differs from level 0.
  EXPECT_TRUE(first["shard"]["sweep_level"].is_null());
  EXPECT_EQ(first["shard"]["study_hash"].get<std::string>().size(), 64u);
  // The hash covers what makes the study, not the share of it: ranges 1:3 and 3:5 on one and two
  // threads agree, while another seed changes it.
  EXPECT_EQ(first["shard"]["study_hash"], second["shard"]["study_hash"]);
  EXPECT_NE(first["shard"]["study_hash"], other_seed["shard"]["study_hash"]);
  // Configuration and command are recorded as the whole study's, without the shard options, so
  // that a merge can write them as the single run would.
  EXPECT_EQ(first["config"], whole["config"]);
  EXPECT_EQ(first["command"], whole["command"]);
  // Only the range is appended: neither --threads 1 nor the JSON path appears in the recorded
  // command.
  EXPECT_EQ(first["shard_command"], whole["command"].get<std::string>() + " --trial-range 1:3");
  ASSERT_EQ(first["runs"][0]["trials"].size(), 2u);
  // A shard's trial is the whole study's trial of that number.
  EXPECT_EQ(first["runs"][0]["trials"][0], whole["runs"][0]["trials"][1]);
  // Trials are stored from the start of the shard's own range, so index 1 of 3:5 is trial 4.
  EXPECT_EQ(second["runs"][0]["trials"][1], whole["runs"][0]["trials"][4]);
}

// Each shard here is a valid run by itself and must exit with 0; the fault lies only in the set,
// so it shows first in the merge.
struct RefusedCase {
  const char* name;
  std::vector<std::vector<std::string>> shards;  // each shard's options beyond the study's; empty: a whole run
  std::string message;                           // in the one line on standard error
};

void PrintTo(const RefusedCase& refused, std::ostream* os) { *os << refused.name; }

class LabShardMergeRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(LabShardMergeRefused, NamesTheFaultOnOneLineAndWritesNothing) {
  const RefusedCase& refused = GetParam();
  ScratchDir scratch;
  std::vector<std::string> merge = With({"merge"}, Outputs(scratch, "merged"));
  for (std::size_t s = 0; s < refused.shards.size(); ++s) {
    const std::string file = scratch.File("s" + std::to_string(s) + ".json");
    const ProgramRun shard = Planelab(Study(With(refused.shards[s], {"--json", file})), scratch);
    ASSERT_EQ(shard.status, 0) << shard.err;
    merge.push_back(file);
  }
  const ProgramRun merged = Planelab(merge, scratch);
  // A refused set of shards exits with 1, while errors of usage exit with 2 in the tests below.
  EXPECT_EQ(merged.status, 1);
  EXPECT_EQ(merged.out, "");
  EXPECT_NE(merged.err.find(refused.message), std::string::npos) << merged.err;
  EXPECT_EQ(std::count(merged.err.begin(), merged.err.end(), '\n'), 1) << merged.err;
  // The output paths were given before the shard files, yet none of the three may exist after a
  // refusal, not even in part.
  for (const char* suffix : {".json", ".csv", "_aggregate.csv"}) {
    EXPECT_FALSE(Exists(scratch.File(std::string("merged") + suffix))) << suffix;
  }
}

// Ranges 0:2 and 4:5 leave trials 2 and 3, named as 2:4; 0:3 and 2:5 share trial 2. In
// OtherTrialCount the range 3:6 is valid because that shard sets six trials, and this makes it
// another study. The empty option list of AWholeRun gives a run that has no "shard" object.
INSTANTIATE_TEST_SUITE_P(
    Faults, LabShardMergeRefused,
    ::testing::Values(
        RefusedCase{"MissingTrials", {{"--trial-range", "0:2"}, {"--trial-range", "4:5"}}, "no shard holds trials 2:4"},
        RefusedCase{"MissingLevel",
                    {{"--sweep", "meas-noise=0:0.02:3", "--sweep-level", "0"},
                     {"--sweep", "meas-noise=0:0.02:3", "--sweep-level", "2"}},
                    "no shard holds trials 0:5 at sweep level 1"},
        RefusedCase{"Overlapping",
                    {{"--trial-range", "0:3"}, {"--trial-range", "2:5"}},
                    "overlapping shards, which hold the same trials: "},
        RefusedCase{"OtherSeed",
                    {{"--trial-range", "0:3"}, {"--trial-range", "3:5", "--seed", "9"}},
                    "not shards of the study of "},
        RefusedCase{"OtherTrialCount",
                    {{"--trial-range", "0:3"}, {"--trial-range", "3:6", "--trials", "6"}},
                    "not shards of the study of "},
        RefusedCase{"KeptTimings",
                    {{"--trial-range", "0:3"}, {"--trial-range", "3:5", "--omit-timings=false"}},
                    "not shards of the study of "},
        RefusedCase{"AWholeRun", {{"--trial-range", "0:3"}, {}}, "not a shard of a study"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(LabShardRun, ShardOptionsOutOfTheStudyAreUsageErrors) {
  // With five trials, 3:3 is empty, 4:2 runs backwards and 0:6 ends past the last trial. A level
  // needs a sweep, and a sweep of three has no level 3. Saving a trajectory is refused together
  // with a trial range.
  const std::vector<std::vector<std::string>> cases = {{"--trial-range", "3"},
                                                       {"--trial-range", "3:3"},
                                                       {"--trial-range", "4:2"},
                                                       {"--trial-range", "0:6"},
                                                       {"--trial-range", "-1:2"},
                                                       {"--trial-range", "a:2"},
                                                       {"--sweep-level", "0"},
                                                       {"--sweep", "meas-noise=0:0.02:3", "--sweep-level", "3"},
                                                       {"--trial-range", "0:2", "--save-trajectory", "t.txt"}};
  ScratchDir scratch;
  for (const std::vector<std::string>& options : cases) {
    SCOPED_TRACE(::testing::PrintToString(options));
    const ProgramRun run = Planelab(Study(options), scratch);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(LabShardMergeCommand, BadArgumentsAreUsageErrors) {
  ScratchDir scratch;
  // In turn: no shard files, an output option without its value, and an unknown option.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"merge"}, {"merge", "--json"}, {"merge", "--bogus", "a.json"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProgramRun run = Planelab(args, scratch);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("planelab merge: error: "), std::string::npos) << run.err;
  }
}

// The coverage check on hand-made shards of a study of 4 trials at 2 levels.
planarkit::lab::ShardSpan HandShard(const char* path, int first, int end, std::optional<int> level) {
  // The range is half-open and no level means every level. The path serves to name the shard in
  // messages.
  return {path, {first, end}, level};
}

TEST(LabShardCoverage, EveryTrialAtEveryLevelOnceOrTheFaultNamed) {
  using planarkit::lab::CoverShards;
  using planarkit::lab::ShardSpan;
  // The first shard holds trials 0 to 2 at both levels; trial 3 is split between the other two,
  // one level each.
  const std::vector<ShardSpan> whole = {HandShard("a", 0, 3, std::nullopt), HandShard("b", 3, 4, 0),
                                        HandShard("c", 3, 4, 1)};
  const planarkit::lab::ShardCoverage covered = CoverShards(whole, 4, 2);
  ASSERT_FALSE(covered.error) << *covered.error;
  // Indexed by level, then by trial, each entry being the position of the owning shard in the
  // list: trial 3 belongs to shard 1 at level 0 and to shard 2 at level 1.
  EXPECT_EQ(covered.owner, (std::vector<std::vector<int>>{{0, 0, 0, 1}, {0, 0, 0, 2}}));

  // Trial 0 is held at both levels and trial 3 at level 0 only. Level 0 therefore lacks 1:3 and
  // level 1 lacks 1:4, and one message names both gaps.
  const std::vector<ShardSpan> gap = {HandShard("a", 0, 1, std::nullopt), HandShard("b", 3, 4, 0)};
  EXPECT_EQ(CoverShards(gap, 4, 2).error, "no shard holds trials 1:3 at sweep level 0, 1:4 at sweep level 1");

  // The first shard already holds everything, so the second repeats just trial 2 at level 1.
  const std::vector<ShardSpan> twice = {HandShard("a", 0, 4, std::nullopt), HandShard("b", 2, 3, 1)};
  EXPECT_EQ(CoverShards(twice, 4, 2).error,
            "overlapping shards, which hold the same trials: a and b (trial 2 "
            "at sweep level 1)");

  // In turn: an end past the four trials, a level past 0 and 1, an empty range, and a negative
  // start. Each is tried alone, and the message about the span is expected rather than one about
  // the trials left uncovered.
  for (const ShardSpan& beyond : {HandShard("a", 0, 5, std::nullopt), HandShard("a", 0, 4, 2),
                                  HandShard("a", 3, 3, std::nullopt), HandShard("a", -1, 2, 0)}) {
    EXPECT_EQ(CoverShards({beyond}, 4, 2).error, "a: its \"shard\" object names trials or a level beyond the study");
  }
}

}  // namespace
