// The tables of shards and of their merge: a shard counts its own trials, and a merge of shards that
// omitted their timings shows none.
#include <gtest/gtest.h>

#include <sstream>

#include "lab_test_support.h"

namespace {

using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ScratchDir;
using planelab_test::With;

// Eight trials in all, which the ranges 0:6 and 6:8 used below split without gap or overlap, so
// the merged table can report the full 8.
const std::vector<std::string> kStudy = {"--cameras", "8", "--planes", "7", "--rot-noise", "0.01",
                                         "--trans-noise", "0.03", "--trials", "8"};

// The table's lines that begin with `label`.
std::vector<std::string> LinesOf(const std::string& table, const std::string& label) {
  std::vector<std::string> lines;
  std::istringstream is(table);
  for (std::string line; std::getline(is, line);) {
    // Searching back from position 0 can match only at the line's start. The label is cut off so
    // that its own words, such as "(s)", are not later counted as cells.
    if (line.rfind(label, 0) == 0) lines.push_back(line.substr(label.size()));
  }
  return lines;
}

TEST(LabShardTables, AShardCountsItsOwnTrialsAndAMergeWithoutTimingsShowsNone) {
  ScratchDir scratch;
  for (const bool omitted : {true, false}) {
    SCOPED_TRACE(omitted ? "timings omitted" : "timings kept");
    std::vector<std::string> merge = {"merge", "--json", scratch.File("merged.json")};
    for (const char* range : {"0:6", "6:8"}) {
      // The range's first character names the file, giving shard0.json and shard6.json. Both
      // passes of the outer loop use these same names.
      const std::string file = scratch.File(std::string("shard") + range[0] + ".json");
      std::vector<std::string> args = With(kStudy, {"--trial-range", range, "--json", file});
      if (omitted) args.push_back("--omit-timings");
      const ProgramRun shard = Planelab(args, scratch);
      ASSERT_EQ(shard.status, 0) << shard.err;
      // A range excludes its end: 0:6 is six trials, 0 to 5, and 6:8 is two, 6 and 7.
      const std::string expected = range[0] == '0' ? "  6 trial(s) (trials 0 to 5 of the study's 8), solver auto"
                                                   : "  2 trial(s) (trials 6 to 7 of the study's 8), solver auto";
      EXPECT_NE(shard.out.find(expected), std::string::npos) << shard.out;
      merge.push_back(file);
    }
    const ProgramRun merged = Planelab(merge, scratch);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_NE(merged.out.find("  8 trial(s), solver auto"), std::string::npos) << merged.out;
    for (const std::string label : {"solve time (s)", "time with set-up (s)"}) {
      const std::vector<std::string> rows = LinesOf(merged.out, label);
      // Stops the test unless exactly one row matched, since front() on an empty vector is
      // undefined.
      ASSERT_EQ(rows.size(), 1u) << label;
      std::istringstream cells(rows.front());
      int dashes = 0;
      int numbers = 0;
      // The conditional picks which counter to increment. Any cell other than "-" counts as a
      // number, without being parsed.
      for (std::string cell; cells >> cell;) (cell == "-" ? dashes : numbers) += 1;
      // Three cells for the initial guess, always "-", and three for the method.
      EXPECT_EQ(dashes, omitted ? 6 : 3) << rows.front();
      EXPECT_EQ(numbers, omitted ? 0 : 3) << rows.front();
    }
  }
}

}  // namespace
