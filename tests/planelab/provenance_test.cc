// The provenance of a run: SHA-256 digests (FIPS 180-4's examples), the hashing of files, the build's
// record, and where the report puts it.
#include "planarkit/lab/outputs/provenance.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/outputs/report.h"
#include "planarkit/lab/outputs/results_csv.h"
#include "planarkit/lab/outputs/results_json.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;
using planelab_test::ScratchDir;
using planelab_test::WriteText;

// Shared by the in-memory and the file test, which must both give the same digest for it.
const std::string kMillionA(1000000, 'a');

// The message examples of FIPS 180-4 (the NIST examples document of SHA-256), each crossing a padding
// case: empty, one block, a length field that needs a second block, two full blocks, and many blocks.
TEST(LabSha256, GivesTheStandardsExampleDigests) {
  // Padding adds at least 9 bytes, a marker and an 8-byte length, to 64-byte blocks. The 56-byte
  // message therefore needs 65 bytes and spills into a second block, while the 112-byte one needs
  // 121 and fits in two. The million bytes fill exactly 15625 blocks, so their padding takes a
  // block of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Only the first 20 characters are printed on failure, which keeps the million-byte message out
  // of the log.
  for (const auto& [message, digest] : cases) EXPECT_EQ(Sha256Hex(message), digest) << message.substr(0, 20);
}

TEST(LabSha256, HashesAWholeFileAcrossItsReadBlocksAndNamesAFileItCannotRead) {
  ScratchDir scratch;
  WriteText(scratch.File("a.txt"), kMillionA);  // some fifteen read blocks, the last one partial
  WriteText(scratch.File("empty.txt"), "");
  // The digest must equal the one for the same bytes hashed in memory, so a byte lost or repeated
  // where two reads meet would show up here.
  const Expected<std::string> many = Sha256OfFile(scratch.File("a.txt"));
  ASSERT_TRUE(many.ok()) << many.error().Text();
  EXPECT_EQ(many.value(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const Expected<std::string> empty = Sha256OfFile(scratch.File("empty.txt"));
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(empty.value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const Expected<std::string> missing = Sha256OfFile(scratch.File("missing.txt"));
  ASSERT_FALSE(missing.ok());
  // The error carries the path itself in its source field, so a caller can say which of several
  // files failed.
  EXPECT_EQ(missing.error().source, scratch.File("missing.txt"));
  // On Linux a directory can often be opened like a file and fails only when read, so this covers
  // more than the missing file above.
  EXPECT_FALSE(Sha256OfFile(scratch.File("")).ok());  // the directory itself
}

TEST(LabProvenance, TheBuildRecordNamesItsSourcesCompilerAndLibraries) {
  const Provenance build = BuildProvenance();
  // The commit changes with every build, so only its form is checked: a hash, a tag or "unknown".
  EXPECT_FALSE(build.git_describe.empty());
  // Without spaces, newlines or quotes the value stays a single token on one line.
  EXPECT_EQ(build.git_describe.find_first_of(" \n\""), std::string::npos) << build.git_describe;
  EXPECT_FALSE(build.build_type.empty());
  EXPECT_FALSE(build.compiler.empty());
  // These macros come from the Eigen headers this test is compiled with, so the comparison also
  // fails if the record was built against a different Eigen.
  const std::string eigen = std::to_string(EIGEN_WORLD_VERSION) + "." + std::to_string(EIGEN_MAJOR_VERSION) + "." +
                            std::to_string(EIGEN_MINOR_VERSION);
  EXPECT_EQ(build.eigen_version, eigen);
  // Only the major version is pinned; rfind with position 0 tests for a prefix.
  EXPECT_EQ(build.ceres_version.rfind("2.", 0), 0u) << build.ceres_version;
  // BuildProvenance fills in build facts only. The date and the inputs belong to a run and are
  // left for the caller to set, as ReportWithProvenance does.
  EXPECT_TRUE(build.date.empty());
  EXPECT_TRUE(build.inputs.empty());

  // 2026-12-22T10:47:22Z
  const std::string date = UtcDateNow();
  // The form has 10 characters of date, a T, 8 of time and a Z, 20 in all. The size is asserted
  // first because the indexing below relies on it.
  ASSERT_EQ(date.size(), 20u) << date;
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], 'T');
  EXPECT_EQ(date.back(), 'Z');
  EXPECT_FALSE(HostName().empty());
}

// A report's provenance, as the program fills it in.
ReportInputs ReportWithProvenance(const PreparedScene& prepared, const ExperimentConfig& config) {
  // The result keeps pointers to both arguments, so the caller's scene and configuration must
  // outlive it.
  ReportInputs inputs;
  inputs.prepared = &prepared;
  inputs.experiment = &config;
  inputs.provenance = BuildProvenance();
  // Fixed values replace whatever the clock and the machine would give, so the tests can compare
  // exact text.
  inputs.provenance.date = "2026-01-02T03:04:05Z";
  inputs.provenance.host = "bench-host";
  inputs.provenance.threads = 7;
  // The second path holds a comma and double quotes on purpose, to exercise the escaping in both
  // formats. The digests are placeholders of the right length, 64 hex digits.
  inputs.provenance.inputs = {{"--trajectory", "gt.txt", std::string(64, 'a')},
                              {"--plane-file", "dir/planes, \"one\".txt", std::string(64, 'b')}};
  RunRecord run;
  // The single run aggregates an empty list of trials, since only the provenance is under test and
  // no solver has to run.
  run.aggregate = AggregateTrials({}, TrialSelection::kConverged);
  inputs.runs.push_back(run);
  return inputs;
}

TEST(LabProvenance, TheJsonAndTheCsvHeaderCarryItAndOmitTimingsLeavesOutTheRunsOwnPart) {
  ExperimentConfig config;
  config.cameras = 6;
  config.planes = 6;
  // A small scene is enough here, because the report only needs a prepared scene to point to.
  Expected<PreparedScene> prepared = PrepareScene(config);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  ReportInputs inputs = ReportWithProvenance(prepared.value(), config);

  // The full record is kept as a copy, as the baseline for the comparison with the reduced one
  // further down.
  const json provenance = ResultsJson(inputs)["provenance"];
  EXPECT_EQ(provenance["git_describe"], inputs.provenance.git_describe);
  EXPECT_EQ(provenance["compiler"], inputs.provenance.compiler);
  EXPECT_EQ(provenance["ceres"], inputs.provenance.ceres_version);
  EXPECT_EQ(provenance["eigen"], inputs.provenance.eigen_version);
  EXPECT_EQ(provenance["build_type"], inputs.provenance.build_type);
  EXPECT_EQ(provenance["date"], "2026-01-02T03:04:05Z");
  EXPECT_EQ(provenance["host"], "bench-host");
  EXPECT_EQ(provenance["threads"], 7);
  // Parsing the expected text compares values rather than layout, so key order and spacing do not
  // matter, but the order of the inputs does.
  EXPECT_EQ(provenance["inputs"],
            json::parse(R"([{"option": "--trajectory", "path": "gt.txt", "sha256": ")" + std::string(64, 'a') +
                        R"("}, {"option": "--plane-file", "path": "dir/planes, \"one\".txt", "sha256": ")" +
                        std::string(64, 'b') + R"("}])"));

  std::ostringstream csv;
  WriteResultsCsv(csv, inputs);
  // Header values are written as JSON: strings quoted, numbers bare, each input a compact object
  // whose inner quotes are escaped. Ending each expected line with a newline also rules out
  // trailing text. The git description varies by build, so its line is derived from the record.
  for (const std::string& line : std::vector<std::string>{
           "# host: \"bench-host\"\n", "# threads: 7\n", "# date: \"2026-01-02T03:04:05Z\"\n",
        "# input: {\"option\":\"--plane-file\",\"path\":\"dir/planes, \\\"one\\\".txt\",\"sha256\":\"" +
            std::string(64, 'b') + "\"}\n",
        "# git_describe: " + json(inputs.provenance.git_describe).dump() + "\n"}) {
    EXPECT_NE(csv.str().find(line), std::string::npos) << line << csv.str();
  }

  // Only this flag changes between the two renderings, so any difference in the provenance comes
  // from it.
  inputs.omit_timings = true;
  const json kept = ResultsJson(inputs)["provenance"];
  for (const char* key : {"date", "host", "threads"}) EXPECT_FALSE(kept.contains(key)) << key;
  for (const char* key : {"git_describe", "build_type", "compiler", "ceres", "eigen"}) {
    EXPECT_EQ(kept[key], provenance[key]) << key;
  }
  // Input paths and digests describe what was computed rather than when or where, so they must
  // survive unchanged.
  EXPECT_EQ(kept["inputs"], provenance["inputs"]);
  std::ostringstream kept_csv;
  WriteResultsCsv(kept_csv, inputs);
  // The header must drop the whole line, key included, rather than leave the key with an empty
  // value.
  for (const char* gone : {"# host:", "# date:", "# threads:"}) {
    EXPECT_EQ(kept_csv.str().find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(kept_csv.str().find("# input: "), std::string::npos);
}

}  // namespace
}  // namespace planarkit::lab
