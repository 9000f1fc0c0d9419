// planesim run as a process. It reads ../res/groundtruth.txt and ../res/planes.txt, so each run gets a
// scratch directory with its own res/ and starts from the subdirectory run/ next to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "planesim_test_support.h"
#include "support/text_lines.h"

namespace {

using planesim_test::ScratchDir;
using test_support::Lines;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The padding belongs to the label: the tests compare the whole prefix, so a change of column
// width in the program's report must be made here too.
const std::string kStructureLabel = "RMSE for the structure is:                ";
const std::string kRotationLabel = "RMSE for the rotation of camera is:       ";
const std::string kTranslationLabel = "RMSE for the translation of camera is:    ";

// The status −1 stands for a run without a normal exit; it equals neither of the statuses the
// tests expect, 0 and 1.
struct ProcessResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream is(path, std::ios::binary);
  std::ostringstream os;
  os << is.rdbuf();
  return os.str();
}

ProcessResult RunPlanesim(const ScratchDir& scratch) {
  const std::filesystem::path run_dir = scratch.path() / "run";
  // The program's ../res is resolved from its working directory, so run/ has to exist beside res/
  // before the shell changes into it.
  std::filesystem::create_directories(run_dir);
  const std::filesystem::path out = scratch.path() / "stdout.txt";
  const std::filesystem::path err = scratch.path() / "stderr.txt";
  // With && the program is not started when cd fails, and the shell's own failure status comes
  // back instead. The quotes keep paths with spaces whole, and /dev/null as input keeps the run
  // from waiting on a terminal.
  const std::string command = "cd '" + run_dir.string() + "' && '" + PLANESIM_BIN + "' > '" + out.string() +
                              "' 2> '" + err.string() + "' < /dev/null";
  const int status = std::system(command.c_str());
  ProcessResult run;
  // std::system returns a wait status, not the exit code; the macros take the code out of it.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}

// The number after a report label, when the line is that label followed by a number and nothing else.
std::optional<double> ValueAfter(const std::string& line, const std::string& label) {
  // A line shorter than the label compares unequal without throwing. A line that is just the label
  // has no number and is refused as well.
  if (line.compare(0, label.size(), label) != 0 || line.size() == label.size()) {
    return std::nullopt;
  }
  std::istringstream is(line.substr(label.size()));
  double value = 0.0;
  // After the number only white space may follow: "0.5 " passes, while "0.5 m" stops at the m
  // before the end and gives nothing. The test asks for eof() because skipping white space at the
  // end of the text can also set the fail bit.
  if (!(is >> value) || !(is >> std::ws).eof()) {
    return std::nullopt;
  }
  return value;
}

// Five cameras with the identity rotation, centres at heights 0 to 0.4; a trailing line break.
const char kFivePoses[] =
    "0 0 0 0 0 0 0 1\n"
    "1 -0.5 0 -0.1 0 0 0 1\n"
    "2 -1 0 -0.2 0 0 0 1\n"
    "3 -1.5 0 -0.3 0 0 0 1\n"
    "4 -2 0 -0.4 0 0 0 1\n";

// z = 4 (kept), x = 1 seen by the three cameras with centre x ≥ 1 (dropped), x = 3 (kept), z = 5 (not
// examined).
const char kPlanes[] =
    "1 0 0 4 1 0 4 0 1 4 1 1 4\n"
    "2 1 1 0 1 0 0 1 0 1 1 1 1\n"
    "3 3 0 0 3 1 0 3 0 1 3 1 1\n"
    "4 0 0 5 1 0 5 0 1 5 1 1 5\n";

// An ASSERT_ macro in a helper ends only the helper, not the calling test. Callers that go on to
// index the lines therefore need a size check of their own.
void ExpectReportOnTop(const std::vector<std::string>& lines, double bound) {
  ASSERT_GE(lines.size(), 3u);
  const std::optional<double> structure = ValueAfter(lines[0], kStructureLabel);
  const std::optional<double> rotation = ValueAfter(lines[1], kRotationLabel);
  const std::optional<double> translation = ValueAfter(lines[2], kTranslationLabel);
  // The three optionals are checked before they are dereferenced below; an empty one prints the
  // line that did not parse.
  ASSERT_TRUE(structure) << lines[0];
  ASSERT_TRUE(rotation) << lines[1];
  ASSERT_TRUE(translation) << lines[2];
  // A NaN would fail both comparisons, so the pair of bounds also demands an ordinary number.
  EXPECT_GE(*structure, 0.0);
  EXPECT_LT(*structure, bound);
  EXPECT_GE(*rotation, 0.0);
  EXPECT_LT(*rotation, bound);
  EXPECT_GE(*translation, 0.0);
  EXPECT_LT(*translation, bound);
}

// After the report comes the solver's per-iteration log and nothing else: a header line naming the
// columns, then one line per iteration starting with its number.
void ExpectSolverLogAfterReport(const std::vector<std::string>& lines) {
  // Three report lines, the header and at least one iteration make five.
  ASSERT_GE(lines.size(), 5u) << "no iteration log after the report";
  EXPECT_THAT(lines[3], StartsWith("iter"));
  EXPECT_THAT(lines[3], HasSubstr("cost"));
  // The loop runs to the last line, so a summary or message printed after the iterations fails the
  // test too.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    // Iteration numbers may be padded on the left. An empty or blank line has no such position and
    // must stop the helper before the index is used.
    const std::size_t first = lines[i].find_first_not_of(' ');
    ASSERT_NE(first, std::string::npos) << "blank line " << i;
    // std::isdigit is undefined for negative values other than EOF, which a plain char can hold;
    // hence the cast.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(lines[i][first]))) << lines[i];
  }
}

TEST(PlanesimProgram, ShippedScene) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  // The shipped files are copied, so the run writes its output in the scratch directory only. Were
  // a shipped trajectory missing, ReadAll would give an empty file and the run would end with
  // status 1, as in the empty_trajectory case.
  scratch.write("res/groundtruth.txt", ReadAll(std::filesystem::path(PLANESIM_SHIPPED_RES) / "groundtruth.txt"));
  scratch.write("res/planes.txt", ReadAll(std::filesystem::path(PLANESIM_SHIPPED_RES) / "planes.txt"));
  const ProcessResult run = RunPlanesim(scratch);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ExpectReportOnTop(lines, 1e-5);
  ExpectSolverLogAfterReport(lines);
}

TEST(PlanesimProgram, SmallSceneReportsExactZerosAndTheLog) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  scratch.write("res/groundtruth.txt", kFivePoses);
  scratch.write("res/planes.txt", kPlanes);
  const ProcessResult run = RunPlanesim(scratch);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  // Identity rotations, exact copies: every sum is exactly zero.
  EXPECT_EQ(lines[0], kStructureLabel + "0");
  // Compared as text, which is stricter than ExpectReportOnTop: a residue such as 1e-17, or a
  // "-0", would pass there but fails here.
  EXPECT_EQ(lines[1], kRotationLabel + "0");
  EXPECT_EQ(lines[2], kTranslationLabel + "0");
  ExpectSolverLogAfterReport(lines);
}

// ---- Bad input ---------------------------------------------------------------------------------------

struct BadInputCase {
  // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores and requires names to be unique.
  const char* name;
  std::optional<std::string> groundtruth;  // nothing: no such file
  std::optional<std::string> planes;
  int exit_status;
  // Looked at only when exit_status is 1; the cases that succeed leave it empty.
  std::vector<std::string> message_parts;  // all on the one line of standard error (exit 1)
};

// GoogleTest prints a parameter through this operator when a case fails; without it the output
// would be a dump of bytes.
std::ostream& operator<<(std::ostream& os, const BadInputCase& c) { return os << c.name; }

class PlanesimBadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(PlanesimBadInputTest, ExitsAsExpected) {
  const BadInputCase& c = GetParam();
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  // res/ exists in every case, so an absent file is tested as just that and not as an absent
  // directory.
  std::filesystem::create_directories(scratch.path() / "res");
  // No value leaves the file out, while an empty string creates an empty file; the two trajectory
  // cases differ in this but expect the same message.
  if (c.groundtruth) {
    scratch.write("res/groundtruth.txt", *c.groundtruth);
  }
  if (c.planes) {
    scratch.write("res/planes.txt", *c.planes);
  }
  const ProcessResult run = RunPlanesim(scratch);
  ASSERT_EQ(run.exit_status, c.exit_status) << run.err;
  if (c.exit_status == 1) {
    // Bad input has to be found before anything is printed: not even part of a report may reach
    // standard output.
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> err_lines = Lines(run.err);
    ASSERT_EQ(err_lines.size(), 1u) << run.err;
    // The path is expected as the program opens it, relative to run/, in each case that fails.
    EXPECT_THAT(err_lines[0], HasSubstr("../res/groundtruth.txt"));
    for (const std::string& part : c.message_parts) {
      EXPECT_THAT(err_lines[0], HasSubstr(part));
    }
  } else {
    ExpectReportOnTop(Lines(run.out), 1e-5);
    // This searches the solver's log as well as the report. Standard error may hold other text
    // here, but no message with the program's own prefix.
    EXPECT_THAT(run.out, Not(HasSubstr("nan")));
    EXPECT_THAT(run.err, Not(HasSubstr("planesim:")));
  }
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += line + "\n";
  }
  return text;
}

// One pose stands on each line, so n lines are n records; n may be at most 5. FirstPoses(3) is two
// short of the five the program uses.
std::string FirstPoses(std::size_t n) {
  const std::vector<std::string> lines = Lines(kFivePoses);
  return JoinLines(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(n)));
}

// The index counts from 0 and must be below 5, while the program's messages count records from 1:
// index 1 is reported as "record 2".
std::string FivePosesWithRecord(std::size_t index, const std::string& record) {
  std::vector<std::string> lines = Lines(kFivePoses);
  lines[index] = record;
  return JoinLines(lines);
}

// Two kinds of bad trajectory are told apart. The word "zero" stops the reading, so only the
// record before it counts, and the comma in "1 complete record," pins the singular. A zero
// quaternion is made of valid numbers, so all 5 records are complete and record 2 itself is named.
// Problems with the planes are no error: a missing file or three unusable planes still give exit
// status 0.
INSTANTIATE_TEST_SUITE_P(
    Files, PlanesimBadInputTest,
    ::testing::Values(
        BadInputCase{"missing_trajectory", std::nullopt, kPlanes, 1, {"0 complete records"}},
        BadInputCase{"empty_trajectory", std::string(), kPlanes, 1, {"0 complete records"}},
        BadInputCase{"three_records", FirstPoses(3), kPlanes, 1, {"3 complete records"}},
        // Without a final line break the last record is still complete: the scene runs.
        BadInputCase{"last_record_without_line_break",
                     std::string(kFivePoses).substr(0, std::string(kFivePoses).size() - 1), kPlanes, 0, {}},
        BadInputCase{"word_in_second_record", FivePosesWithRecord(1, "1 -0.5 zero -0.1 0 0 0 1"), kPlanes, 1,
                     {"1 complete record,"}},
        BadInputCase{"zero_quaternion_in_record_2", FivePosesWithRecord(1, "1 -0.5 0 -0.1 0 0 0 0"), kPlanes,
                     1, {"record 2", "5 complete records"}},
        BadInputCase{"zero_quaternion_beyond_the_fifth", std::string(kFivePoses) + "5 0 0 0 0 0 0 0\n",
                     kPlanes, 0, {}},
        BadInputCase{"missing_plane_file", std::string(kFivePoses), std::nullopt, 0, {}},
        BadInputCase{"degenerate_planes_only", std::string(kFivePoses),
                     std::string("1 0 0 4 1 0 4 2 0 4 1 1 4\n"     // collinear
                                 "2 1 1 4 1 1 4 0 1 4 0 0 4\n"     // first two coincide
                                 "3 0 0 0 0 1 0 1 0 0 1 1 0\n"),   // through the origin
                     0, {}}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

TEST(PlanesimProgram, MissingPlaneFileShowsZeroStructureError) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  scratch.write("res/groundtruth.txt", kFivePoses);
  const ProcessResult run = RunPlanesim(scratch);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_GE(lines.size(), 3u);
  // With no planes the sum has no terms, and it must print as 0 rather than as the NaN of a
  // division by zero.
  EXPECT_EQ(lines[0], kStructureLabel + "0");
  // The absent file is not mentioned on standard error either.
  EXPECT_EQ(run.err.find("planes.txt"), std::string::npos) << run.err;
}

TEST(PlanesimProgram, UnreadableTrajectoryIsReported) {
  // A directory where the file should be: it cannot be read as one.
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  // create_directories makes the last component a directory as well, so groundtruth.txt exists but
  // yields no characters. The expected message is the same as for a missing file.
  std::filesystem::create_directories(scratch.path() / "res" / "groundtruth.txt");
  scratch.write("res/planes.txt", kPlanes);
  const ProcessResult run = RunPlanesim(scratch);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(Lines(run.err).size(), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("../res/groundtruth.txt"));
  EXPECT_THAT(run.err, HasSubstr("0 complete records"));
}

// ---- An adjustment that cannot run, and a standard output that cannot be written -----------------------

TEST(PlanesimProgram, AnAdjustmentThatCannotStartIsRefusedWithOneLine) {
  // Camera 2 far beyond what the cost can square: the report is printed, the solve is not started.
  for (const std::string record : {"1 1.7e308 0 -0.1 0 0 0 1", "1 -0.5 0 -1e175 0.1 0.2 0.3 1"}) {
    // Both records are finite doubles and so pass as poses, but their squares, about 2.9e616 and
    // 1e350, exceed the largest double of about 1.8e308. The trace names the record in a failure,
    // as both share the checks below.
    SCOPED_TRACE(record);
    ScratchDir scratch;
    ASSERT_TRUE(scratch.ok());
    scratch.write("res/groundtruth.txt", FivePosesWithRecord(1, record));
    scratch.write("res/planes.txt", kPlanes);
    const ProcessResult run = RunPlanesim(scratch);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(Lines(run.out).size(), 3u) << run.out;  // the report, and no iteration log
    const std::vector<std::string> err_lines = Lines(run.err);
    ASSERT_EQ(err_lines.size(), 1u) << run.err;
    EXPECT_THAT(err_lines[0], HasSubstr("planesim: the initial residual of plane"));
    // Frames are counted from 0 here, unlike the records in the reader's messages: the replaced
    // second line is frame 1. Which plane is named first is left open.
    EXPECT_THAT(err_lines[0], HasSubstr("in frame 1 or its derivative is not finite"));
  }
}

// On Linux, /dev/full opens normally but fails each write with "no space left". As output is
// buffered, the error may show only when the stream is flushed, so the program must check the
// stream's state before it reports success.
TEST(PlanesimProgram, AFullStandardOutputIsAFailure) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  scratch.write("res/groundtruth.txt", kFivePoses);
  scratch.write("res/planes.txt", kPlanes);
  const std::filesystem::path run_dir = scratch.path() / "run";
  std::filesystem::create_directories(run_dir);
  const std::filesystem::path err = scratch.path() / "stderr.txt";
  // RunPlanesim always sends standard output to a file, so this command is put together by hand;
  // standard error still goes to the scratch directory.
  const std::string command = "cd '" + run_dir.string() + "' && '" + PLANESIM_BIN + "' >/dev/full 2> '" +
                              err.string() + "' < /dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The whole text is compared, so the solver may not add lines of its own.
  EXPECT_EQ(ReadAll(err), "planesim: cannot write to standard output\n");
}

}  // namespace
