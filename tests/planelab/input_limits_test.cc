// planelab run as a process on inputs that are too large, endless or of the wrong kind, on a study
// whose results would not fit in memory, and on the messages of the smaller faults.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "lab_test_support.h"
#include "support/sanitizers.h"

namespace {

using planelab_test::Exists;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::ShellQuote;
using planelab_test::WriteText;
using planelab_test::Planelab;
using planelab_test::With;

class LabInputLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    // A scene on files, written by a synthetic run: its true poses and planes.
    const ProgramRun made = Planelab({"--trials", "1", "--save-groundtruth", gt(), "--save-planes", planes()}, scratch_);
    ASSERT_EQ(made.status, 0) << made.err;
    std::filesystem::create_directory(scratch_.File("a_directory"));
  }
  std::string gt() const { return scratch_.File("gt.txt"); }
  std::string planes() const { return scratch_.File("planes.txt"); }

  ScratchDir scratch_;
};

TEST_F(LabInputLimits, EveryReadIsBoundedAndNamesTheFileTheLineAndTheCause) {
  const std::string long_line = scratch_.File("long_line.txt");
  WriteText(long_line, "# a comment\n" + std::string(100000, '1') + "\n");
  const std::string directory = scratch_.File("a_directory");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Endless inputs: the first line's NUL, the configuration's size limit; neither is read to its end.
      {{"--trajectory", "/dev/zero", "--plane-file", planes()}, "/dev/zero:1: NUL character in line"},
      {{"--trajectory", gt(), "--plane-file", "/dev/zero"}, "/dev/zero:1: NUL character in line"},
      {{"--config", "/dev/zero"}, "/dev/zero: larger than the limit of 64.0 MiB for a configuration file"},
      {{"--trajectory", long_line, "--plane-file", planes()}, long_line + ":2: line too long (more than 65536 characters)"},
      // A directory is named for what it is.
      {{"--trajectory", directory, "--plane-file", planes()}, directory + ": is a directory, not a trajectory file"},
      {{"--trajectory", gt(), "--plane-file", directory}, directory + ": is a directory, not a plane file"},
      {{"--config", directory}, directory + ": is a directory, not a configuration file"},
      // A problem file is read as bounded as the others.
      {{"--problem", "/dev/zero"}, "/dev/zero:1: NUL character in line"},
      {{"--problem", long_line}, long_line + ":2: line too long (more than 65536 characters)"},
      {{"--problem", directory}, directory + ": is a directory, not a problem file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramRun run = Planelab(With(c.args, {"--trials", "1"}), scratch_);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "planelab: " + c.message + "\n");
  }
}

TEST_F(LabInputLimits, AStudyWhoseResultsWouldNotFitIsRefusedBeforeItRuns) {
  const std::string json = scratch_.File("r.json"), csv = scratch_.File("r.csv");
  const ProgramRun run = Planelab({"--trials", "1000000", "--cameras", "2", "--planes", "1", "--plane-param", "all",
                                   "--json", json, "--csv", csv},
                                  scratch_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("the study is too large: the results of 1000000 trials with 4 methods"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("more than the limit of 4.0 GiB"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists(json) || Exists(csv));
}

// A window method's trial holds a NEES and a time per frame (24 bytes) besides a batch method's results
// (about 8.4 KiB with their JSON at ten iterations): 200 000 trials of 2000 frames fit the 4 GiB without a
// window (about 1.7 GB), not with one (about 11 GB).
TEST_F(LabInputLimits, TheWindowMethodsPerFrameRecordsCountTowardsTheResultsMemory) {
  const std::string json = scratch_.File("w.json");
  const ProgramRun run =
      Planelab({"--trials", "200000", "--cameras", "2000", "--planes", "4", "--window", "10", "--json", json}, scratch_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("the results of 200000 trials with 1 method and 1 sliding-window method of 2000 frames"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(Exists(json));
}

TEST_F(LabInputLimits, RunningOutOfMemoryIsOneLineAndExitStatusOne) {
  if (test_support::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any ulimit -v";
  }
  // 200 MB of address space, less than the million trials' results need (their estimate passes the
  // guard, which allows 4 GiB): the allocation that fails is reported, not left to abort the program.
  const std::string command = "ulimit -v 200000; " + ShellQuote(PLANELAB_BIN) +
                              " --trials 1000000 --cameras 2 --planes 1 --threads 1 >/dev/null 2>" +
                              ShellQuote(scratch_.File("err.txt"));
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(ReadText(scratch_.File("err.txt")), "planelab: error: out of memory while running the trials\n");
}

// A problem file's SIZE header alone allocates nothing: its poses and planes are made once their records
// have arrived. Ten million cameras and planes would take about 1.8 GB; 200 MB of address space suffices.
TEST_F(LabInputLimits, AProblemSizeHeaderAllocatesNothingBeforeItsRecords) {
  if (test_support::kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves its shadow memory beyond any ulimit -v";
  }
  const std::string problem = scratch_.File("size_only.txt");
  WriteText(problem, "SIZE 10000000 10000000\n");
  const std::string command = "ulimit -v 200000; " + ShellQuote(PLANELAB_BIN) + " --problem " + ShellQuote(problem) +
                              " >/dev/null 2>" + ShellQuote(scratch_.File("err.txt"));
  const int raw = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(raw)) << raw;
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_EQ(ReadText(scratch_.File("err.txt")), "planelab: " + problem + ": no INIT_POSE record for index 0\n");
}

TEST_F(LabInputLimits, SmallerFaultsGetTheirOwnMessagesAndStatuses) {
  const std::string trajectory_only = scratch_.File("trajectory_only.json");
  WriteText(trajectory_only, "{\"trajectory\": \"" + gt() + "\"}\n");
  const std::string latin1_gt = scratch_.File("gt_\xe9t\xe9.txt");  // "été" in ISO 8859-1
  std::filesystem::copy_file(gt(), latin1_gt);
  // A name with a NUL (\u0000 in JSON), which opening would cut short; a key with a newline.
  const std::string nul_in_name = scratch_.File("nul_in_name.json");
  WriteText(nul_in_name, "{\"trajectory\": \"" + gt() + "\\u0000.bak\", \"plane-file\": \"" + planes() + "\"}\n");
  const std::string newline_in_key = scratch_.File("newline_in_key.json");
  WriteText(newline_in_key, "{\"tri\\nals\": 1}\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The fault is in the configuration file, an input: status 1, the file named.
      {{"--config", trajectory_only}, 1, trajectory_only + ": --trajectory and --plane-file go together"},
      // On the command line it stays a usage error.
      {{"--trajectory", gt()}, 2, "error: --trajectory and --plane-file go together"},
      // An empty file name is not an option left out.
      {{"--json", ""}, 2, "error: --json: empty file name"},
      {{"--csv", ""}, 2, "error: --csv: empty file name"},
      {{"--config", ""}, 2, "error: --config: empty file name"},
      {{"--config", nul_in_name}, 1, nul_in_name + ": trajectory: the file name '" + gt() + "\\x00.bak' holds a NUL character"},
      {{"--config", newline_in_key}, 1, newline_in_key + ": unknown configuration key 'tri\\x0aals'"},
      // The outputs record input names as JSON strings, which hold UTF-8 only.
      {{"--trajectory", latin1_gt, "--plane-file", planes(), "--json", scratch_.File("r.json")},
       2,
       "error: --trajectory: the file name is not valid UTF-8, which the JSON and CSV outputs cannot record"},
      {{"--trajectory", gt(), "--plane-file", latin1_gt, "--csv", scratch_.File("r.csv")},
       2,
       "error: --plane-file: the file name is not valid UTF-8, which the JSON and CSV outputs cannot record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramRun run = Planelab(With(c.args, {"--trials", "1"}), scratch_);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find("planelab: " + c.message), std::string::npos) << run.err;
  }
}

TEST_F(LabInputLimits, ANewlineInAnInputFileNameStaysInsideTheCsvHeader) {
  const std::string odd_name = scratch_.File("odd\nname.txt");
  std::filesystem::copy_file(planes(), odd_name);
  const std::string csv = scratch_.File("r.csv");
  const ProgramRun run =
      Planelab({"--trajectory", gt(), "--plane-file", odd_name, "--trials", "1", "--csv", csv}, scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  // Header lines, each starting with '#': program, command and configuration, the provenance's eight
  // entries and its two inputs; then the column names.
  std::istringstream lines(ReadText(csv));
  std::string line;
  for (int i = 0; i < 3 + 8 + 2; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.rfind("# ", 0), 0u) << line;
  }
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("run,trial,method,phase", 0), 0u) << line;
  // The command line quotes the name as the shell reads it back.
  EXPECT_NE(ReadText(csv).find("--plane-file $'" + scratch_.File("odd") + "\\x0aname.txt'"), std::string::npos);
  // The provenance names it as a JSON string.
  EXPECT_NE(ReadText(csv).find("\"path\":\"" + scratch_.File("odd") + "\\nname.txt\""), std::string::npos);
}

}  // namespace
