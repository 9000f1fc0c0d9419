// What happens around a run, the programs run as processes: standard streams closed when they start, a
// reader that leaves early, FIFO outputs with no reader, symbolic links planted in shared directories,
// the names of this process's own descriptors, and devices given to two outputs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab_test_support.h"
#include "planarkit/lab/outputs/atomic_file.h"

namespace {

using nlohmann::json;
using planelab_test::CountLines;
using planelab_test::Exists;
using planelab_test::Planelab;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::RunShell;
using planelab_test::ScratchDir;
using planelab_test::ShellCommand;
using planelab_test::ShellQuote;
using planelab_test::With;
using planelab_test::WriteText;

const std::vector<std::string> kQuickRun = {"--trials", "2", "--cameras", "6", "--planes", "7"};

std::string Command(const std::vector<std::string>& args) { return ShellCommand(PLANELAB_BIN, args); }

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Names in `scratch` that look like a temporary of ours: ".NAME.XXXXXX".
std::vector<std::string> Temporaries(const ScratchDir& scratch) {
  std::vector<std::string> found;
  for (const std::string& name : scratch.Entries()) {
    if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') found.push_back(name);
  }
  return found;
}

// Whether `path` holds a whole JSON results file (one run's, or a merge's).
bool IsResultsJson(const std::string& path) {
  if (!Exists(path)) return false;
  const std::string text = ReadText(path);
  return json::accept(text) && json::parse(text).contains("runs");
}

// A line of the summary table, which no output file holds.
constexpr const char* kTableLine = "figure (per-trial RMSE)";

// Whether `path` holds a whole CSV of planelab and nothing else.
bool IsResultsCsv(const std::string& path) {
  return Exists(path) && StartsWith(ReadText(path), "# planelab") &&
         ReadText(path).find(kTableLine) == std::string::npos;
}

// ---- Standard streams closed at the start ----------------------------------------------------------------

// Two shards of the quick run, for planelab merge.
std::vector<std::string> MakeShards(const ScratchDir& scratch) {
  std::vector<std::string> shards;
  for (const char* range : {"0:1", "1:2"}) {
    const std::string file = scratch.File(std::string("shard") + range[0] + ".json");
    const ProgramRun made = Planelab(With(kQuickRun, {"--trial-range", range, "--json", file}), scratch);
    EXPECT_EQ(made.status, 0) << made.err;
    shards.push_back(file);
  }
  return shards;
}

TEST(LabClosedStreams, NoFileTheProgramsOpenTakesTheNumberOfAClosedStandardStream) {
  ScratchDir scratch;
  const std::vector<std::string> shards = MakeShards(scratch);
  const std::string json_file = scratch.File("c.json");
  const std::string csv_file = scratch.File("c.csv");
  struct Case {
    std::string label;
    std::string command;  // run with `redirections` after it
    std::string redirections;
    std::vector<std::string> json_files;  // each must hold the results alone
    std::vector<std::string> csv_files;
  };
  const std::vector<Case> cases = {
      {"planelab, standard output closed", Command(With(kQuickRun, {"--json", json_file})), ">&-", {json_file}, {}},
      {"planelab, standard error closed, the table on it", Command(With(kQuickRun, {"--csv", "-", "--json", json_file})),
       "2>&-", {json_file}, {}},
      {"planelab, standard input and output closed",
       Command(With(kQuickRun, {"--json", json_file, "--csv", csv_file})), "<&- >&-", {json_file}, {csv_file}},
      {"planelab merge, standard output closed", Command({"merge", "--json", json_file, shards[0], shards[1]}), ">&-",
       {json_file}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& file : With(c.json_files, c.csv_files)) std::filesystem::remove(file);
    const int raw = std::system((c.command + " " + c.redirections).c_str());
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0);
    for (const std::string& file : c.json_files) EXPECT_TRUE(IsResultsJson(file)) << ReadText(file).substr(0, 200);
    for (const std::string& file : c.csv_files) EXPECT_TRUE(IsResultsCsv(file)) << ReadText(file).substr(0, 200);
    EXPECT_EQ(Temporaries(scratch), std::vector<std::string>{});
  }
}

// What they print goes nowhere, as into /dev/null: no failure, nothing on standard error. (Their
// standard output in an ordinary run is pinned by their own tests.)
TEST(LabClosedStreams, TheFixedProgramsRunWithAClosedStandardOutputAsIntoNothing) {
  ScratchDir scratch;
  // planesim reads ../res/groundtruth.txt and ../res/planes.txt from its working directory.
  std::filesystem::create_directories(scratch.File("run"));
  std::filesystem::create_directories(scratch.File("res"));
  for (const char* name : {"groundtruth.txt", "planes.txt"}) {
    std::filesystem::copy_file(std::filesystem::path(SHIPPED_RES) / name, scratch.File(std::string("res/") + name));
  }
  for (const std::string program : {PLANEDEMO_BIN, PLANECHECK_BIN, PLANESIM_BIN}) {
    for (const std::string redirections : {">&-", "<&- >&-"}) {
      SCOPED_TRACE(program + " " + redirections);
      const ProgramRun run = RunShell("cd " + ShellQuote(scratch.File("run")) + " && " + ShellQuote(program) + " " +
                                          redirections + " 2>" + ShellQuote(scratch.File("err.txt")),
                                      scratch);
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(ReadText(scratch.File("err.txt")), "");
    }
  }
}

// ---- A reader that leaves early --------------------------------------------------------------------------

// A sweep whose JSON is far larger than a pipe holds.
const std::vector<std::string> kLargeSweep = {"--trials", "2", "--cameras", "6", "--planes", "7", "--sweep",
                                              "meas-noise=0:0.05:20"};

TEST(LabBrokenPipe, AReaderThatLeftFailsThatOutputAloneAndTheOthersAreWritten) {
  ScratchDir scratch;
  const std::string json_file = scratch.File("s.json");
  const std::string csv_file = scratch.File("s.csv");
  const std::string status_file = scratch.File("status");
  const std::string fifo = scratch.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string label;
    std::string shell;           // writes planelab's exit status to status_file
    std::string failed_output;   // named on the one line of standard error
    std::string reason;
    std::vector<std::string> json_files, csv_files;  // written whole all the same
  };
  const std::string status = "; echo $? > " + ShellQuote(status_file);
  const std::vector<Case> cases = {
      // `true` has left before planelab prints the table, after its trials.
      {"standard output a pipe nobody reads", "{ " + Command(With(kLargeSweep, {"--json", json_file, "--csv", csv_file})) +
                                                  " 2>" + ShellQuote(scratch.File("err.txt")) + status + "; } | true",
       "", "cannot write to standard output", {json_file}, {csv_file}},
      // head reads one block and leaves; the JSON is much more than a pipe's 64 KiB.
      {"a FIFO whose reader leaves early",
       "head -c 1 " + ShellQuote(fifo) + " >/dev/null & " +
           Command(With(kLargeSweep, {"--json", fifo, "--csv", csv_file})) + " >/dev/null 2>" +
           ShellQuote(scratch.File("err.txt")) + status + "; wait",
       fifo + ": ", std::strerror(EPIPE), {}, {csv_file}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(json_file);
    std::filesystem::remove(csv_file);
    RunShell(c.shell, scratch);
    EXPECT_EQ(ReadText(status_file), "1\n");
    const std::string err = ReadText(scratch.File("err.txt"));
    EXPECT_EQ(CountLines(err), 1) << err;
    EXPECT_NE(err.find(c.failed_output), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    for (const std::string& file : c.json_files) {
      EXPECT_TRUE(IsResultsJson(file));
      EXPECT_GT(std::filesystem::file_size(file), 200u * 1024u);  // the case is what it says
    }
    for (const std::string& file : c.csv_files) EXPECT_TRUE(IsResultsCsv(file));
    EXPECT_EQ(Temporaries(scratch), std::vector<std::string>{});
  }
}

// planelab ignores SIGPIPE; the plotting script it starts must not inherit that.
TEST(LabBrokenPipe, AChildStartsWithSigpipeAtItsDefaultAction) {
  ScratchDir scratch;
  const std::string log = scratch.File("signals.txt");
  const std::string python = scratch.File("fake-python");
  WriteText(python, "#!/bin/sh\ngrep '^SigIgn:' /proc/$$/status >> " + ShellQuote(log) + "\n");
  ASSERT_EQ(::chmod(python.c_str(), 0755), 0);
  const ProgramRun run = RunShell("PLANELAB_PYTHON=" + ShellQuote(python) + " " +
                                      Command(With(kQuickRun, {"--plot", scratch.File("figures")})),
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string lines = ReadText(log);
  ASSERT_EQ(CountLines(lines), 2) << lines;  // the matplotlib probe, then the script
  std::istringstream is(lines);
  for (std::string line; std::getline(is, line);) {
    const unsigned long long ignored = std::stoull(line.substr(line.find_first_not_of("SigIgn: \t")), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << line;
  }
}

// ---- FIFO outputs -----------------------------------------------------------------------------------------

// The wait itself, in the library with a short one: no reader is an error after it, a reader that
// comes within it gets the contents.
TEST(LabFifoOutputs, AFifoWaitsForItsReaderABoundedTime) {
  using planarkit::lab::OutputFileSet;
  ScratchDir scratch;
  const std::string fifo = scratch.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = planarkit::lab::ResolveOutput(fifo);
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target.value().kind, planarkit::lab::OutputKind::kFifo);
  {
    OutputFileSet files(std::chrono::milliseconds(200));
    const std::size_t index = files.Add(target.value()).value();
    const auto start = std::chrono::steady_clock::now();
    const auto written = files.Write(index, "x\n");
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().Text(), fifo + ": no process opened the FIFO for reading within 200 ms");
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::seconds(5));
  }
  {
    OutputFileSet files(std::chrono::seconds(20));
    const std::size_t index = files.Add(target.value()).value();
    std::string read;
    std::thread reader([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      read = ReadText(fifo);
    });
    const auto written = files.Write(index, "contents\n");
    reader.join();
    EXPECT_TRUE(written.ok()) << written.error().Text();
    EXPECT_EQ(read, "contents\n");
  }
}

// The program with its own wait, kFifoReaderWait (10 s): a run and a merge side by side.
TEST(LabFifoOutputs, AFifoWithNoReaderFailsAfterTheStatedWaitAndTheFilesAreWrittenFirst) {
  ScratchDir scratch;
  const std::vector<std::string> shards = MakeShards(scratch);
  for (const char* name : {"run.fifo", "merge.fifo"}) ASSERT_EQ(::mkfifo(scratch.File(name).c_str(), 0600), 0);
  const std::string run_csv = scratch.File("run.csv"), merge_csv = scratch.File("merge.csv");
  const auto start = std::chrono::steady_clock::now();
  RunShell("{ " + Command(With(kQuickRun, {"--json", scratch.File("run.fifo"), "--csv", run_csv})) + " >/dev/null 2>" +
               ShellQuote(scratch.File("run.err")) + "; echo $? >" + ShellQuote(scratch.File("run.status")) + "; } & " +
               Command({"merge", "--json", scratch.File("merge.fifo"), "--csv", merge_csv, shards[0], shards[1]}) +
               " >/dev/null 2>" + ShellQuote(scratch.File("merge.err")) + "; echo $? >" +
               ShellQuote(scratch.File("merge.status")) + "; wait",
           scratch);
  // Both waited once, side by side.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(planarkit::lab::kFifoReaderWait));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(60));
  for (const std::string name : {"run", "merge"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadText(scratch.File(name + ".status")), "1\n");
    EXPECT_EQ(ReadText(scratch.File(name + ".err")), "planelab: " + scratch.File(name + ".fifo") +
                                                         ": no process opened the FIFO for reading within 10 s\n");
    EXPECT_TRUE(IsResultsCsv(scratch.File(name + ".csv")));
  }
  EXPECT_EQ(Temporaries(scratch), std::vector<std::string>{});
}

// ---- Symbolic links in shared directories -----------------------------------------------------------------

// A user id no account has, for a link's owner.
std::optional<uid_t> UnusedUid() {
  for (uid_t uid = 64000; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return std::nullopt;
}

// As the kernel's protected-symlinks rule: in a sticky world-writable directory a link is followed only
// when its owner is the directory's or the caller. Root is the caller, since only root can give a link to
// another user.
TEST(LabSharedDirectoryLinks, ALinkIsFollowedOnlyWhereTheKernelWouldFollowIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  const std::optional<uid_t> other = UnusedUid();
  ASSERT_TRUE(other.has_value());
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.File("victim"));
  const std::string secret = scratch.File("victim/secret.txt");
  struct Case {
    std::string label;
    mode_t directory_mode;
    uid_t directory_owner;
    uid_t link_owner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"sticky world-writable, another's link", 01777, 0, *other, false},
      {"sticky world-writable, the caller's link", 01777, 0, 0, true},
      {"sticky world-writable, the directory owner's link", 01777, *other, *other, true},
      {"world-writable, not sticky", 0777, 0, *other, true},
      {"sticky, not world-writable", 01775, 0, *other, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteText(secret, "secret\n");
    const std::string shared = scratch.File("shared");
    std::filesystem::remove_all(shared);
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), c.directory_mode), 0);
    ASSERT_EQ(::chown(shared.c_str(), c.directory_owner, 0), 0);
    const std::string link = shared + "/r.json";
    std::filesystem::create_symlink("../victim/secret.txt", link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
    const ProgramRun run = Planelab(With(kQuickRun, {"--json", link}), scratch);
    if (c.followed) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_TRUE(IsResultsJson(secret));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");  // refused before the run
      EXPECT_EQ(run.err, "planelab: " + link +
                             ": is a symbolic link in a sticky world-writable directory, owned by neither the "
                             "directory's owner nor you: not followed, as the kernel would not follow it\n");
      EXPECT_EQ(ReadText(secret), "secret\n");
    }
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
}

// ---- Descriptors and devices --------------------------------------------------------------------------------

TEST(LabDescriptorNames, EveryNameOfThisProcesssStandardOutputIsWrittenThere) {
  ScratchDir scratch;
  // `exec` keeps the shell's process id for planelab, so that $$ names planelab's own /proc directory.
  for (const std::string path : {"/proc/thread-self/fd/1", "/proc/$$/fd/1"}) {
    SCOPED_TRACE(path);
    const ProgramRun run =
        RunShell("sh -c " + ShellQuote("exec " + Command(With(kQuickRun, {"--json"})) + " " + path), scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(json::accept(run.out)) << run.out.substr(0, 200);  // standard output holds the JSON alone
    EXPECT_NE(run.err.find(kTableLine), std::string::npos);       // and the table went to standard error
  }
}

TEST(LabDescriptorNames, ACharacterDeviceMayTakeSeveralOutputs) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kQuickRun, {"--json", "/dev/null", "--csv", "/dev/null", "--save-planes",
                                                   "/dev/null"}),
                                  scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find(kTableLine), std::string::npos);
}

// ---- Long names ------------------------------------------------------------------------------------------

// A 250-byte name leaves no room for the temporary's ".NAME.XXXXXX" within the 255 bytes a name may have:
// the temporary's copy of the name is shortened.
TEST(LabLongNames, AnOutputNameNearTheFileSystemsLimitIsWritten) {
  ScratchDir scratch;
  const std::string name = std::string(246, 'n') + ".csv";
  ASSERT_EQ(name.size(), 250u);
  const ProgramRun run = Planelab(With(kQuickRun, {"--csv", scratch.File(name)}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(IsResultsCsv(scratch.File(name)));
  EXPECT_EQ(Temporaries(scratch), std::vector<std::string>{});
}

}  // namespace
