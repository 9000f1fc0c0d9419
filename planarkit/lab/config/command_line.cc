/*
 * Turns the program's arguments into a checked configuration and a set of resolved outputs, or
 * into an exit status that ends the run. CLI11 only collects texts and output paths; the
 * configuration is built afterwards from the --config file with the typed options laid over it,
 * checked as a whole, and then completed by the options that depend on it, such as the saved trial
 * and the shards. The helpers share the CommandLine and OptionTexts objects, and the steps depend
 * on their order, because later ones read what earlier ones settled. Errors and warnings go to the
 * error stream passed in, help and version texts to the output stream.
 */
#include "planarkit/lab/config/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>

#include "planarkit/lab/config/config_checks.h"
#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/config/help_text.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/studies/online_trials.h"
#include "planarkit/lab/config/option_effects.h"
#include "planarkit/lab/config/option_spelling.h"
#include "planarkit/lab/config/recorded_inputs.h"
#include "planarkit/lab/outputs/paper_table.h"
#include "planarkit/lab/sequences/sequence_scene.h"
#include "planarkit/lab/studies/study_shards.h"

namespace planarkit::lab {

namespace {


// Breaks a description into lines of at most `width` characters at spaces; CLI11 indents the lines
// after the first under the description column.
std::string Wrapped(const std::string& text, std::size_t width) {
  // Reading by words collapses runs of whitespace, line breaks included, into single spaces.
  // Lengths are counted in bytes, so a character such as ± counts as two.
  std::string wrapped;
  std::size_t line_length = 0;
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    // The 1 is the joining space. With width 10, "alpha beta" is 5 + 1 + 4 = 10 and stays on one
    // line, while "gamma" would make 16 and starts the next. A word longer than the width gets a
    // line to itself, since nothing is ever split.
    if (line_length > 0 && line_length + 1 + word.size() > width) {
      wrapped += '\n';
      line_length = 0;
    } else if (line_length > 0) {
      wrapped += ' ';
      ++line_length;
    }
    wrapped += word;
    line_length += word.size();
  }
  return wrapped;
}

// One string per paragraph, unwrapped; SetUpApp wraps each and puts a line break before it.
std::vector<std::string> HelpFooter() {
  return {"Without --trajectory and --plane-file the scene is synthetic. Every trial perturbs the initial guess "
         "and the measurements afresh, solves with the first pose fixed (the gauge), and compares the estimate "
         "with the truth without alignment (the absolute trajectory error aligns; the relative pose error "
         "compares motions over --rpe-delta frames, see there). Camera rotation and translation are RMSEs over "
         "the free poses: the fixed first pose, whose error is zero by construction, is left out; the absolute "
         "trajectory error aligns and counts every pose, the relative pose error every pair.",
         "Each trial's figures are RMSEs over its planes or poses; the table's mean is the mean of per-trial RMSE "
         "(not an RMSE pooled over the trials), over each method's converged trials (--include-unconverged: "
         "all), the counts of the others beside it. After its outliers are drawn each trial is checked without "
         "them: a free camera left with fewer than three independent plane normals, or a plane seen by fewer "
         "than two cameras, makes it unidentifiable; the table and the JSON (unidentifiable_trials, per sweep "
         "point) count such trials, which stay in the statistics.",
         "With --observations and --trajectory the problem is a front end's: every trial solves it as it is, "
         "from the trajectory, and the figures compare with --groundtruth after the ATE's rigid alignment "
         "(camera figures only; without --groundtruth none, only costs, iterations and times).",
         "Aggregates over the trials: mean, median and 90th percentile (linear between ranks) in the table; the "
         "JSON and the CSV's aggregate rows add the sample standard deviation sd (n - 1 in the denominator) and "
         "the 95% confidence interval of the mean, ci95_low and ci95_high = mean -/+ t sd / sqrt(n), t the "
         "0.975 quantile of Student's t with n - 1 degrees of freedom (so that few trials get the wider interval "
         "they need; with one trial sd and the interval are null in the JSON and nan in the CSV). The table leaves "
         "them out to stay narrow.",
         "Provenance: the JSON's 'provenance' object and the CSV's '#' header lines give the build (git "
         "describe --always --dirty of its sources, 'unknown' outside a git checkout; build type; compiler; "
         "Ceres and Eigen versions), the date (UTC), host name and resolved --threads of the run, and the "
         "path and SHA-256 of every input file (--trajectory, --plane-file, --problem, --observations, "
         "--groundtruth; not --config, whose settings the configuration records).",
         "Outputs are written only after a successful run: a file all or nothing, '-', a descriptor, a device or "
         "a FIFO directly; an output on an input or on another output is refused. While the trials run, a progress "
         "bar shows on standard error when it is a terminal. Exit status: 0 success, 1 input error (file, "
         "scene, output), 2 usage error.",
         "Shards: --trial-range and --sweep-level run part of a study anywhere; 'planelab merge --json OUT [--csv "
         "OUT] [--csv-aggregate OUT] SHARD.json...' joins them into what one run writes (planelab merge --help)."};
}

// The options that name a file or directory: an empty name is a usage error, not an option left out.
constexpr const char* kFileOptions[] = {"--json",          "--csv",         "--csv-aggregate",
                                        "--save-trajectory", "--save-groundtruth", "--save-planes",
                                        "--save-groundtruth-planes", "--plot", "--config",
                                        "--export-problem", "--export-g2o", "--save-dir"};

// The two widths add up to 100 columns, which is also the width SetUpApp wraps the footer to.
// Changing either one changes the footer as well.
constexpr std::size_t kOptionColumn = 38;
constexpr std::size_t kDescriptionWidth = 62;

std::string WrappedHelp(const std::string& text) { return Wrapped(text, kDescriptionWidth); }

// --save-dir and --save-trials (studies/saved_trials.h).
void AddSaveDirOptions(CLI::App& app, CommandLine& command_line, std::string& saved_trials_text) {
  // The directory goes straight into the outputs, but the trial list is kept as text: its numbers
  // can be checked only against the final --trials, which may come from the --config file.
  app.add_option("--save-dir", command_line.outputs.save_directory,
                 WrappedHelp("Save the trajectories and planes of the --save-trials trials, at every --sweep "
                             "level, as files that trajectory-evaluation tools read: DIR/level<L>/trial<T>/ "
                             "holds groundtruth.tum, initial.tum and one <method>.tum per method (its key's '/' "
                             "written '_': cp_fit_fitted.tum), TUM camera-to-world, each with its planes beside "
                             "it (<name>.planes.txt), and DIR/index.json lists them. DIR is made if missing; "
                             "written after the other outputs. Not with --trial-range or --sweep-level."))
      ->type_name("DIR")
      ->group("Output");
  app.add_option("--save-trials", saved_trials_text,
                 WrappedHelp("The trials --save-dir saves: a comma-separated list of trial numbers (0 to "
                             "--trials - 1), or all. [--save-trial's K]"))
      ->type_name("LIST|all")
      ->group("Output");
}

// --save-trials LIST|all, once --trials is known.
std::optional<std::string> ApplySavedTrials(const std::string& text, ExperimentConfig& config) {
  // Takes precedence over any list: saved_trials is left as it was and save_every_trial alone
  // carries the choice.
  if (text == "all") {
    config.save_every_trial = true;
    return std::nullopt;
  }
  std::istringstream items(text);
  // Collected apart from the configuration, so a bad item halfway through leaves
  // config.saved_trials unchanged. The numbers keep the order they were typed in, and a repeated
  // number is kept twice.
  std::vector<int> trials;
  for (std::string item; std::getline(items, item, ',');) {
    // With 10 trials the accepted range is 0 to 9, so "0,3,7" passes and "10" is refused.
    const Expected<std::int64_t> trial = ParseIntegerInRange(item, 0, config.trials - 1);
    if (!trial) {
      return "--save-trials: " + trial.error().message + " (the trials are 0 to " +
             std::to_string(config.trials - 1) + ")";
    }
    trials.push_back(static_cast<int>(trial.value()));
  }
  // getline yields no item for an empty text and none after a final comma, so "0,3," would
  // otherwise pass as 0 and 3. The emptiness test has to come first, because back() may not be
  // called on an empty string.
  if (trials.empty() || text.back() == ',') {
    return "--save-trials: '" + text + "' is not a list of trials, e.g. 0,3,7, nor all";
  }
  config.saved_trials = std::move(trials);
  return std::nullopt;
}

// The checks and the defaults of --save-dir and --save-trials. An error message, or nothing.
std::optional<std::string> ResolveSaveDir(const CLI::App& app, const std::string& saved_trials_text,
                                          CommandLine& command_line) {
  // Asks whether the option was typed, not whether its text is empty, so an empty list still
  // reaches ApplySavedTrials and is refused there.
  const bool listed = app.count("--save-trials") > 0;
  if (command_line.outputs.save_directory.empty()) {
    if (listed) return "--save-trials picks the trials that --save-dir saves, which is not given";
    return std::nullopt;
  }
  ExperimentConfig& config = command_line.config;
  // Relies on ApplyShardOptions having stored the range and the level already; called earlier,
  // this test would miss shards given on the command line.
  if (config.trial_range || command_line.sweep_level) {
    return "a shard saves no estimate: run --save-dir without --trial-range and --sweep-level";
  }
  if (!listed) {
    // Falls back to the single trial of --save-trial, so ApplySavedTrial has to run before this
    // when that option is given.
    config.saved_trials = {command_line.outputs.saved_trial};
    return std::nullopt;
  }
  return ApplySavedTrials(saved_trials_text, config);
}

constexpr const char* kOutputGroup = "Output";

// The option table's options of `group` (all but the output group's when `group` is empty), their texts
// into `texts` and `flags`.
void AddTableOptions(CLI::App& app, const std::string& group, std::map<std::string, std::string>& texts,
                     std::map<std::string, bool>& flags) {
  for (const ConfigOption& option : ConfigOptions()) {
    // An empty group selects everything outside the output group, a named one selects just its own
    // options. AddOptions uses both forms, so that each table option is registered once;
    // registering a name twice makes CLI11 throw.
    if (group.empty() ? option.group == kOutputGroup : option.group != group) continue;
    if (option.flag) {
      // CLI11 keeps a reference to the map's value until parsing. That works because inserting
      // into a std::map never moves existing entries; a container that relocates its elements
      // would leave these references dangling.
      app.add_flag("--" + option.name, flags[option.name], WrappedHelp(option.help))->group(option.group);
      continue;
    }
    app.add_option("--" + option.name, texts[option.name], WrappedHelp(option.help))
        ->type_name(option.type)
        ->group(option.group);
  }
}

// Every option: the configuration's as text into `texts` (parsed after CLI11, so that --config can come
// first and every number goes through the one strict parser), the outputs straight into `command_line`.
// The table's output options (--plot-format) follow --plot in --help-all.
void AddOptions(CLI::App& app, std::map<std::string, std::string>& texts, std::map<std::string, bool>& flags,
                CommandLine& command_line, std::string& saved_trial_text, std::string& saved_trials_text) {
  // Everything but the table's output options comes first, because options are listed within their
  // group in the order they are added.
  AddTableOptions(app, "", texts, flags);
  const std::string group = kOutputGroup;
  OutputPaths& outputs = command_line.outputs;
  // Binds the option to target by reference: the path appears there when CLI11 parses, not when
  // the option is added. The names of options added here are also listed in kFileOptions, which is
  // what gets an empty name refused; a new file option needs an entry there too.
  const auto add_file = [&](const std::string& name, std::string& target, const std::string& help) {
    app.add_option(name, target, WrappedHelp(help))->type_name("FILE")->group(group);
  };
  add_file("--json", outputs.json_file,
           "Every per-trial figure, the aggregate, each trial's cost per iteration and the full configuration, "
           "as JSON.");
  add_file("--csv", outputs.csv_file,
           "The per-trial figures as CSV: '#' header lines, then one row per trial, method and phase, with unique "
           "column names (with --sweep, a column named after the swept option holds its level; the trial's "
           "outlier count is outlier_count).");
  add_file("--csv-aggregate", outputs.csv_aggregate_file,
           "The aggregate as CSV, in the same layout: one row per statistic (mean, median, p90, sd, ci95_low, "
           "ci95_high), method and phase. Each CSV file is one table that a CSV reader takes as it is, with no rows to filter out: "
           "pandas.read_csv(FILE, comment='#'), or csv.DictReader over the lines after the '#' ones.");
  add_file("--save-trajectory", outputs.trajectory_file,
           "The optimised poses of trial --save-trial (with the first --plane-param form, at the first --sweep "
           "value), TUM format (camera-to-world).");
  add_file("--save-groundtruth", outputs.groundtruth_file, "The true poses, TUM format (camera-to-world).");
  add_file("--save-planes", outputs.planes_file,
           "The optimised planes of trial --save-trial (with the first --plane-param form, at the first --sweep "
           "value) in the plane-file format, each problem plane's patch projected onto its plane, its corners "
           "ordered so that its observers pass the side test.");
  add_file("--save-groundtruth-planes", outputs.groundtruth_planes_file,
           "The problem's true planes, in --save-planes' format and order, so that the two files compare line "
           "by line.");
  add_file("--export-problem", outputs.exported_problem_file,
           "The problem of trial --save-trial as the first method solves it (truth, initial guess, measurements "
           "and the square-root information they are weighed with), in the scene-file format that --problem "
           "reads and doc/formats.md documents, opened by '#' lines naming the build, the command, its inputs "
           "and each pose's stamp or id and each plane's id. Not with --sweep.");
  add_file("--export-g2o", outputs.exported_g2o_file,
           "The problem of --export-problem in g2o's text format (VERTEX_SE3:QUAT camera-to-world poses, FIX 0, "
           "VERTEX_PLANE planes; the observations, which no g2o edge expresses, as '# OBS' lines; "
           "doc/formats.md). Not with --sweep.");
  // Kept as text and parsed by ApplySavedTrial once the number of trials is known.
  app.add_option("--save-trial", saved_trial_text,
                 WrappedHelp("The trial (0 to --trials - 1) whose estimate --save-trajectory and --save-planes "
                             "write, whose problem --export-problem writes, and whose scene --plot draws. [0]"))
      ->type_name("K")
      ->group(group);
  app.add_option("--plot", outputs.plot_directory,
                 WrappedHelp("Draw figures into DIR (made if missing; its parent must exist) with the plotting "
                             "script planelab_plot.py and a Python interpreter that has matplotlib: "
                             "PLANELAB_PYTHON if set, else the first python3 on PATH that imports it, else "
                             "/usr/bin/python3. In the --plot-format formats: the cost per iteration, the errors "
                             "before and after, with --sweep each error against the swept level, and a top and "
                             "a 3-D view of the scene with the true, initial and estimated trajectory of trial "
                             "--save-trial (at the first --sweep value), whose files go to DIR/scene/ as "
                             "--save-dir writes them. The JSON goes to DIR/planelab.json unless --json is given. "
                             "When no figure can be drawn, standard error says why; the results are written and "
                             "the exit status stays 0."))
      ->type_name("DIR")
      ->group(group);
  AddTableOptions(app, kOutputGroup, texts, flags);
  AddSaveDirOptions(app, command_line, saved_trials_text);
  // Any text is accepted at this point; PlanOutputs checks it against the known styles.
  app.add_option("--table", outputs.table_style,
                 WrappedHelp("The table on standard output: plain (the summary), markdown or latex (for a paper: "
                             "per sweep level a row per error figure, a column for the initial guess and one per "
                             "method, each cell the mean ± the half-width of its 95% confidence interval, the "
                             "lowest mean among the methods bold). [plain]"))
      ->type_name("plain|markdown|latex")
      ->group(group);
  app.add_flag("--omit-timings", outputs.omit_timings,
               WrappedHelp("Leave timings, the thread count and the provenance's date and host out of the JSON "
                           "and CSV files, so that runs of the same configuration give identical files (the "
                           "build's versions and the inputs' SHA-256 stay)."))
      ->group(group);
  // Stores just the name. ApplyConfiguration loads the file after parsing, so its position among
  // the arguments makes no difference to which settings win.
  add_file("--config", command_line.config_file,
           "Start from the configuration of a JSON file (a previous --json output, or its 'config' object); "
           "options given on the command line override it.");
}

// --trial-range and --sweep-level: a shard of the study, for planelab merge.
void AddShardOptions(CLI::App& app, std::string& range_text, std::string& level_text) {
  // Both values stay text until ApplyShardOptions, since a range is checked against --trials and a
  // level against the number of --sweep values, either of which may come from the --config file.
  const std::string group = "Shards";
  app.add_option("--trial-range", range_text,
                 WrappedHelp("Run trials A to B - 1 of the study alone, a shard of it: --trials stays the study's "
                             "size, and each trial draws what it draws in the whole study. The JSON says it is a "
                             "shard and carries the study's hash; planelab merge joins the shards into what one "
                             "run writes."))
      ->type_name("A:B")
      ->group(group);
  app.add_option("--sweep-level", level_text,
                 WrappedHelp("With --sweep, run level I alone (0 for the first value), a shard of the study as "
                             "with --trial-range; with both, those trials at that level."))
      ->type_name("I")
      ->group(group);
}

// The shard options, once the configuration is known. An error message, or nothing.
std::optional<std::string> ApplyShardOptions(const CLI::App& app, const std::string& range_text,
                                             const std::string& level_text, CommandLine& command_line) {
  ExperimentConfig& config = command_line.config;
  const bool ranged = app.count("--trial-range") > 0;
  const bool levelled = app.count("--sweep-level") > 0;
  if (ranged) {
    // Parsed into a local first, so config.trial_range is set only when the text is valid.
    TrialRange range;
    if (const std::optional<std::string> error = ParseTrialRange(range_text, config.trials, range)) {
      return "--trial-range: " + *error;
    }
    config.trial_range = range;
  }
  if (levelled) {
    // Has to precede the next step, which reads config.sweep->count and would otherwise
    // dereference an empty optional.
    if (!config.sweep) return "--sweep-level selects a level of --sweep, which is not given";
    int level = 0;
    if (const std::optional<std::string> error = ParseSweepLevel(level_text, config.sweep->count, level)) {
      return "--sweep-level: " + *error;
    }
    command_line.sweep_level = level;
  }
  // Applies to either kind of shard, a range of trials or a single level.
  if ((ranged || levelled) && config.window > 0) {
    return "a shard keeps no online records for the merge: run a --window study whole";
  }
  const OutputPaths& outputs = command_line.outputs;
  // Covers the two single-file estimates. The same rule for --save-dir is in ResolveSaveDir, which
  // runs later and sees the shard settings stored here.
  if ((ranged || levelled) && (!outputs.trajectory_file.empty() || !outputs.planes_file.empty())) {
    return "a shard saves no estimate: run --save-trajectory and --save-planes without --trial-range and "
           "--sweep-level";
  }
  return std::nullopt;
}

// The checks of the whole configuration. When the fault lies in the --config file alone (the same
// check fails on its configuration before the command line's options), the file is named and the
// status is that of an input error.
std::optional<int> CheckScene(ExperimentConfig& config, const std::set<std::string>& given,
                              const ExperimentConfig& from_file, const std::set<std::string>& given_by_file,
                              const std::string& config_file, std::ostream& err) {
  // Checks the merged settings of file and command line first; the file's own settings are looked
  // at only when this fails, to decide whom to blame.
  const std::optional<std::string> error = ResolveScene(config, given);
  if (!error) return std::nullopt;
  if (!config_file.empty()) {
    // Works on a copy, so that from_file stays as it was loaded.
    ExperimentConfig file_alone = from_file;
    // Compares the messages themselves. If the file alone passes, or fails with a different
    // message, the two differ and the fault is reported as a usage error of the command line. Only
    // an identical message blames the file.
    if (ResolveScene(file_alone, given_by_file) == error) {
      err << "planelab: " << config_file << ": " << *error << "\n";
      return kExitInputError;
    }
  }
  err << "planelab: error: " << *error << "\n";
  return kExitUsageError;
}

// --save-trial K: a trial of the run, whose estimate the trials then keep.
std::optional<std::string> ApplySavedTrial(const std::string& text, CommandLine& command_line) {
  // The upper limit here just makes the later cast to int lossless; the limit that depends on the
  // study follows separately, so that its message can name --trials.
  const Expected<std::int64_t> trial = ParseIntegerInRange(text, 0, std::numeric_limits<int>::max());
  if (!trial) return trial.error().message;
  const int trials = command_line.config.trials;
  // With --trials 10, "9" is accepted, while "10" is answered with "the trials are 0 to 9
  // (--trials 10)".
  if (trial.value() >= trials) {
    return "trial " + text + " is not run: the trials are 0 to " + std::to_string(trials - 1) + " (--trials " +
           std::to_string(trials) + ")";
  }
  command_line.outputs.saved_trial = static_cast<int>(trial.value());
  // The number is stored twice: in the outputs for whoever writes the files, and in the
  // configuration for the trials themselves. The two have to agree, or the estimate written would
  // not be the one that was kept.
  command_line.config.kept_estimate_trial = command_line.outputs.saved_trial;
  return std::nullopt;
}

// The JSON and CSV outputs record the scene files' names as JSON strings, which hold UTF-8 only: a name
// that is not UTF-8 is refused before the run rather than failing when the results are written. (The
// --config file's name is recorded nowhere.)
std::optional<std::string> UnrecordableInputName(const OutputPaths& outputs, const std::vector<InputFile>& inputs) {
  // --plot counts too, because it writes a JSON file into its directory even when --json is not
  // given.
  const bool records_names = !outputs.json_file.empty() || !outputs.csv_file.empty() ||
                             !outputs.csv_aggregate_file.empty() || !outputs.plot_directory.empty();
  if (!records_names) return std::nullopt;
  for (const InputFile& input : inputs) {
    if (input.option == "--config") continue;
    try {
      // Building the JSON value accepts any bytes; it is dump that checks the encoding and throws
      // type_error on invalid UTF-8. The text itself is discarded.
      static_cast<void>(nlohmann::json(input.path).dump());
    } catch (const nlohmann::json::type_error&) {
      return input.option + ": the file name is not valid UTF-8, which the JSON and CSV outputs cannot record";
    }
  }
  return std::nullopt;
}

// Reports a usage error and returns its status.
int UsageError(std::ostream& err, const std::string& message) {
  err << "planelab: error: " << message << "\n";
  return kExitUsageError;
}

// What CLI11 writes the options' texts into, to be parsed once the --config file is applied.
struct OptionTexts {
  // CLI11 holds references into this object from SetUpApp until parsing is done, so it must
  // outlive the parse and must not be moved or copied in between.
  std::map<std::string, std::string> values;  // by option name
  std::map<std::string, bool> flags;           // by option name
  std::string saved_trial;
  std::string saved_trials;
  std::string trial_range;
  std::string sweep_level;
  bool markdown = false;  // --help-all --markdown
};

// The description, the version flag, the help text's footer and every option.
void SetUpApp(CLI::App& app, OptionTexts& texts, CommandLine& command_line) {
  app.get_formatter()->column_width(kOptionColumn);
  app.set_version_flag("--version", std::string("planelab ") + PLANARKIT_VERSION);
  app.set_help_all_flag("--help-all", "Print every option, grouped, and exit (with --markdown: as the option "
                                      "reference of doc/planelab.md)");
  // An empty group hides the option from CLI11's help, and OptionDocs skips it for the same
  // reason.
  app.add_flag("--markdown", texts.markdown)->group("");
  std::string footer;
  // Wrapped would merge the paragraphs if given the whole footer at once, since it treats line
  // breaks as plain spaces. Hence one call per paragraph.
  for (const std::string& paragraph : HelpFooter()) footer += "\n" + Wrapped(paragraph, kOptionColumn + kDescriptionWidth);
  app.footer(footer);
  AddOptions(app, texts.values, texts.flags, command_line, texts.saved_trial, texts.saved_trials);
  AddShardOptions(app, texts.trial_range, texts.sweep_level);
}

// Every long option of `app`, and whether it takes a value.
std::vector<KnownOption> KnownOptions(const CLI::App& app) {
  // Built from the registered options themselves, so the spelling check in ParseArguments follows
  // whatever SetUpApp adds, without a second list to maintain.
  std::vector<KnownOption> known;
  for (const CLI::Option* option : app.get_options()) {
    const bool takes_value = option->get_expected_max() != 0;  // a flag expects none
    for (const std::string& name : option->get_lnames()) known.push_back({"--" + name, takes_value});
  }
  return known;
}

// Every option that --help-all shows, for the option reference, its help unwrapped.
std::vector<OptionDoc> OptionDocs(const CLI::App& app) {
  std::vector<OptionDoc> docs;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_group().empty()) continue;
    std::string help = option->get_description();
    // Undoes Wrapped, which puts a line break exactly where a space would have been.
    std::replace(help.begin(), help.end(), '\n', ' ');
    // Lists all the names of the option, and leaves the type empty for a flag, which takes no
    // value.
    docs.push_back({option->get_name(false, true), option->get_expected_max() != 0 ? option->get_type_name() : "",
                    option->get_group(), help});
  }
  return docs;
}

// CLI11's parse: --help and --version written to `out`, a parse error or an empty file name reported.
// The exit status when the program stops here.
std::optional<int> ParseArguments(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
  // Skips the program name. The min keeps the range valid when argc is 0: both ends are then argv
  // and the list is empty.
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // Runs before CLI11 sees the arguments, so an error found here is reported even when --help is
  // also present.
  if (const std::optional<std::string> error = MisspeltOrRepeated(args, KnownOptions(app))) {
    return UsageError(err, *error);
  }
  // Looked for by hand because in app.parse the --help-all flag would throw CallForAllHelp and
  // print the plain form. Nothing further on the command line is parsed in this case.
  if (std::find(args.begin(), args.end(), "--markdown") != args.end()) {
    if (std::find(args.begin(), args.end(), "--help-all") == args.end()) {
      return UsageError(err, "--markdown formats --help-all, which is not given");
    }
    out << OptionReferenceMarkdown(OptionDocs(app));
    return kExitSuccess;
  }
  try {
    // Help and version requests arrive as exceptions as well. Their classes derive from
    // ParseError, so their handlers must stand before the one for ParseError, which would
    // otherwise report them as usage errors.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << ShortHelp();
    return kExitSuccess;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return kExitSuccess;
  } catch (const CLI::CallForVersion&) {
    out << VersionText();
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    // Keeps the report on one line, with the hint to --help at its end.
    std::replace(message.begin(), message.end(), '\n', ' ');
    err << "planelab: error: " << message << " (see --help)\n";
    return kExitUsageError;
  }
  for (const char* name : kFileOptions) {
    // An option left out also has an empty path, so the count is what tells "--json ''" from no
    // --json at all.
    if (app.count(name) > 0 && app[name]->as<std::string>().empty()) {
      return UsageError(err, std::string(name) + ": empty file name");
    }
  }
  return std::nullopt;
}

// The option table's options given on the command line, by name (without "--").
std::set<std::string> TypedOptions(const CLI::App& app) {
  // Covers the option table alone: options added directly, such as --json or --save-dir, are not
  // in the result. Settings that came from the --config file are not in it either, which is why
  // the warnings take this set rather than the larger given.
  std::set<std::string> typed;
  for (const ConfigOption& option : ConfigOptions()) {
    if (app.count("--" + option.name) > 0) typed.insert(option.name);
  }
  return typed;
}

// The configuration: the --config file first, then the command line's options over it, the checks of the
// whole, then --save-trial and the shard options, which depend on it. The exit status on an error.
std::optional<int> ApplyConfiguration(const CLI::App& app, OptionTexts& texts, CommandLine& command_line,
                                      std::ostream& err) {
  ExperimentConfig& config = command_line.config;
  std::set<std::string> given;
  if (!command_line.config_file.empty()) {
    const Expected<bool> loaded = LoadConfigFile(command_line.config_file, config, given);
    if (!loaded) {
      err << "planelab: " << loaded.error().Text() << "\n";
      return kExitInputError;
    }
  }
  // Both copies must be taken here, before the loop below lays the command line over config and
  // given; CheckScene uses them to tell a fault of the file from one of the command line.
  const ExperimentConfig from_file = config;
  const std::set<std::string> given_by_file = given;
  const std::set<std::string> typed = TypedOptions(app);
  // Goes through the table, not the arguments, so options take effect in table order however they
  // were typed, and the first error reported is the first in that order.
  for (const ConfigOption& option : ConfigOptions()) {
    if (app.count("--" + option.name) == 0) continue;
    given.insert(option.name);
    // A flag has no text of its own, so its presence is handed to apply as "true", which lets
    // flags and valued options share one interface.
    const std::string text = option.flag ? std::string("true") : texts.values[option.name];
    if (const std::optional<std::string> error = option.apply(config, text)) {
      return UsageError(err, "--" + option.name + ": " + *error);
    }
  }
  // Waits until every option is applied, because a check on a half-merged configuration could
  // reject a combination that a later option completes.
  if (const std::optional<int> status =
          CheckScene(config, given, from_file, given_by_file, command_line.config_file, err)) {
    return status;
  }
  // Warnings go out and the run continues. They come after the checks, so a configuration that is
  // refused gives its error without them.
  for (const std::string& warning : NoEffectWarnings(config, typed)) err << "planelab: warning: " << warning << "\n";
  for (const std::string& warning : ImplausibleNoiseWarnings(config, typed)) {
    err << "planelab: warning: " << warning << "\n";
  }
  if (app.count("--plot-format") > 0 && command_line.outputs.plot_directory.empty()) {
    err << "planelab: warning: --plot-format has no effect without --plot\n";
  }
  // Needs the final number of trials, hence its place after the merge. Without the option,
  // saved_trial and kept_estimate_trial keep the values they already had.
  if (app.count("--save-trial") > 0) {
    if (const std::optional<std::string> error = ApplySavedTrial(texts.saved_trial, command_line)) {
      return UsageError(err, "--save-trial: " + *error);
    }
    const OutputPaths& outputs = command_line.outputs;
    // True when none of the outputs that use the chosen trial is requested. A new output that
    // depends on --save-trial has to be added here, or its users get a false warning.
    if (outputs.trajectory_file.empty() && outputs.planes_file.empty() && outputs.exported_problem_file.empty() &&
        outputs.exported_g2o_file.empty() && outputs.save_directory.empty() && outputs.plot_directory.empty()) {
      err << "planelab: warning: --save-trial has no effect without --save-trajectory, --save-planes, "
             "--export-problem, --save-dir or --plot\n";
    }
  }
  if (const std::optional<std::string> error =
          ApplyShardOptions(app, texts.trial_range, texts.sweep_level, command_line)) {
    return UsageError(err, *error);
  }
  // Comes last because it reads the saved trial, the trial range and the sweep level that the two
  // steps above have stored.
  if (const std::optional<std::string> error = ResolveSaveDir(app, texts.saved_trials, command_line)) {
    return UsageError(err, *error);
  }
  return std::nullopt;
}

// Every file the run reads, by option; an empty path for an option not given.
std::vector<InputFile> InputFiles(const CommandLine& command_line) {
  const ExperimentConfig& config = command_line.config;
  // The option names do more than label: UnrecordableInputName recognises the --config entry by
  // its text and puts the others into its message.
  return {{"--config", command_line.config_file},
          {"--trajectory", config.trajectory_file},
          {"--plane-file", config.plane_file},
          {"--problem", config.problem_file},
          {"--observations", config.observations_file},
          {"--groundtruth", config.groundtruth_file}};
}

// The outputs asked for, checked against the configuration and the inputs, and resolved. The exit status
// on an error, and on success too (ResolveOutputs').
std::optional<int> PlanOutputs(ParsedCommandLine& parsed, std::ostream& err) {
  const ExperimentConfig& config = parsed.command_line.config;
  const OutputPaths& outputs = parsed.command_line.outputs;
  // Catches both truth outputs before the run, since a problem made from observations has no truth
  // of its own to write.
  if (config.FromObservations() && (!outputs.groundtruth_file.empty() || !outputs.groundtruth_planes_file.empty())) {
    return UsageError(err,
                      "--observations carry no truth to save: the true poses are --groundtruth's, and there are "
                      "no true planes");
  }
  // Only validates the name; the style stays a string in the outputs.
  if (!TableStyleFromName(outputs.table_style)) {
    return UsageError(err, "--table: '" + outputs.table_style + "' is not one of plain|markdown|latex");
  }
  if (!outputs.exported_problem_file.empty() && config.sweep) {
    return UsageError(err, "--export-problem writes one problem, and each --sweep point has its own");
  }
  if (!outputs.exported_g2o_file.empty() && config.sweep) {
    return UsageError(err, "--export-g2o writes one problem, and each --sweep point has its own");
  }
  // Uses parsed.inputs, which ParseCommandLine fills before calling this function.
  if (const std::optional<std::string> error = UnrecordableInputName(outputs, parsed.inputs)) {
    return UsageError(err, *error);
  }
  // The requested outputs are stored in parsed, so what ResolveOutputs makes of them reaches the
  // caller with the rest of the result.
  parsed.outputs = RequestedOutputs(outputs);
  return ResolveOutputs(outputs, parsed.inputs, parsed.outputs, err);
}

}  // namespace

// Runs the stages in order and returns as soon as one of them sets exit_status. In that case the
// later members of the result, inputs and outputs, are still empty, so a caller has to look at
// exit_status before using them.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ParsedCommandLine parsed;
  CLI::App app("planelab: plane bundle-adjustment experiments on synthetic or recorded scenes, the accuracy\n"
               "and speed of the adjustment over Monte Carlo trials.",
               "planelab");
  OptionTexts texts;
  // From here on app refers to strings inside texts and parsed.command_line. Both are locals of
  // this function, so they stay in place for as long as app is used.
  SetUpApp(app, texts, parsed.command_line);
  parsed.exit_status = ParseArguments(app, argc, argv, out, err);
  if (!parsed.exit_status) parsed.exit_status = ApplyConfiguration(app, texts, parsed.command_line, err);
  if (parsed.exit_status) return parsed;
  // Taken after the configuration is complete, because the paths of the scene files may come from
  // the --config file as well as from the command line.
  parsed.inputs = InputFiles(parsed.command_line);
  for (const std::string& warning :
       ChangedInputWarnings(parsed.command_line.config_file, parsed.inputs, TypedOptions(app))) {
    err << "planelab: warning: " << warning << "\n";
  }
  parsed.exit_status = PlanOutputs(parsed, err);
  return parsed;
}

}  // namespace planarkit::lab
