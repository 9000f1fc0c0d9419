// Figures: starting programs without a shell, choosing the Python interpreter, and the plotting script
// run on the results fixtures in plot/.
#include "planarkit/lab/outputs/plotting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lab_test_support.h"
#include "plot_script_support.h"
#include "planarkit/lab/config/config_json.h"

namespace {

using planarkit::lab::ChildOutput;
using planarkit::lab::FindMatplotlibPython;
using planarkit::lab::FindPlotScript;
using planarkit::lab::PlotScriptLocation;
using planarkit::lab::PythonCandidates;
using planarkit::lab::RunProgram;
using planelab_test::LabPlotScript;
using planelab_test::ReadText;
using planelab_test::ScratchDir;
using planelab_test::WriteText;

// A shell script standing in for a program, made executable or not.
std::string Script(const ScratchDir& scratch, const std::string& name, const std::string& body,
                   bool executable = true) {
  // The name may carry a directory, as in "a/python3", which puts several files of one base name
  // under one scratch directory.
  const std::string path = scratch.File(name);
  // The parent directories must exist before the file is written; for a plain name this is the
  // scratch directory itself, and creating a directory that already exists does no harm.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The "#!" line lets the system start the file directly as a program, so a caller that uses no
  // shell can still run it.
  WriteText(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  // Mode 0644 leaves the file readable but with no execute bit at all, so starting it is refused
  // even for root.
  return path;
}

// Two kinds of outcome are kept apart: a child that ran to its own exit gives a value, whatever
// its code, while one that never started or was ended by a signal gives an error with a text.
TEST(LabPlotting, RunProgramPassesArgumentsAsTheyAreAndReportsHowTheChildEnded) {
  ScratchDir scratch;
  // Full paths are needed here, since a bare name is not searched for on PATH.
  EXPECT_EQ(RunProgram({"/bin/true"}, ChildOutput::kSilent).value(), 0);
  EXPECT_EQ(RunProgram({"/bin/false"}, ChildOutput::kSilent).value(), 1);
  // A status other than 0 and 1 shows that the child's own code comes through, not just success or
  // failure.
  EXPECT_EQ(RunProgram({Script(scratch, "seven", "exit 7")}, ChildOutput::kSilent).value(), 7);

  // No shell between: blanks, quotes and '$' reach the child unchanged.
  const std::string echo = Script(scratch, "echo_args", "printf '%s|%s' \"$1\" \"$2\" > \"$3\"");
  // The child writes to a file named by its third argument, so the check does not depend on its
  // output, which is run silent here.
  const std::string out = scratch.File("args.txt");
  // The script joins its first two arguments with '|', so "a b" and "c'd $HOME" must give exactly
  // "a b|c'd $HOME". A shell in between would split the first at the blank, stumble on the lone
  // quote and replace $HOME.
  ASSERT_EQ(RunProgram({echo, "a b", "c'd $HOME", out}, ChildOutput::kSilent).value(), 0);
  EXPECT_EQ(ReadText(out), "a b|c'd $HOME");

  // The message is a part of the expected error text, not the whole of it, so the error may also
  // name the program or the cause.
  struct Failure {
    std::vector<std::string> argv;
    std::string message;
  };
  // The last case does start: $$ is the process id of the script's own shell, so it kills itself
  // with signal 9 and has no exit code to report. An empty argument list must be caught before
  // there is a program name to use.
  const std::vector<Failure> failures = {
      {{}, "no program to run"},
      {{scratch.File("missing")}, "cannot be started"},
      {{Script(scratch, "not_executable", "exit 0", false)}, "cannot be started"},
      {{"python3"}, "cannot be started"},  // a bare name: no PATH search
      {{Script(scratch, "killed", "kill -9 $$")}, "ended by signal 9"},
  };
  for (const Failure& failure : failures) {
    SCOPED_TRACE(failure.message);
    const auto status = RunProgram(failure.argv, ChildOutput::kSilent);
    // A fatal check, because the next line reads the error, which is there only when the call
    // failed.
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().Text().find(failure.message), std::string::npos) << status.error().Text();
  }
}

// Each directory below stands for one way a PATH entry can give a candidate or fail to. The
// candidates are only listed here, not run, so scripts that just exit are enough.
TEST(LabPlotting, CandidatesComeFromTheVariableAloneOrFromPathThenTheSystemPython) {
  ScratchDir scratch;
  const std::string a = Script(scratch, "a/python3", "exit 0");
  // The right name without the execute bit: b must be passed over, both when PATH is listed and
  // when a bare name is looked up.
  Script(scratch, "b/python3", "exit 0", /*executable=*/false);
  // A directory on PATH with no python3 in it.
  std::filesystem::create_directories(scratch.File("c"));
  std::filesystem::create_directories(scratch.File("d"));
  // Resolved, this link is a's file, so d adds no second entry and the expected lists name a once,
  // by the path found first.
  std::filesystem::create_symlink(a, scratch.File("d/python3"));  // the same interpreter as a's
  const std::string e = Script(scratch, "e/python3", "exit 0");
  const std::string e_directory = scratch.File("e");
  const std::string system = Script(scratch, "system/python3", "exit 0");
  // The entries in order: a is taken, b is not executable, c is empty, "::" holds an empty entry,
  // d repeats a, "e/" is taken, and the final ':' leaves another empty entry. The expected path
  // for e has a single slash in spite of the trailing one here, and the empty entries add nothing.
  const std::string path = scratch.File("a") + ":" + scratch.File("b") + ":" + scratch.File("c") + "::" +
                           scratch.File("d") + ":" + scratch.File("e") + "/:";
  // With b in front, a lookup that stopped at the first file of the right name would give b's
  // instead of a's.
  const std::string b_then_path = scratch.File("b") + ":" + path;

  // The variable and PATH are C strings because an unset environment variable is a null pointer,
  // which a std::string could not tell from an empty one. The pointers borrow from the strings
  // above, which must outlive the table.
  struct Case {
    std::string label;
    const char* variable;
    const char* path;
    std::string system_python;
    std::vector<std::string> expected;
  };
  // A variable that is set gives exactly one candidate, even if it names no working interpreter:
  // neither PATH nor the system Python is added as a fallback. An empty variable counts as unset.
  // The system Python comes last, is dropped when its file is missing, and is not repeated when
  // PATH has already given it, as the last case shows with e.
  const std::vector<Case> cases = {
      {"variable set", "/opt/python/bin/python3", path.c_str(), system, {"/opt/python/bin/python3"}},
      {"variable set to a non-interpreter", "/bin/false", "", system, {"/bin/false"}},
      // A bare name is looked up on PATH, skipping b's python3, which is not executable.
      {"variable a bare name on PATH", "python3", b_then_path.c_str(), system, {a}},
      {"variable a bare name not on PATH", "no-such-python", path.c_str(), system, {"no-such-python"}},
      {"variable empty", "", path.c_str(), system, {a, scratch.File("e") + "/python3", system}},
      {"variable unset", nullptr, path.c_str(), system, {a, scratch.File("e") + "/python3", system}},
      {"no PATH", nullptr, nullptr, system, {system}},
      {"empty PATH, no system python", nullptr, "", scratch.File("missing/python3"), {}},
      {"system python already on PATH", nullptr, e_directory.c_str(), e, {e}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The vectors are compared whole, so order, duplicates and surplus entries all count.
    EXPECT_EQ(PythonCandidates(c.variable, c.path, c.system_python), c.expected);
  }
}

TEST(LabPlotting, TheFirstCandidateThatImportsMatplotlibIsChosen) {
  ScratchDir scratch;
  // Succeeds only for the probe planelab runs: -c with code importing matplotlib.
  const std::string probe_body =
      "[ \"$1\" = -c ] || exit 1\ncase \"$2\" in *'import matplotlib'*) exit 0;; esac\nexit 1";
  // Both scripts answer the probe alike, so only their place in the list can decide between them.
  const std::string good = Script(scratch, "good/python3", probe_body);
  const std::string also_good = Script(scratch, "also_good/python3", probe_body);
  // Fails as a real interpreter without the module does: a message on the error stream and exit
  // status 1.
  const std::string without = Script(scratch, "without/python3", "echo 'No module named matplotlib' >&2\nexit 1");

  // The three leading candidates fail in different ways: one cannot be started, one is no
  // interpreter and one lacks the module. None of them may end the search before it reaches the
  // good one.
  EXPECT_EQ(FindMatplotlibPython({scratch.File("missing"), "/bin/false", without, good, also_good}), good);
  // The same two scripts in the reverse order give the other one, so the choice follows the list.
  EXPECT_EQ(FindMatplotlibPython({also_good, good}), also_good);
  // No suitable interpreter is an ordinary result, an empty optional, and so is an empty list of
  // candidates.
  EXPECT_EQ(FindMatplotlibPython({"/bin/false", without}), std::nullopt);
  EXPECT_EQ(FindMatplotlibPython({}), std::nullopt);
}

// The source tree's copy, as the build fixed it.
std::string SourceTreeScript() {
  return (std::filesystem::path(PLOT_FIXTURES) / "../../../scripts/planelab_plot.py").lexically_normal().string();
}

TEST(LabPlotting, TheScriptIsTheSourceTreesForTheBuildTreeAndThePrefixsForAnInstall) {
  ScratchDir scratch;
  // A copy planted where the old search looked first, beside a program outside both places.
  std::filesystem::create_directories(scratch.File("share/planarkit"));
  WriteText(scratch.File("share/planarkit/planelab_plot.py"), "");
  struct Case {
    std::string executable;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {PLANELAB_BIN, SourceTreeScript()},
      {"/opt/lab/bin/planelab", "/opt/lab/share/planarkit/planelab_plot.py"},
      {"/opt/lab/bin/../bin/planelab", "/opt/lab/share/planarkit/planelab_plot.py"},
      {scratch.File("x/planelab"), std::nullopt},
      {scratch.File("planelab"), std::nullopt},
      {"/opt/lab/planelab", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(PlotScriptLocation(c.executable), c.expected);
  }
  // The test program is of the build tree too.
  EXPECT_EQ(FindPlotScript(), SourceTreeScript());
  std::filesystem::create_directories(scratch.File("prefix/bin"));
  std::filesystem::create_directories(scratch.File("prefix/share/planarkit"));
  EXPECT_EQ(FindPlotScript(scratch.File("prefix/bin/planelab")), std::nullopt);  // not there yet
  WriteText(scratch.File("prefix/share/planarkit/planelab_plot.py"), "");
  EXPECT_EQ(FindPlotScript(scratch.File("prefix/bin/planelab")),
            scratch.File("prefix/share/planarkit/planelab_plot.py"));
}

// A planelab copied out of its build tree into <dir>/x, with a script planted in <dir>/share/planarkit: the
// program runs no script at all, and says why.
TEST(LabPlotting, AProgramOutsideItsBuildTreeAndAnyPrefixRunsNoPlantedScript) {
  ScratchDir scratch;
  std::filesystem::create_directories(scratch.File("x"));
  const std::string program = scratch.File("x/planelab");
  std::filesystem::copy_file(PLANELAB_BIN, program);
  ::chmod(program.c_str(), 0755);
  std::filesystem::create_directories(scratch.File("share/planarkit"));
  WriteText(scratch.File("share/planarkit/planelab_plot.py"), "");
  const std::string log = scratch.File("python.log");
  const std::string python = Script(scratch, "fake-python", "echo \"$@\" >> " + planelab_test::ShellQuote(log));
  const planelab_test::ProgramRun run = planelab_test::RunShell(
      "PLANELAB_PYTHON=" + planelab_test::ShellQuote(python) + " " +
          planelab_test::ShellCommand(program, {"--trials", "1", "--cameras", "5", "--planes", "3", "--plot",
                                                scratch.File("figures")}),
      scratch);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("is neither in its build tree nor in an install's bin directory"), std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(log)) << ReadText(log);
  EXPECT_TRUE(std::filesystem::exists(scratch.File("figures/planelab.json")));
}

// sweep_results.json has the layout of format_version 2, single_run.json that of version 1.
TEST_F(LabPlotScript, ASweepGivesCostErrorsAtEachPointAndErrorsAgainstTheLevel) {
  const std::string figures = scratch_.File("figures");  // made by the script
  ASSERT_EQ(Plot(PLOT_FIXTURES "/sweep_results.json", figures), 0);
  // The order of these names does not matter to ExpectFigures, which looks each one up in a set.
  const std::vector<std::string> methods = {"cp", "hesse", "quat", "anchored"};
  std::vector<std::string> with_before = methods;
  with_before.insert(with_before.begin(), "before");
  std::vector<std::string> with_initial_guess = methods;
  with_initial_guess.insert(with_initial_guess.begin(), "before (initial guess)");
  with_initial_guess.push_back("25th–75th percentile (band)");  // the bands' legend entry
  ExpectFigures(figures,
                {"cost_per_iteration", "errors_before_after_meas-noise_0", "errors_before_after_meas-noise_0.02",
                 "errors_vs_meas-noise"},
                {methods, with_before, with_before, with_initial_guess},
                {{"Cost per iteration, median over 3 trials", "meas-noise = 0", "meas-noise = 0.02", "(m²)",
                  "the cost is 0 (below 1e-20 m²)"},
                 {"at meas-noise = 0,", "(deg)", "(m)", "(rad)"},
                 {"at meas-noise = 0.02,", "(deg)", "(m)", "(rad)"},
                 {"measurement noise σ (m)", "0.02", "(deg)", "Plane normal", "Plane at its patch",
                  "Absolute trajectory error"}});
}

// A sweep run with --bounds adds the pooled RMS against the bound of each bounded figure; the pooled RMS is
// taken from the aggregate where the file has it and from the trials where it has not.
TEST_F(LabPlotScript, ASweepWithBoundsDrawsThePooledRmsAgainstTheBound) {
  // The fixture is parsed, changed in memory and saved under a new name in the scratch directory;
  // the file in the source tree stays as it is.
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  for (nlohmann::json& run : results["runs"]) {
    // The run's own noise level scales all the values below. At 0.02 the bounds are 0.3 degrees
    // and 0.03 m, and the pooled trajectory RMS is 0.032 m with a standard error of 0.002 m; at
    // level 0 all of them are 0.
    const double sigma = run["sweep"]["value"].get<double>();
    run["bounds"] = {{"status", "bounded"}, {"rms", {{"plane_normal_deg", 15.0 * sigma}, {"ate_m", 1.5 * sigma}}}};
    // Only the trajectory error of cp gets a pooled RMS in the aggregate here, so that one figure
    // takes the first route and the others are left to the second.
    run["aggregate"]["methods"]["cp"]["after"]["ate_m"]["pooled_rms"] = 1.6 * sigma;
    run["aggregate"]["methods"]["cp"]["after"]["ate_m"]["pooled_rms_se"] = 0.1 * sigma;
  }
  WriteText(scratch_.File("bounded.json"), results.dump());
  const std::string figures = scratch_.File("bounded");
  ASSERT_EQ(Plot(scratch_.File("bounded.json"), figures), 0);
  const std::vector<std::string> methods = {"cp", "hesse", "quat", "anchored"};
  std::vector<std::string> with_before = methods;
  with_before.insert(with_before.begin(), "before");
  std::vector<std::string> with_initial_guess = methods;
  with_initial_guess.insert(with_initial_guess.begin(), "before (initial guess)");
  std::vector<std::string> with_bound = methods;
  with_bound.push_back("Cramér–Rao bound (first order)");
  ExpectFigures(figures,
                {"cost_per_iteration", "errors_before_after_meas-noise_0", "errors_before_after_meas-noise_0.02",
                 "errors_vs_meas-noise", "rms_vs_bound_meas-noise"},
                {methods, with_before, with_before, with_initial_guess, with_bound},
                {{},
                 {},
                 {},
                 {},
                 {"Pooled RMS after the adjustment against the Cramér–Rao bound", "Plane normal",
                  "Absolute trajectory error", "pooled RMS"}});
}

TEST_F(LabPlotScript, ASingleRunGivesCostAndErrorsAndLeavesOutValuesThatAreNotFinite) {
  const std::string figures = scratch_.File("figures");
  // The directory exists before the script runs, where the sweep leaves it to the script: both
  // must work.
  std::filesystem::create_directories(figures);
  ASSERT_EQ(Plot(PLOT_FIXTURES "/single_run.json", figures), 0);
  // With a single run there is no level to plot against, so the figure of errors over the level is
  // missing and the file names carry no level.
  ExpectFigures(figures, {"cost_per_iteration", "errors_before_after"},
                {{"cp", "hesse"}, {"before", "cp", "hesse"}},
                {{"median over 3 trials"}, {"1 value(s) not finite, left out", "Camera rotation"}});
}

// A run aggregated over converged trials (format_version 3) plots each method's errors over those: the
// trial stopped at the iteration limit is left out, and the panel says so.
TEST_F(LabPlotScript, ErrorPanelsLeaveOutTheTrialsTheAggregateLeavesOut) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/single_run.json"));
  results["format_version"] = 3;
  // Without this entry the changed termination below would not matter: it is what says that the
  // aggregate covers converged trials only.
  results["runs"][0]["aggregate"]["aggregated_over"] = "converged";
  // One trial of one method is changed, so the note must count 1 and name hesse alone.
  results["runs"][0]["trials"][1]["methods"]["hesse"]["termination"] = "NO_CONVERGENCE: Maximum iterations.";
  const std::string path = scratch_.File("converged.json");
  WriteText(path, results.dump());
  const std::string figures = scratch_.File("figures");
  // Started directly because Plot passes no options; with only SVG asked for, the texts can be
  // read without drawing the PNG files.
  const auto status = RunProgram({python_, script_, "--formats", "svg", path, figures}, ChildOutput::kErrorsShown);
  ASSERT_TRUE(status.ok() && status.value() == 0);
  const std::vector<std::string> texts = SvgTexts(figures + "/errors_before_after.svg");
  const auto count = std::count_if(texts.begin(), texts.end(), [](const std::string& text) {
    return text.find("hesse: 1 not converged, left out") != std::string::npos;
  });
  // The cast makes both sides signed, as std::count_if returns a signed count.
  EXPECT_EQ(count, static_cast<long>(results["figure_labels"].size()));  // once in every panel
  // No cp trial was changed, so no panel may carry a note that begins with its name.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("cp: ") != std::string::npos; }),
            0);
}

// A run on observations without a ground truth holds no error figure: the cost alone is drawn.
TEST_F(LabPlotScript, ResultsWithoutErrorFiguresGiveTheCostAlone) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/single_run.json"));
  // The list is emptied, not removed: a file with no figure_labels at all is refused.
  results["figure_labels"] = nlohmann::json::array();
  for (nlohmann::json& trial : results["runs"][0]["trials"]) {
    trial["before"] = nlohmann::json::object();
    // The pairs that items() gives refer to the parsed document, so this assignment changes
    // `results` itself. "before" and "after" are emptied together with the labels to keep the file
    // consistent.
    for (auto& method : trial["methods"].items()) method.value()["after"] = nlohmann::json::object();
  }
  WriteText(scratch_.File("no_figures.json"), results.dump());
  const std::string figures = scratch_.File("no_figures");
  ASSERT_EQ(Plot(scratch_.File("no_figures.json"), figures), 0);
  ExpectFigures(figures, {"cost_per_iteration"}, {{"cp", "hesse"}}, {{"median over 3 trials"}});
}

// With --covariance the sweep's runs hold each method's aggregate NEES: one more figure, the average NEES per
// degree of freedom against the level with the band shaded, for the methods that have one (the level of zero
// noise has none).
TEST_F(LabPlotScript, ASweepWithCovariancesGivesNeesAgainstTheLevel) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  // The band is 0.9 to 1.1 times the degrees of freedom, so each band divided by its dof is 0.9 to
  // 1.1. The means used below lie within it: 6.1 / 6 is about 1.02, 2.9 / 3 about 0.97 and 40 / 39
  // about 1.03.
  auto summary = [](double mean, int dof) {
    return nlohmann::json{{"mean", mean}, {"band_low", 0.9 * dof}, {"band_high", 1.1 * dof}, {"inside", 1.0},
                          {"dof", dof},   {"trials", 3},          {"block_means", {mean}}};
  };
  // Only two methods of one run get a NEES: quat and anchored, and the run at index 0, stay
  // without, and the script must cope with the gaps.
  for (const char* method : {"cp", "hesse"}) {
    results["runs"][1]["aggregate"]["methods"][method]["nees"] = {
        {"pose", summary(6.1, 6)}, {"plane", summary(2.9, 3)}, {"joint", summary(40.0, 39)}, {"trials_without", 0}};
  }
  const std::string file = scratch_.File("with_nees.json");
  {
    // The enclosing block closes the stream, and so writes out its buffer, before the script opens
    // the file.
    std::ofstream out(file);
    out << results.dump();
  }
  const std::string figures = scratch_.File("figures");
  ASSERT_EQ(Plot(file, figures), 0);
  const std::vector<std::string> methods = {"cp", "hesse", "quat", "anchored"};
  std::vector<std::string> with_before = methods;
  with_before.insert(with_before.begin(), "before");
  std::vector<std::string> with_initial_guess = methods;
  with_initial_guess.insert(with_initial_guess.begin(), "before (initial guess)");
  ExpectFigures(figures,
                {"cost_per_iteration", "errors_before_after_meas-noise_0", "errors_before_after_meas-noise_0.02",
                 "errors_vs_meas-noise", "nees_vs_meas-noise"},
                {methods, with_before, with_before, with_initial_guess,
                 {"cp", "hesse", "95% band of a consistent estimator"}},
                {{}, {}, {}, {}, {"NEES, free poses (6 dof each)", "NEES, planes (3 dof each)", "NEES, whole state",
                                  "average NEES / dof", "measurement noise σ (m)"}});
}

// The panels take their titles, axis labels and units from the file's figure_labels, not from a list of
// the script's own; a file without them is refused.
TEST_F(LabPlotScript, ErrorPanelsShowTheTitlesLabelsAndUnitsTheResultsFileGives) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/single_run.json"));
  ASSERT_TRUE(results.contains("figure_labels"));
  for (nlohmann::json& entry : results["figure_labels"]) {
    // The key is copied because the new texts are built from it; it stays unchanged in the file,
    // since the errors are found by it.
    const std::string key = entry["key"];
    entry["title"] = "Title of " + key;
    entry["label"] = "label of " + key;
    entry["unit"] = "unit-" + key;
  }
  WriteText(scratch_.File("relabelled.json"), results.dump());
  const std::string figures = scratch_.File("relabelled");
  ASSERT_EQ(Plot(scratch_.File("relabelled.json"), figures), 0);
  const std::vector<std::string> texts = SvgTexts(figures + "/errors_before_after.svg");
  const std::set<std::string> shown(texts.begin(), texts.end());
  for (const std::string key : {"plane_normal_deg", "rotation_deg", "ate_m", "structure"}) {
    EXPECT_EQ(shown.count("Title of " + key), 1u) << key;
    // The axis text is the label with the unit in brackets, such as "label of ate_m (unit-ate_m)".
    EXPECT_EQ(shown.count("label of " + key + " (unit-" + key + ")"), 1u) << key;
  }
  // The fixture's own titles must be gone; if one still appeared, it would have come from the
  // script.
  EXPECT_EQ(shown.count("Plane normal"), 0u);
  EXPECT_EQ(shown.count("Camera rotation"), 0u);

  results.erase("figure_labels");
  WriteText(scratch_.File("unlabelled.json"), results.dump());
  const std::string none = scratch_.File("unlabelled");
  EXPECT_EQ(Plot(scratch_.File("unlabelled.json"), none), 1);
  // Passes when the directory was never made or was left empty. The existence test has to come
  // first, because is_empty throws on a missing path.
  EXPECT_FALSE(std::filesystem::exists(none) && !std::filesystem::is_empty(none));
}

// Every figure's caption names the settings that differ from planelab's defaults, and only those; the
// swept option is the figure's axis or panel title instead.
TEST_F(LabPlotScript, CaptionsNameEverySettingThatDiffersFromTheDefaults) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  nlohmann::json& config = results["config"];
  // update overwrites keys that are present and adds the rest. The last two, plane-noise and fov,
  // are set to their default values, so being written in the file must not be enough to be named.
  config.update({{"rot-noise", 0.01}, {"outliers", 0.1}, {"robust", "cauchy"}, {"robust-scale", 0.2},
                 {"offset", 1000.0}, {"visibility", "all"}, {"plane-noise", 0.0}, {"fov", 80.0}});
  WriteText(scratch_.File("settings.json"), results.dump());
  const std::string figures = scratch_.File("settings");
  ASSERT_EQ(Plot(scratch_.File("settings.json"), figures), 0);
  const std::vector<std::string> named = {"rot-noise 0.01 rad", "outliers 0.1", "robust cauchy",
                                          "robust-scale 0.2 m", "offset 1000 m", "visibility all"};
  for (const char* stem : {"cost_per_iteration", "errors_before_after_meas-noise_0", "errors_vs_meas-noise"}) {
    SCOPED_TRACE(stem);
    std::string all;
    // The texts are joined with a newline after each, so a setting is found wherever the caption
    // stands but must lie within one text.
    for (const std::string& text : SvgTexts(figures + "/" + stem + ".svg")) all += text + "\n";
    for (const std::string& setting : named) EXPECT_NE(all.find(setting), std::string::npos) << setting << "\n" << all;
    // At their defaults, or swept: not named.
    for (const char* left_out : {"plane-noise", "fov", "meas-noise 0", "trans-noise"}) {
      // "meas-noise 0" does not clash with the panel title, which reads "meas-noise = 0".
      EXPECT_EQ(all.find(left_out), std::string::npos) << left_out << "\n" << all;
    }
  }
}

// The script's defaults for its captions are planelab's own.
TEST_F(LabPlotScript, TheCaptionDefaultsArePlanelabsDefaults) {
  const std::string out = scratch_.File("defaults.json");
  // With -c, argv[0] is "-c" itself, so argv[1] is the script's directory and argv[2] the output
  // file. Adding the directory to the search path is what lets the script be imported as a module;
  // v[0] is the default in each entry.
  const std::string dump =
      "import json, sys; sys.path.insert(0, sys.argv[1]); import planelab_plot; "
      "json.dump({k: v[0] for k, v in planelab_plot.CAPTION_SETTINGS.items()}, open(sys.argv[2], 'w'))";
  const auto status = RunProgram({python_, "-c", dump, std::filesystem::path(script_).parent_path().string(), out},
                                 ChildOutput::kErrorsShown);
  ASSERT_TRUE(status.ok() && status.value() == 0);
  const nlohmann::json script_defaults = nlohmann::json::parse(ReadText(out));
  // A configuration with nothing set, so what it writes out are the defaults. Numbers are compared
  // by value, so 80 in one file equals 80.0 in the other.
  const nlohmann::json defaults = planarkit::lab::ConfigJson(planarkit::lab::ExperimentConfig{});
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(script_defaults.empty());
  for (const auto& [key, value] : script_defaults.items()) {
    SCOPED_TRACE(key);
    if (defaults.contains(key)) {
      EXPECT_EQ(value, defaults[key]);
    } else {
      EXPECT_EQ(value, false);  // a flag left out of the configuration is off
    }
  }
}

// The depth sensors' options are recorded for their own sensor only: their caption defaults are that
// sensor's defaults in planelab.
TEST_F(LabPlotScript, TheSensorCaptionDefaultsArePlanelabsSensorDefaults) {
  const std::string out = scratch_.File("sensor_defaults.json");
  const std::string dump =
      "import json, sys; sys.path.insert(0, sys.argv[1]); import planelab_plot; "
      "json.dump({k: v[0] for k, v in planelab_plot.SENSOR_CAPTION_SETTINGS.items()}, open(sys.argv[2], 'w'))";
  const auto status = RunProgram({python_, "-c", dump, std::filesystem::path(script_).parent_path().string(), out},
                                 ChildOutput::kErrorsShown);
  ASSERT_TRUE(status.ok() && status.value() == 0);
  const nlohmann::json script_defaults = nlohmann::json::parse(ReadText(out));
  // Collects the keys that were compared. As a set, it counts an option that both sensors have
  // once.
  std::set<std::string> checked;
  using planarkit::lab::SensorKind;
  for (const SensorKind kind : {SensorKind::kRgbd, SensorKind::kLidar}) {
    // A new configuration for each sensor with only the kind changed, so that the options written
    // out are that sensor's at their defaults.
    planarkit::lab::ExperimentConfig config;
    config.sensor.kind = kind;
    const nlohmann::json defaults = planarkit::lab::ConfigJson(config);
    for (const auto& [key, value] : script_defaults.items()) {
      // A key missing here may belong to the other sensor, so it is passed over; the count after
      // the loops catches one that belongs to neither.
      if (!defaults.contains(key)) continue;
      SCOPED_TRACE(key);
      EXPECT_EQ(value, defaults[key]);
      checked.insert(key);
    }
  }
  EXPECT_EQ(checked.size(), script_defaults.size());  // every entry is some sensor's option
}

// A study of fitted planes: the legend names methods, the cost axis the units of the methods' costs, and
// the caption the sensor and, in a sweep over one depth-noise term, the other one. The script's texts are
// read from its functions, without drawing.
TEST_F(LabPlotScript, FittedPlanesAreMethodsWithTheirCostUnitsAndTheirSensorInTheCaption) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  results["methods"] = {"fit/identity", "fit/fitted"};
  // The depth noise is one text holding both terms, A = 0.0012 and B = 0. With B swept, the
  // caption must take the text apart and name A alone.
  results["config"].update({{"sensor", "rgbd"}, {"depth-noise", "0.0012,0"}, {"image", "320x240"}});
  results["cost_units"] = {{"fit/identity", "m^2"}, {"fit/fitted", "1"}};
  WriteText(scratch_.File("fitted.json"), results.dump());
  const std::string out = scratch_.File("texts.json");
  // Here argv[1] is the script's directory, argv[2] the results file and argv[3] the output. The
  // last two entries call the same functions on small tables without fitted methods or cost_units,
  // to show the texts used in that case.
  const std::string texts =
      "import json, sys; sys.path.insert(0, sys.argv[1]); import planelab_plot as p; "
      "r = json.load(open(sys.argv[2])); "
      "json.dump({'legend': p.legend_title(r), 'cost': p.cost_unit_text(r), "
      "'caption': p.caption_line(r, 'depth-noise-b'), 'axis': p.sweep_axis_label('depth-noise-b'), "
      "'measured': p.legend_title({'methods': ['cp', 'hesse']}), 'metres': p.cost_unit_text({'methods': ['cp']})}, "
      "open(sys.argv[3], 'w'))";
  const auto status = RunProgram(
      {python_, "-c", texts, std::filesystem::path(script_).parent_path().string(), scratch_.File("fitted.json"), out},
      ChildOutput::kErrorsShown);
  ASSERT_TRUE(status.ok() && status.value() == 0);
  const nlohmann::json shown = nlohmann::json::parse(ReadText(out));
  EXPECT_EQ(shown["legend"], "method");
  EXPECT_EQ(shown["measured"], "parametrisation");
  // The two methods' costs have different units: fit/identity keeps m², while "1" marks fit/fitted
  // as having none, so it is named in the label.
  EXPECT_EQ(shown["cost"], "m², or no unit where whitened: fit/fitted");
  EXPECT_EQ(shown["metres"], "m²");
  EXPECT_EQ(shown["axis"], "depth noise B of σ_z = A + B·z² (1/m)");
  const std::string caption = shown["caption"];
  EXPECT_NE(caption.find("sensor rgbd"), std::string::npos) << caption;
  EXPECT_NE(caption.find("depth noise A 0.0012"), std::string::npos) << caption;
  EXPECT_EQ(caption.find("image"), std::string::npos) << caption;  // at the sensor's default
}

// The sweep fixture with two window methods beside the batch ones, their trials copies of cp's and their
// aggregates the online objects alone (at levels 0 and 0.02; means and medians apart, so that a panel
// drawing the wrong statistic shows it): the newest-pose NEES per dof on a log axis and the filtering
// errors' means on linear ones, the bound dashed, and no line for a method without an online object.
TEST_F(LabPlotScript, ASweepWithWindowsDrawsTheNewestPoseNeesAndTheFilteringErrorsAgainstTheLevel) {
  nlohmann::json results = nlohmann::json::parse(ReadText(PLOT_FIXTURES "/sweep_results.json"));
  struct Window {
    const char* key;
    double nees_mean[2];      // NEES of the 6 dof of a pose, at each level
    double rotation_mean[2];  // deg
    double translation_mean[2];  // m
  };
  const Window windows[] = {{"cp/window-schur", {18.0, 36.0}, {0.1, 0.2}, {0.01, 0.03}},
                            {"cp/window-drop", {72.0, 288.0}, {0.1, 0.4}, {0.02, 0.08}}};
  for (std::size_t level = 0; level < 2; ++level) {
    nlohmann::json& run = results["runs"][level];
    for (const Window& window : windows) {
      for (nlohmann::json& trial : run["trials"]) trial["methods"][window.key] = trial["methods"]["cp"];
      auto figure = [&](double mean, double bound) {
        return nlohmann::json{{"mean", mean}, {"median", 5.0 * mean}, {"p90", 9.0 * mean}, {"bound_rms", bound}};
      };
      run["aggregate"]["methods"][window.key]["online"] = {
          {"filter_after",
           {{"rotation_deg", figure(window.rotation_mean[level], 0.05)},
            {"translation_m", figure(window.translation_mean[level], 0.005)}}},
          {"newest_nees", {{"mean", window.nees_mean[level]}, {"band_low", 4.0}, {"band_high", 8.5}, {"inside", 1.0},
                           {"dof", 6}, {"trials", 3}, {"frames", 5}}}};
    }
  }
  for (const Window& window : windows) results["methods"].push_back(window.key);
  WriteText(scratch_.File("online.json"), results.dump());
  const std::string figures = scratch_.File("online");
  ASSERT_EQ(Plot(scratch_.File("online.json"), figures), 0);

  const std::string online = figures + "/online_vs_meas-noise.svg";
  ASSERT_TRUE(std::filesystem::exists(online));
  const std::vector<std::string> texts = SvgTexts(online);
  for (const std::string text : {"Newest-pose NEES", "Filtering error, rotation", "Filtering error, translation",
                                 "average NEES / dof", "newest-pose rotation error (deg)",
                                 "newest-pose centre error (m)", "measurement noise σ (m)", "cp/window-schur",
                                 "cp/window-drop", "95% band of a consistent estimator", "bound (RMS)"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << "no text '" << text << "'";
  }
  const auto series = SvgSeries(online);
  for (const std::string panel : {"newest-nees", "filter-rotation_deg", "filter-translation_m"}) {
    EXPECT_EQ(series.count("series-cp-" + panel), 0u) << panel;  // cp is a batch method
  }
  // Two vertices per line, at the levels' x; the ratios of their heights are those of the values (their
  // logarithms on the NEES axis), whatever the axes' scales.
  auto line = [&](const std::string& id) {
    const auto found = series.find(id);
    EXPECT_NE(found, series.end()) << "no series " << id;
    return found == series.end() || found->second.size() != 2 ? std::vector<std::pair<double, double>>(2)
                                                               : found->second;
  };
  struct Panel {
    const char* name;
    double (*height)(const Window&, int);
  };
  const Panel panels[] = {
      {"newest-nees", [](const Window& w, int level) { return std::log(w.nees_mean[level] / 6.0); }},
      {"filter-rotation_deg", [](const Window& w, int level) { return w.rotation_mean[level]; }},
      {"filter-translation_m", [](const Window& w, int level) { return w.translation_mean[level]; }}};
  for (const Panel& panel : panels) {
    SCOPED_TRACE(panel.name);
    const auto schur = line(std::string("series-cp/window-schur-") + panel.name);
    const auto drop = line(std::string("series-cp/window-drop-") + panel.name);
    EXPECT_NEAR(schur[0].first, drop[0].first, 1e-6);
    EXPECT_NEAR(schur[1].first, drop[1].first, 1e-6);
    EXPECT_LT(schur[0].first, schur[1].first);
    // y grows downwards: a higher value is a smaller y. The value's rise of schur between the levels is the
    // unit; drop's rise and drop above schur at the second level in that unit.
    const double unit = panel.height(windows[0], 1) - panel.height(windows[0], 0);
    const double y_unit = schur[0].second - schur[1].second;
    ASSERT_GT(std::abs(y_unit), 1e-6);
    EXPECT_NEAR((drop[0].second - drop[1].second) / y_unit,
                (panel.height(windows[1], 1) - panel.height(windows[1], 0)) / unit, 1e-3);
    EXPECT_NEAR((schur[1].second - drop[1].second) / y_unit,
                (panel.height(windows[1], 1) - panel.height(windows[0], 1)) / unit, 1e-3);
  }
}

// Four ways to be unusable: text that is not JSON, an unknown format version, a run without its
// trials, and a file that does not exist, "missing.json", which is deliberately not written.
TEST_F(LabPlotScript, AFileThatIsNotPlanelabResultsIsAnInputError) {
  WriteText(scratch_.File("not_json.json"), "{ runs: ");
  WriteText(scratch_.File("other.json"), "{\"format_version\": 99, \"methods\": [\"cp\"], \"runs\": [{}]}");
  WriteText(scratch_.File("no_trials.json"), "{\"format_version\": 1, \"methods\": [\"cp\"], \"runs\": [{}]}");
  for (const char* name : {"not_json.json", "other.json", "no_trials.json", "missing.json"}) {
    SCOPED_TRACE(name);
    // Each input has its own output directory, so the check for leftover figures cannot be
    // affected by another case.
    const std::string figures = scratch_.File(std::string("figures_") + name);
    EXPECT_EQ(Plot(scratch_.File(name), figures), 1);
    EXPECT_FALSE(std::filesystem::exists(figures) && !std::filesystem::is_empty(figures));
  }
}

}  // namespace
