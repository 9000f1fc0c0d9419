// planelab's outputs run as a process: what each kind of path gets, outputs that would clobber an input
// or each other, failures late in a run, interrupts, and a standard output that cannot be written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::Exists;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::RunShell;
using planelab_test::ScratchDir;
using planelab_test::ShellQuote;
using planelab_test::WriteText;
using planelab_test::Planelab;
using planelab_test::With;

// A synthetic run of one trial: quick, and every output has something to hold.
const std::vector<std::string> kQuickRun = {"--trials", "1", "--seed", "3"};

// Only tests that need shell syntax around the run (a background reader, redirections) build a
// command line here. The others go through Planelab().
std::string Command(const std::vector<std::string>& args) { return planelab_test::ShellCommand(PLANELAB_BIN, args); }

// lstat does not follow a final symbolic link, so a link reports S_ISLNK here whatever it points
// to. If the path is missing, the expectation fails and the zeroed struct gives mode 0, which
// matches no S_IS* test.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// Starting rfind at position 0 allows a match at index 0 alone, so the rest of a long output is
// not searched.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The names in the scratch directory that look like a temporary of ours: ".NAME.XXXXXX".
std::vector<std::string> Temporaries(const ScratchDir& scratch) {
  std::vector<std::string> found;
  for (const std::string& name : scratch.Entries()) {
    // The shortest match has 9 characters: a dot, one name character, a dot and six more.
    // ".r.json.Ab12Cd" has 14, so index 14 − 7 = 7 must be the second dot. The size test comes
    // first and keeps that index in range.
    if (name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.') found.push_back(name);
  }
  return found;
}

// googletest builds a new fixture for each test, so no test sees files left by another. The checks
// on directory contents rely on that.
class LabOutputs : public ::testing::Test {
 protected:
  ScratchDir scratch_;
};

TEST_F(LabOutputs, ARegularFileIsReplacedAndKeepsItsPermissionBits) {
  const std::string csv = scratch_.File("out.csv");
  WriteText(csv, "old\n");
  // 0600 is narrower than what a newly created file gets under a common umask such as 022 (0644),
  // so a replacement that did not copy the old bits would show up below.
  ASSERT_EQ(::chmod(csv.c_str(), 0600), 0);
  const ProgramRun run = Planelab(With(kQuickRun, {"--csv", csv}), scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(S_ISREG(ModeOf(csv)));
  // The mask keeps the permission, set-id and sticky bits and drops the file type that lstat
  // stores in the same field.
  EXPECT_EQ(ModeOf(csv) & 07777, 0600u);
  EXPECT_TRUE(StartsWith(ReadText(csv), "# planelab")) << ReadText(csv);
  EXPECT_EQ(Temporaries(scratch_), std::vector<std::string>{});
}

TEST_F(LabOutputs, ASymbolicLinkIsFollowedAndItsTargetReplacedInItsOwnDirectory) {
  std::filesystem::create_directory(scratch_.File("real"));
  const std::string target = scratch_.File("real/results.csv");
  WriteText(target, "old\n");
  // link → real/results.csv (relative), chain → link; dangling → real/new.csv, not there yet.
  std::filesystem::create_symlink("real/results.csv", scratch_.File("link.csv"));
  // This link is absolute while link.csv is relative, so resolving the chain takes two steps. The
  // relative one must be read against the directory holding the link, not the working directory of
  // the process.
  std::filesystem::create_symlink(scratch_.File("link.csv"), scratch_.File("chain.csv"));
  // The target's directory exists but the target does not, so the run has to create real/new.json
  // through the link.
  std::filesystem::create_symlink("real/new.json", scratch_.File("dangling.json"));
  const ProgramRun run =
      Planelab(With(kQuickRun, {"--csv", scratch_.File("chain.csv"), "--json", scratch_.File("dangling.json")}),
               scratch_);
  ASSERT_EQ(run.status, 0) << run.err;
  // A rename onto the path as given would put a regular file where the link was; lstat in ModeOf
  // would then report S_ISREG.
  for (const char* link : {"link.csv", "chain.csv", "dangling.json"}) {
    EXPECT_TRUE(S_ISLNK(ModeOf(scratch_.File(link)))) << link;
  }
  // The target is read by its own path, not through the links, which shows that the new text
  // landed in real/.
  EXPECT_TRUE(StartsWith(ReadText(target), "# planelab"));
  EXPECT_TRUE(json::accept(ReadText(scratch_.File("real/new.json"))));
  EXPECT_EQ(Temporaries(scratch_), std::vector<std::string>{});
}

TEST_F(LabOutputs, DevicesAndFifosAreWrittenDirectlyAndStayWhatTheyAre) {
  // A FIFO read by cat while planelab writes into it.
  const std::string fifo = scratch_.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string captured = scratch_.File("captured.csv");
  // Opening a FIFO for writing blocks until a reader opens it, so cat starts first, in the
  // background. The timeout ends cat if planelab fails to open the FIFO. The status is saved
  // before wait, which would overwrite $?, and wait lets cat finish the captured file before it is
  // read.
  const ProgramRun through_fifo =
      RunShell("timeout 60 cat " + ShellQuote(fifo) + " >" + ShellQuote(captured) + " & " +
                Command(With(kQuickRun, {"--csv", fifo})) + "; status=$?; wait; exit $status",
            scratch_);
  ASSERT_EQ(through_fifo.status, 0) << through_fifo.err;
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
  EXPECT_TRUE(StartsWith(ReadText(captured), "# planelab"));

  // A link to /dev/null: the device is written, the link stays.
  std::filesystem::create_symlink("/dev/null", scratch_.File("discard"));
  const ProgramRun to_null = Planelab(With(kQuickRun, {"--json", scratch_.File("discard")}), scratch_);
  ASSERT_EQ(to_null.status, 0) << to_null.err;
  EXPECT_TRUE(S_ISLNK(ModeOf(scratch_.File("discard"))));
  EXPECT_TRUE(S_ISCHR(ModeOf("/dev/null")));

  // A character device of its own (a copy of /dev/null), where the system lets us make one.
  const std::string device = scratch_.File("null_device");
  // Making a device node usually needs privileges. Without them mknod fails and this part is
  // skipped rather than failed.
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    const ProgramRun to_device = Planelab(With(kQuickRun, {"--json", device}), scratch_);
    ASSERT_EQ(to_device.status, 0) << to_device.err;
    EXPECT_TRUE(S_ISCHR(ModeOf(device)));
  }
  EXPECT_EQ(Temporaries(scratch_), std::vector<std::string>{});
}

TEST_F(LabOutputs, StandardOutputTakesTheFileAndTheTableGoesToStandardError) {
  // The system's names only through links of our own: a program that replaced what it is given would
  // replace the links, not /dev/stdout.
  std::filesystem::create_symlink("/proc/self/fd/1", scratch_.File("to_stdout"));
  std::filesystem::create_symlink("/dev/stdout", scratch_.File("to_dev_stdout"));
  // Three ways to name standard output: the dash, which is no path at all, and two links that
  // reach it through different system names.
  for (const std::string& path : {std::string("-"), scratch_.File("to_dev_stdout"), scratch_.File("to_stdout")}) {
    SCOPED_TRACE(path);
    const ProgramRun run = Planelab(With(kQuickRun, {"--json", path}), scratch_);
    ASSERT_EQ(run.status, 0) << run.err;
    // parse throws on text before or after the JSON value, so a table line mixed into standard
    // output would fail the test here.
    const json results = json::parse(run.out);  // standard output is the JSON alone
    EXPECT_EQ(results["runs"][0]["trials"].size(), 1u);
    EXPECT_NE(run.err.find("after"), std::string::npos) << run.err;  // the table
    EXPECT_TRUE(S_ISLNK(ModeOf(scratch_.File("to_stdout"))));
    EXPECT_TRUE(S_ISLNK(ModeOf(scratch_.File("to_dev_stdout"))));
  }
}

TEST_F(LabOutputs, ADirectoryOrASocketIsRefusedBeforeTheRun) {
  std::filesystem::create_directory(scratch_.File("a_directory"));
  const std::string socket_path = scratch_.File("a_socket");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array that must also hold the terminating zero, hence strictly less. A
  // scratch directory with a very long path stops the test here, before the copy.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  // Binding is what creates the socket's entry in the file system; the socket need not listen for
  // the path to have that type.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  // A block device of its own (a copy of /dev/loop0's numbers), where the system lets us make one.
  const std::string block_device = scratch_.File("a_block_device");
  ::mknod(block_device.c_str(), S_IFBLK | 0600, makedev(7, 0));
  for (const Case& c : {Case{scratch_.File("a_directory"), "is a directory"}, Case{socket_path, "is a socket"},
                        Case{block_device, "is a block device"}}) {
    SCOPED_TRACE(c.path);
    // Only the block device can be absent, when mknod was not permitted; the directory and the
    // socket were made above.
    if (!Exists(c.path)) continue;
    const ProgramRun run = Planelab(With(kQuickRun, {"--csv", c.path}), scratch_);
    // An unusable kind of path gives status 1, while conflicting options in the clobbering tests
    // below give 2.
    EXPECT_EQ(run.status, 1);
    // Standard output would carry the results table, so its being empty shows that the refusal
    // came before the run.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  ::close(fd);
}

// ---- Clobbering ---------------------------------------------------------------------------------------

class LabClobbering : public LabOutputs {
 protected:
  void SetUp() override {
    // A scene on files, written by a synthetic run: its true poses and planes.
    const ProgramRun made = Planelab(With(kQuickRun, {"--save-groundtruth", gt(), "--save-planes", planes(),
                                                      "--json", config()}),
                                     scratch_);
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on missing
    // inputs.
    ASSERT_EQ(made.status, 0) << made.err;
  }
  std::string gt() const { return scratch_.File("gt.txt"); }
  std::string planes() const { return scratch_.File("planes.txt"); }
  // The JSON results of a run are accepted back through --config, so this file serves as a third
  // input that an output could hit.
  std::string config() const { return scratch_.File("config.json"); }
};

TEST_F(LabClobbering, AnOutputOnAnInputIsRefusedBeforeAnyWorkWhateverItsSpelling) {
  std::filesystem::create_symlink(gt(), scratch_.File("gt_link.txt"));
  // A hard link has no target to resolve: its path differs from the original's even when made
  // canonical, and only the device and inode numbers show that both are one file.
  std::filesystem::create_hard_link(planes(), scratch_.File("planes_hard.txt"));
  // Shared by all cases: it makes gt() and planes() inputs, so each case only adds the outputs
  // that collide.
  const std::vector<std::string> scene = {"--trajectory", gt(), "--plane-file", planes(), "--trials", "1"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The first case collides twice and expects the --save-trajectory message, though --save-planes
  // comes first on its command line; a single error line is allowed. In the new.txt case the two
  // outputs meet on a file that does not exist yet.
  const std::vector<Case> cases = {
      {{"--save-planes", planes(), "--save-trajectory", gt()},
       "--save-trajectory '" + gt() + "' would overwrite the input --trajectory '" + gt() + "'"},
      {{"--save-trajectory", scratch_.File("./gt.txt")}, "would overwrite the input --trajectory"},
      {{"--save-groundtruth", scratch_.File("x/../gt.txt")}, "would overwrite the input --trajectory"},
      {{"--csv", scratch_.File("gt_link.txt")}, "would overwrite the input --trajectory"},
      {{"--json", scratch_.File("planes_hard.txt")}, "would overwrite the input --plane-file"},
      {{"--save-groundtruth-planes", planes()}, "would overwrite the input --plane-file"},
      {{"--save-planes", scratch_.File("new.txt"), "--save-groundtruth-planes", scratch_.File("./new.txt")},
       "is given to two outputs (--save-planes and --save-groundtruth-planes)"},
      {{"--config", config(), "--json", scratch_.File(".") + "//config.json"}, "would overwrite the input --config"},
  };
  // The kernel resolves x/../gt.txt only if x exists. It is made before the listing below, so that
  // it counts as part of the starting state.
  std::filesystem::create_directory(scratch_.File("x"));
  const std::vector<std::string> before = scratch_.Entries();
  const std::string gt_text = ReadText(gt()), planes_text = ReadText(planes()), config_text = ReadText(config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ProgramRun run = Planelab(With(scene, c.args), scratch_);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // Comparing whole listings catches a leftover temporary as well as a new output such as
    // new.txt. The contents are compared separately, because an overwritten input would keep its
    // name.
    EXPECT_EQ(scratch_.Entries(), before);
    EXPECT_EQ(ReadText(gt()), gt_text);
    EXPECT_EQ(ReadText(planes()), planes_text);
    EXPECT_EQ(ReadText(config()), config_text);
  }
}

TEST_F(LabOutputs, TwoOutputsOnOneFileAreRefusedWhateverTheSpelling) {
  std::filesystem::create_directory(scratch_.File("dir"));
  // Through this link alias/a.out and dir/a.out are one file, which comparing the path texts alone
  // would miss.
  std::filesystem::create_directory_symlink(scratch_.File("dir"), scratch_.File("alias"));
  const std::string file = scratch_.File("dir/a.out");
  // The order matters: the first pass needs the file absent, and the second creates it and leaves
  // it there. With no file there is no inode to compare, so the match has to come from the
  // resolved directory and the name.
  for (const bool exists : {false, true}) {
    if (exists) WriteText(file, "kept\n");
    for (const std::string& other : {scratch_.File("dir/./a.out"), scratch_.File("dir//a.out"),
                                     scratch_.File("alias/a.out"), scratch_.File("alias/../dir/a.out")}) {
      SCOPED_TRACE(other + (exists ? " (file there)" : " (no file yet)"));
      const ProgramRun run = Planelab(With(kQuickRun, {"--json", file, "--csv", other}), scratch_);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
      EXPECT_NE(run.err.find("is given to two outputs (--json and --csv)"), std::string::npos) << run.err;
      // An absent file counts as empty text, which keeps ReadText from being called on a missing
      // path. On the second pass the old contents must survive the refusal.
      EXPECT_EQ(Exists(file) ? ReadText(file) : "", exists ? "kept\n" : "");
    }
  }
  // Standard output twice, and --plot, which reads the JSON back, with a JSON that is not a file.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::filesystem::create_symlink("/dev/stdout", scratch_.File("to_dev_stdout"));
  // In the first case one output is the dash and the other a link, so they are equal only once
  // both are recognised as standard output.
  for (const Case& c : {Case{{"--json", "-", "--csv", scratch_.File("to_dev_stdout")},
                             "is given to two outputs (--json and --csv)"},
                        Case{{"--json", "-", "--plot", scratch_.File("figures")}, "--plot reads the results back"}}) {
    SCOPED_TRACE(c.message);
    const ProgramRun run = Planelab(With(kQuickRun, c.args), scratch_);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  EXPECT_FALSE(Exists(scratch_.File("figures")));
}

// ---- Failures late and early ----------------------------------------------------------------------------

TEST_F(LabOutputs, AFailedWriteAtTheEndKeepsTheTableAndTheOtherOutputs) {
  // A full disk, through a link to /dev/full (a program that replaced what it is given would replace
  // the link, not the system's device).
  const std::string full = scratch_.File("full");
  // /dev/full can be opened, but writes to it fail with ENOSPC, so the error comes when the
  // results are written and not when the path is checked.
  std::filesystem::create_symlink("/dev/full", full);
  const std::string good = scratch_.File("good.json");
  const ProgramRun run = Planelab(With(kQuickRun, {"--csv", full, "--json", good}), scratch_);
  // One failed output is enough for status 1, even though the table and the JSON are complete.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("after"), std::string::npos) << run.out;  // the table came first
  EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
  // The whole text is compared: the message names the path as the user gave it, not /dev/full, and
  // carries the system's own words for the error.
  EXPECT_EQ(run.err, "planelab: " + full + ": cannot write: " + std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_TRUE(S_ISLNK(ModeOf(full)));
  EXPECT_EQ(json::parse(ReadText(good))["runs"][0]["trials"].size(), 1u);
}

TEST_F(LabOutputs, ANameTooLongForTheFileSystemFailsBeforeTheRun) {
  // The name is 300 + 4 = 304 bytes long, above the 255 that common Linux file systems allow for
  // one component.
  const std::string long_name = scratch_.File(std::string(300, 'n') + ".csv");
  const ProgramRun run = Planelab(With(kQuickRun, {"--csv", long_name, "--json", scratch_.File("r.json")}), scratch_);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");  // no table: nothing ran
  EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("longer than its file system allows"), std::string::npos) << run.err;
  // The empty listing covers r.json too: a bad path for one output must leave neither the other
  // output nor its temporary behind.
  EXPECT_EQ(scratch_.Entries(), std::vector<std::string>{});
}

// Every signal whose default action ends the process and that comes from outside it: from a terminal
// (INT, QUIT, HUP), kill (TERM, USR1, USR2), a timer (ALRM, VTALRM, PROF), a resource limit (XCPU, XFSZ).
// SIGPIPE is among them where it is not ignored; planelab ignores it (a reader that leaves fails one output).
TEST_F(LabOutputs, AnInterruptRemovesTheTemporariesAndEndsTheRunByItsSignal) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                  SIGXCPU, SIGXFSZ}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::string results = scratch_.File("r.json");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};  // QUIT, XCPU and XFSZ dump core by default
      ::setrlimit(RLIMIT_CORE, &no_core);
      // A study long enough to be interrupted, its outputs' temporaries made before it starts.
      const char* argv[] = {PLANELAB_BIN, "--trials", "200000", "--plane-param", "cp", "--threads", "1",
                            "--json", results.c_str(), nullptr};
      ::execv(PLANELAB_BIN, const_cast<char* const*>(argv));
      ::_exit(127);
    }
    bool temporary_seen = false;
    for (int wait_ms = 0; wait_ms < 20000 && !temporary_seen; wait_ms += 10) {
      temporary_seen = !Temporaries(scratch_).empty();
      if (!temporary_seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(temporary_seen) << "no temporary appeared next to " << results;
    ASSERT_EQ(::kill(pid, signal_number), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(Temporaries(scratch_), std::vector<std::string>{});
    EXPECT_FALSE(Exists(results));
  }
}

// ---- Standard output ------------------------------------------------------------------------------------

TEST(LabStandardOutput, AFullStandardOutputIsAFailureOfEveryProgram) {
  ScratchDir scratch;
  struct Case {
    std::string name;
    std::string command;
  };
  // planelab appears twice because its help text is printed without a study being run, and that
  // output can fail too.
  const std::vector<Case> cases = {
      {"planelab", Command(kQuickRun)},
      {"planelab", Command({"--help"})},
      {"planedemo", ShellQuote(PLANEDEMO_BIN)},
      {"planecheck", ShellQuote(PLANECHECK_BIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string err_file = scratch.File("stderr.capture");
    // Standard error goes to a file, as standard output is the stream under test. The shell
    // truncates that file on each pass, so a case sees only its own message.
    const int raw = std::system((c.command + " >/dev/full 2>" + ShellQuote(err_file)).c_str());
    // std::system returns a wait status, not an exit code, so it has to be decoded. A program
    // killed by a signal stops the test here.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 1);
    // planelab puts ": error" after its name; the other two programs print the name alone before
    // the same message.
    EXPECT_EQ(ReadText(err_file), c.name + (c.name == "planelab" ? ": error" : "") +
                                      ": cannot write to standard output\n");
  }
}

}  // namespace
