// planelab run as a process: sweeps, --plot and the progress bar.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"

namespace {

using nlohmann::json;
using planelab_test::Exists;
using planelab_test::ProgramRun;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::kSmallRun;
using planelab_test::Planelab;
using planelab_test::With;

// json::parse throws on text that is not valid JSON, so a truncated results file ends the calling
// test with an exception instead of a failed comparison.
json ReadJson(const std::string& path) { return json::parse(ReadText(path)); }

// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the variable is changed: the pointer from getenv leads into
    // the environment itself and may not survive the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back what the constructor found. A variable that did not exist is removed again rather
  // than left set to an empty text, which a program can tell apart from an unset one.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable when it is destroyed, while the first object still counts on
  // its own setting.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::string name_;
  // nullopt means the variable was not set at all; an empty string means it was set to nothing.
  std::optional<std::string> old_;
};

TEST(LabSweepProgram, EverySweepPointIsTheRunOfItsLevelInTheJsonTheCsvAndTheTable) {
  ScratchDir scratch;
  const ProgramRun run = Planelab(With(kSmallRun, {"--sweep", "meas-noise=0:0.02:3", "--json",
                                                   scratch.File("sweep.json"), "--csv", scratch.File("sweep.csv")}),
                                  scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const json sweep = ReadJson(scratch.File("sweep.json"));
  EXPECT_EQ(sweep["config"]["sweep"], "meas-noise=0:0.02:3");
  ASSERT_EQ(sweep["runs"].size(), 3u);
  // 0:0.02:3 gives a step of (0.02 − 0) / (3 − 1) = 0.01. The levels are kept as text because the
  // same spelling is passed to the single runs and looked for in the table and the CSV; the JSON
  // alone holds them as numbers, hence the stod below.
  const std::vector<std::string> levels = {"0", "0.01", "0.02"};
  for (std::size_t k = 0; k < levels.size(); ++k) {
    SCOPED_TRACE(levels[k]);
    const json& point = sweep["runs"][k];
    EXPECT_EQ(point["sweep"], (json{{"name", "meas-noise"}, {"value", std::stod(levels[k])}}));
    // The same trials as a run at that level alone.
    const std::string single = scratch.File("single" + std::to_string(k) + ".json");
    ASSERT_EQ(Planelab(With(kSmallRun, {"--meas-noise", levels[k], "--json", single}), scratch).status, 0);
    const json alone = ReadJson(single)["runs"][0];
    EXPECT_EQ(point["trials"], alone["trials"]);
    EXPECT_EQ(point["aggregate"], alone["aggregate"]);
    // The line break is part of the search: without it "meas-noise = 0" would also be found in the
    // heading "meas-noise = 0.01", and a missing first point would go unnoticed.
    EXPECT_NE(run.out.find("meas-noise = " + levels[k] + "\n"), std::string::npos) << run.out;
  }
  // Without measurement noise the truth fits exactly; with it the cost grows.
  const auto final_cost = [&](std::size_t k) {
    return sweep["runs"][k]["aggregate"]["methods"]["cp"]["final_cost"]["median"].get<double>();
  };
  // The bound is not zero because the solver works in doubles and leaves a rounding residue even
  // when the data are exact.
  EXPECT_LT(final_cost(0), 1e-12);
  EXPECT_LT(final_cost(1), final_cost(2));

  // CSV: the swept level is a column after the run, and each row holds its run's level.
  std::istringstream lines(ReadText(scratch.File("sweep.csv")));
  std::string line;
  bool header_seen = false;
  int rows = 0;
  while (std::getline(lines, line)) {
    // Lines starting with '#' are notes around the table; the first line that is neither empty nor
    // a note is taken as the header.
    if (line.empty() || line.front() == '#') continue;
    if (!header_seen) {
      // rfind with position 0 can match at the start of the line alone, so this is a prefix test.
      // Columns added after "phase" do not break it.
      EXPECT_EQ(line.rfind("run,meas-noise,trial,method,phase,", 0), 0u) << line;
      header_seen = true;
      continue;
    }
    const std::size_t run_index = std::stoul(line.substr(0, line.find(',')));
    // An assertion rather than an expectation, because run_index is used to index levels on the
    // next line.
    ASSERT_LT(run_index, levels.size()) << line;
    // The comma after the level ends the field, so that a row of run 0 must hold exactly "0" and
    // not a longer number such as "0.01".
    EXPECT_EQ(line.rfind(std::to_string(run_index) + "," + levels[run_index] + ",", 0), 0u) << line;
    ++rows;
  }
  // Per run: 3 trials × before/after (the statistics are in the aggregate file).
  EXPECT_EQ(rows, 3 * 3 * 2);
}

// `args` with option `name` set to `value`: its value replaced where it is given, or the two appended.
std::vector<std::string> Setting(std::vector<std::string> args, const std::string& name, const std::string& value) {
  // Comparing k + 1 with the size keeps args[k + 1] inside the vector and also holds for an empty
  // list, where size() − 1 would wrap around. The first match is replaced and ends the search.
  // Since args is taken by value, the caller's list stays as it was for the next level.
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k] == name) {
      args[k + 1] = value;
      return args;
    }
  }
  return With(args, {name, value});
}

struct SweptVariable {
  const char* sweep;                   // --sweep's value, two levels
  std::vector<std::string> options;    // what the variable needs besides the small run (a depth sensor)
};

// Every variable that can be swept, with --bounds and with --covariance: each level's bound, NEES, trials and
// aggregate are those of a run at that level alone, whether the level shapes the scene (its scale, the depth
// noise) or only the draws.
TEST(LabSweepProgram, EveryVariableAtEachLevelWithBoundsOrCovarianceIsTheRunOfThatLevel) {
  const std::vector<std::string> depth_camera = {"--sensor", "rgbd", "--image", "160x120"};
  const std::vector<SweptVariable> variables = {
      {"scene-scale=0.5:2:2", {}},          {"depth-noise-a=0.001:0.004:2", depth_camera},
      {"depth-noise-b=0.001:0.004:2", depth_camera}, {"plane-noise=0.02:0.05:2", {}},
      {"rot-noise=0.005:0.01:2", {}},       {"trans-noise=0.02:0.05:2", {}},
      {"meas-noise=0.01:0.02:2", {}},       {"outliers=0:0.2:2", {}},
  };
  ScratchDir scratch;
  for (const SweptVariable& variable : variables) {
    for (const char* evaluation : {"--bounds", "--covariance"}) {
      SCOPED_TRACE(std::string(variable.sweep) + " " + evaluation);
      // The sweep and the single runs are both built from this list, so they differ in nothing but
      // --sweep against the one option set to a level, apart from the file they write.
      const std::vector<std::string> study =
          With(With(kSmallRun, variable.options), {"--meas-noise", "0.01", evaluation});
      const ProgramRun run =
          Planelab(With(study, {"--sweep", variable.sweep, "--json", scratch.File("sweep.json")}), scratch);
      ASSERT_EQ(run.status, 0) << run.err;
      const json sweep = ReadJson(scratch.File("sweep.json"));
      ASSERT_EQ(sweep["runs"].size(), 2u);
      for (std::size_t k = 0; k < 2; ++k) {
        const json& point = sweep["runs"][k];
        const std::string name = point["sweep"]["name"];
        // dump() writes a double with enough digits to read back as the same double. The single
        // run therefore gets the very level the sweep used; a shortened number could change the
        // draws and fail the exact comparisons below.
        const std::string level = point["sweep"]["value"].dump();
        SCOPED_TRACE(name + " = " + level);
        const ProgramRun single =
            Planelab(With(Setting(study, "--" + name, level), {"--json", scratch.File("single.json")}), scratch);
        ASSERT_EQ(single.status, 0) << single.err;
        const json alone = ReadJson(scratch.File("single.json"))["runs"][0];
        for (const char* part : {"bounds", "point_bounds", "trials", "aggregate"}) {
          // value() gives null for a part that is absent, so a part missing from both runs
          // compares equal and one missing from a single side does not. That alone would accept
          // bounds that were never written, which is why their presence is checked separately
          // below.
          EXPECT_EQ(point.value(part, json()), alone.value(part, json())) << part;
        }
        EXPECT_EQ(point.contains("bounds"), std::string(evaluation) == "--bounds");
      }
    }
  }
}

TEST(LabSweepProgram, ASweepIsReproducedFromItsJson) {
  ScratchDir scratch;
  ASSERT_EQ(Planelab(With(kSmallRun, {"--sweep", "rot-noise=0.02:0:2", "--json", scratch.File("first.json")}), scratch)
                .status,
            0);
  // The second run gets its sweep from the config stored in the first file. Timings differ between
  // any two runs, so they have to stay out of the JSON for the files to match byte for byte.
  const ProgramRun again = Planelab({"--config", scratch.File("first.json"), "--omit-timings", "--json",
                                     scratch.File("again.json")},
                                    scratch);
  ASSERT_EQ(again.status, 0) << again.err;
  // The whole text is compared, the recorded command included: the file written through --config
  // must name the same command as the first one, although it was started differently.
  EXPECT_EQ(ReadText(scratch.File("first.json")), ReadText(scratch.File("again.json")));
  EXPECT_NE(ReadJson(scratch.File("first.json"))["command"].get<std::string>().find("--sweep rot-noise=0.02:0:2"),
            std::string::npos);
}

TEST(LabSweepProgram, ABadSweepIsAUsageError) {
  ScratchDir scratch;
  struct Case {
    std::string sweep;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"cameras=2:10:3", "--sweep: 'cameras' cannot be swept"},
      {"meas-noise=0:0.05", "--sweep: expected NAME=FROM:TO:COUNT"},
      {"meas-noise=-0.01:0.01:3", "--sweep: meas-noise: '-0.01' is out of range"},
      {"meas-noise=0:1:1001", "--sweep: COUNT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sweep);
    // A refused sweep must leave no trace of a run: nothing on standard output, one line on
    // standard error and no JSON file. Status 2 sets it apart from the status 1 that an unusable
    // plot directory gives further down.
    const ProgramRun run = Planelab({"--sweep", c.sweep, "--json", scratch.File("out.json")}, scratch);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(scratch.File("out.json")));
  }
}

TEST(LabPlotProgram, PlotWritesTheJsonIntoItsDirectoryAndTheFiguresBesideIt) {
  ScratchDir scratch;
  const std::string figures = scratch.File("figures");  // made by planelab
  const ProgramRun run =
      Planelab(With(kSmallRun, {"--sweep", "meas-noise=0:0.02:2", "--plot", figures}), scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("meas-noise = 0.02"), std::string::npos);
  EXPECT_NE(run.err.find("planelab: drawing the figures with "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("planelab: figures written to " + figures), std::string::npos) << run.err;
  // The command that draws them again names the interpreter that drew them, and it runs as given.
  const std::string again_prefix = "planelab: to draw them again: ";
  const std::size_t again = run.err.find(again_prefix);
  ASSERT_NE(again, std::string::npos) << run.err;
  // The command is the rest of its line. Its length is the position of the line break minus the
  // start of the message minus the length of the prefix.
  const std::string command = run.err.substr(again + again_prefix.size(),
                                             run.err.find('\n', again) - again - again_prefix.size());
  const std::size_t drawn_with = run.err.find("planelab: drawing the figures with ");
  // 35 is the length of "planelab: drawing the figures with ", its last space included; the
  // interpreter is the word from there to the next space. Rewording that message means changing
  // this number in all three places.
  const std::string python = run.err.substr(drawn_with + 35, run.err.find(' ', drawn_with + 35) - drawn_with - 35);
  EXPECT_EQ(command.rfind(python + " ", 0), 0u) << command;
  EXPECT_NE(command.find(" " + figures + "/planelab.json " + figures), std::string::npos) << command;
  // One figure is deleted first, since the file left by the first run would otherwise satisfy the
  // check even if the printed command drew nothing.
  std::filesystem::remove(figures + "/cost_per_iteration.svg");
  EXPECT_EQ(planelab_test::RunShell(command, scratch).status, 0);
  EXPECT_TRUE(Exists(figures + "/cost_per_iteration.svg"));
  EXPECT_EQ(ReadJson(figures + "/planelab.json")["runs"].size(), 2u);
  // Two levels give one before/after figure each, with the level in its name, and one figure of
  // the errors against the swept variable. The run without a sweep below has a plain
  // errors_before_after and no errors_vs figure.
  for (const char* stem : {"cost_per_iteration", "errors_before_after_meas-noise_0",
                           "errors_before_after_meas-noise_0.02", "errors_vs_meas-noise"}) {
    EXPECT_TRUE(Exists(figures + "/" + stem + ".svg")) << stem;
    EXPECT_TRUE(Exists(figures + "/" + stem + ".png")) << stem;
  }

  // With --json the results go there alone, and the figures are drawn from that file.
  const std::string more = scratch.File("more");
  ASSERT_EQ(Planelab(With(kSmallRun, {"--plot", more, "--json", scratch.File("out.json")}), scratch).status, 0);
  EXPECT_TRUE(Exists(scratch.File("out.json")));
  EXPECT_FALSE(Exists(more + "/planelab.json"));
  EXPECT_TRUE(Exists(more + "/errors_before_after.svg"));
  EXPECT_FALSE(Exists(more + "/errors_vs_meas-noise.svg"));
}

TEST(LabPlotProgram, WithoutAUsableInterpreterTheResultsAreWrittenAndTheRunSucceeds) {
  ScratchDir scratch;
  // /bin/false fails whatever its arguments, so it cannot pass as an interpreter that imports
  // matplotlib. Both variables must be set before planelab starts, because a process receives its
  // environment at launch; they are restored in reverse order when the test ends.
  const ScopedVariable python("PLANELAB_PYTHON", "/bin/false");
  const ScopedVariable path("PATH", "");
  const std::string figures = scratch.File("figures");
  const ProgramRun run =
      Planelab(With(kSmallRun, {"--plot", figures, "--csv", scratch.File("out.csv")}), scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("before"), std::string::npos);
  EXPECT_EQ(planelab_test::CountLines(run.err), 1) << run.err;
  EXPECT_NE(run.err.find("planelab: warning: no figures drawn (the results are written): no Python interpreter "
                         "imports matplotlib (tried /bin/false, from PLANELAB_PYTHON)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(ReadJson(figures + "/planelab.json")["runs"][0]["trials"].size(), 3u);
  EXPECT_TRUE(Exists(scratch.File("out.csv")));
  EXPECT_FALSE(Exists(figures + "/cost_per_iteration.svg"));
}

TEST(LabPlotProgram, APlotDirectoryThatCannotBeMadeFailsBeforeTheRun) {
  ScratchDir scratch;
  planelab_test::WriteText(scratch.File("a_file"), "");
  struct Case {
    std::string directory;
    std::string message;
  };
  // An existing ordinary file cannot become the directory, and a missing parent is refused
  // although planelab does make the last directory of the path, as the first plot test shows.
  const std::vector<Case> cases = {
      {scratch.File("a_file"), "is not a directory"},
      {scratch.File("no_such_parent/figures"), "its directory does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    const ProgramRun run = Planelab({"--plot", c.directory}, scratch);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // The refused path must not have been made in part either.
  EXPECT_FALSE(Exists(scratch.File("no_such_parent")));
}

// Runs planelab with standard output and error on a pseudo-terminal; returns what it wrote there.
std::string RunOnTerminal(const std::vector<std::string>& args, int& status) {
  int terminal = -1;
  // The child continues from here with pid 0 and the pseudo-terminal as its standard streams,
  // while the parent reads the other end through `terminal`.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> texts = With({PLANELAB_BIN}, args);
    // execv takes an array of mutable pointers ended by a null pointer. They point into `texts`,
    // which must not change once they are collected.
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    ::execv(PLANELAB_BIN, argv.data());
    ::_exit(127);
  }
  std::string output;
  // When no child could be started, status keeps the caller's value; the test below sets it to −1
  // beforehand so that this shows as a failure.
  if (pid < 0) return output;
  char buffer[4096];
  // The output is read to its end before waitpid. A child that fills the terminal's buffer blocks
  // until someone reads, so waiting for it first could hang both processes.
  for (;;) {
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child has closed its side
    }
  }
  ::close(terminal);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  // The exit code is meaningful only for a child that exited by itself; one ended by a signal is
  // reported as −1.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

TEST(LabProgressProgram, TheBarShowsOnATerminalAndNotInRedirectedOutput) {
  // Both runs below get these same arguments, so the kind of output they write to is what decides
  // whether the bar appears.
  const std::vector<std::string> args = With(kSmallRun, {"--sweep", "meas-noise=0:0.01:2", "--threads", "2"});
  int status = -1;
  const std::string terminal = RunOnTerminal(args, status);
  EXPECT_EQ(status, 0) << terminal;
  // The carriage return takes the cursor back to the start of the line, which lets the bar be
  // redrawn in place.
  EXPECT_NE(terminal.find("\r[......"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("]  6/6 trials, "), std::string::npos) << terminal;  // 2 points × 3 trials
  EXPECT_NE(terminal.find(" in all"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("meas-noise = 0.01"), std::string::npos) << terminal;

  ScratchDir scratch;
  const ProgramRun redirected = Planelab(args, scratch);
  EXPECT_EQ(redirected.status, 0);
  EXPECT_EQ(redirected.err, "");
  EXPECT_EQ(redirected.out.find('\r'), std::string::npos);
  EXPECT_EQ(redirected.out.find("trials/s"), std::string::npos);
}

}  // namespace
