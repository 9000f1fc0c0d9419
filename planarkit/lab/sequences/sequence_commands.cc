/*
 * Two command entry points that turn a command line into an exit status: one generates a synthetic
 * scene and renders it to a directory, the other extracts planes from a depth sequence and writes
 * them as text files. Both bind their options to local strings, parse, then apply the table's
 * options to an ExperimentConfig, so nothing may read the configuration before that. Errors go to
 * err behind the command's name and the closing summary to out. Bad settings return
 * kExitUsageError, while failures in reading or writing the data return kExitInputError.
 */
#include "planarkit/lab/sequences/sequence_commands.h"

#include <dirent.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <ostream>
#include <string>

#include "planarkit/lab/config/exit_status.h"
#include "planarkit/lab/config/subcommand_parse.h"
#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/sequences/sequence_extraction.h"
#include "planarkit/lab/sequences/sequence_options.h"
#include "planarkit/lab/sequences/sequence_render.h"
#include "planarkit/lab/studies/experiment.h"

namespace planarkit::lab {
namespace {

// A directory holding anything but "." and "..".
bool IsNonEmptyDirectory(const std::string& path) {
  DIR* directory = ::opendir(path.c_str());
  // False also covers a path that is missing, is a plain file or cannot be opened, so a false
  // result does not prove an empty directory; RunRender tells these cases apart with stat.
  if (directory == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      // Leaves the loop rather than the function, so that closedir still runs.
      break;
    }
  }
  ::closedir(directory);
  return !empty;
}

// Follows symbolic links, and counts any failure of stat as absence, a dangling link or an
// unsearchable parent included.
bool PathExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Options of planelab's table (config_options.h, sequence_options.h) that a subcommand takes, given on its
// command line as text and applied, after parsing, to a configuration: the same values taken and refused.
class TableOptions {
 public:
  // CLI11 keeps references to the variables bound here and fills them during parsing, so the
  // object must stay where it is until then. values_ gets its full size before the first binding,
  // since a later growth would move the strings. The names must be ones the table holds: the
  // lookup's result is dereferenced at once.
  TableOptions(CLI::App& app, std::vector<std::string> names) : names_(std::move(names)), values_(names_.size()) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const ConfigOption& option = *Find(names_[i]);
      if (option.flag) {
        // Indexing flags_ creates the entry as false, and a map's entries keep their address as
        // others are added.
        app.add_flag("--" + option.name, flags_[option.name], option.help);
      } else {
        app.add_option("--" + option.name, values_[i], option.help)->type_name(option.type);
      }
    }
  }

  // The first error, "--name: message".
  std::optional<std::string> Apply(ExperimentConfig& config) const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const ConfigOption& option = *Find(names_[i]);
      const auto flag = flags_.find(option.name);
      // An option left out has empty text or a false flag and is skipped, so the configuration
      // keeps its default. With the names cameras, planes, seed and the command line "--seed 7",
      // only values_[2] is non-empty and only the seed's apply runs, with "7".
      const bool given = option.flag ? flag != flags_.end() && flag->second : !values_[i].empty();
      if (!given) continue;
      // Options are applied in the order of names_, not of the command line. Those before a
      // failing one have already changed config, so a caller that gets an error should not use it.
      if (const std::optional<std::string> error = option.apply(config, option.flag ? "true" : values_[i])) {
        return "--" + option.name + ": " + *error;
      }
    }
    return std::nullopt;
  }

 private:
  static const ConfigOption* Find(const std::string& name) { return FindConfigOption(name); }

  // Declared before values_, whose initialiser takes its size from this member after the
  // constructor's argument has been moved from.
  std::vector<std::string> names_;
  // Parallel to names_; a flag's slot stays empty, its state being in flags_.
  std::vector<std::string> values_;
  std::map<std::string, bool> flags_;
};

// "A,B", both non-negative: render's depth noise, which may be none at all.
std::optional<std::string> ParseRenderDepthNoise(const std::string& text, SequenceRenderOptions& options) {
  // "0.0012,0.0019" splits at index 6 into A = 0.0012 and B = 0.0019. Without a comma, substr(0,
  // npos) is the whole text and may well parse as A, so B is made an error to have the text
  // refused.
  const std::size_t comma = text.find(',');
  const Expected<double> a = ParseDoubleInRange(text.substr(0, comma), 0.0, 1.0);
  const Expected<double> b =
      comma == std::string::npos ? Expected<double>(InputError{"", 0, "expected A,B"})
                                 : ParseDoubleInRange(text.substr(comma + 1), 0.0, 1.0);
  if (!a || !b) return "--depth-noise: '" + text + "' is not A,B, two numbers in [0, 1]";
  // Reached only when both numbers parsed, so a refused text leaves options untouched.
  options.depth_noise_a_m = a.value();
  options.depth_noise_b_per_m = b.value();
  return std::nullopt;
}

Expected<bool> WriteText(const std::string& path, const std::string& text) {
  std::ofstream os(path, std::ios::binary | std::ios::trunc);
  os << text;
  // Closing flushes the buffer, so a write that fails only then is still seen by the test below. A
  // failed open sets the same state, which makes one check enough for all three steps.
  os.close();
  if (!os) return InputError{path, 0, "cannot write the file"};
  return true;
}

}  // namespace

int RunRender(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const std::string name = "planelab render";
  CLI::App app("planelab render: a synthetic scene written as a depth sequence in the RGB-D benchmarks' "
               "layout (depth.txt, depth/*.png, groundtruth.txt at 30 Hz), with its true planes (planes.txt) "
               "and per-pixel labels (labels/*.png) beside. Every pixel of a 640x480 image is cast.",
               name);
  std::string directory;
  bool force = false;
  std::string depth_noise;
  app.add_option("--out", directory, "The sequence's directory; refused when it exists and is not empty.")
      ->type_name("DIR")
      ->required();
  app.add_flag("--force", force, "Write into an existing non-empty --out.");
  app.add_option("--depth-noise", depth_noise,
                 "sigma_z = A + B z^2 of the depth z (metres, A, B non-negative; 0,0: quantisation only). "
                 "[0.0012,0.0019]")
      ->type_name("A,B");
  const TableOptions table(app, {"cameras", "planes", "seed", "scene-scale", "near-origin", "max-range",
                                 "intrinsics", "depth-scale", "threads"});
  // Registered only to be refused, so that the user reads the reason instead of a complaint about
  // an unknown option.
  for (const char* refused : {"image", "fov", "pixel-stride"}) {
    app.add_option_function<std::string>(
           std::string("--") + refused,
           [refused](const std::string&) {
             // Runs while the command line is parsed. The lambda holds a copy of the pointer to a
             // string literal, which outlives the loop.
             throw CLI::ValidationError(std::string("--") + refused,
                                        "refused by render: every pixel of a 640x480 image is cast");
           },
           "Refused: every pixel of a 640x480 image is cast.")
        ->type_name("");
  }
  // A status here means the run ends with it; without one, the bound variables are filled and the
  // command goes on.
  if (const std::optional<int> status = ParseSubcommand(app, name, argc, argv, out, err)) return *status;

  ExperimentConfig config;
  std::optional<std::string> error = table.Apply(config);
  SequenceRenderOptions options;
  // Each step runs only if none before it failed, so the first error is the one reported. With no
  // --depth-noise the defaults of SequenceRenderOptions stand.
  if (!error && !depth_noise.empty()) error = ParseRenderDepthNoise(depth_noise, options);
  if (!error && config.cameras < 2) error = "--cameras: at least 2 cameras are needed";
  if (error) {
    err << name << ": error: " << *error << "\n";
    return kExitUsageError;
  }
  options.intrinsics = config.sequence.intrinsics;
  options.depth_scale = config.sequence.extraction.depth_scale;
  options.max_range_m = config.camera.max_range_m;
  options.seed = config.seed;
  if (IsNonEmptyDirectory(directory) && !force) {
    err << name << ": error: " << directory << " exists and is not empty (give --force to write into it)\n";
    return kExitUsageError;
  }
  // Holds for an empty directory, but also for a plain file, which IsNonEmptyDirectory reports as
  // false; S_ISDIR separates the two. --force does not lift this refusal. A path that does not
  // exist passes on to WriteRenderedSequence.
  if (PathExists(directory) && !IsNonEmptyDirectory(directory)) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
      err << name << ": error: " << directory << " exists and is not a directory\n";
      return kExitUsageError;
    }
  }
  SyntheticSceneOptions scene_options;
  scene_options.cameras = config.cameras;
  scene_options.planes = config.planes;
  scene_options.seed = config.seed;
  scene_options.near_origin = config.near_origin;
  Scene scene = MakeSyntheticScene(scene_options);
  // The scale is applied to the finished scene and is not passed to the generator, so a seed gives
  // the same scene up to scale.
  if (config.scene_scale != 1.0) scene = ScaledScene(scene, config.scene_scale);
  const Expected<bool> written = WriteRenderedSequence(directory, scene, options, config.threads);
  if (!written) {
    err << name << ": error: " << written.error().Text() << "\n";
    return kExitInputError;
  }
  out << "planelab render: " << scene.poses.size() << " frames of " << options.width << "x" << options.height
      << ", " << scene.planes.size() << " planes, written to " << directory << "\n";
  return kExitSuccess;
}

int RunExtract(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const std::string name = "planelab extract";
  CLI::App app("planelab extract: the planes of a depth sequence's images, associated into landmarks through a "
               "trajectory, written as an observation file (--observations) and, with --points-out, each "
               "observation's compacted points (--points).",
               name);
  std::string observations_file;
  std::string moments_file;
  std::string trajectory_file;
  app.add_option("--out", observations_file, "The observation file written.")->type_name("OBS")->required();
  app.add_option("--points-out", moments_file, "The moments file written: each observation's points.")
      ->type_name("MOMENTS");
  app.add_option("--trajectory", trajectory_file,
                 "A TUM trajectory (e.g. another system's odometry) the planes are associated through, matched "
                 "by stamp; default: the sequence's groundtruth.txt.")
      ->type_name("FILE");
  const TableOptions table(app, {"sequence", "intrinsics", "depth-scale", "depth-noise", "extract-min-points",
                                 "extract-merge-angle-deg", "extract-merge-dist", "assoc-angle-deg", "assoc-dist",
                                 "max-time-diff", "threads"});
  if (const std::optional<int> status = ParseSubcommand(app, name, argc, argv, out, err)) return *status;
  ExperimentConfig config;
  std::optional<std::string> error = table.Apply(config);
  // Checked by hand because the table's options are all registered as optional ones.
  if (!error && config.sequence.directory.empty()) error = "--sequence is required";
  if (error) {
    err << name << ": error: " << *error << "\n";
    return kExitUsageError;
  }
  const std::string& directory = config.sequence.directory;
  const SequenceExtractionOptions options = ExtractionOptionsOf(config);
  const Expected<ExtractedSequence> sequence = ExtractSequence(directory, options);
  if (!sequence) {
    err << name << ": error: " << sequence.error().Text() << "\n";
    return kExitInputError;
  }
  // The default path comes from the layout found by ExtractSequence, so the trajectory can be
  // chosen only after the extraction. --trajectory takes precedence even when the sequence has a
  // ground truth.
  const std::string through = trajectory_file.empty() ? sequence.value().layout.groundtruth_file : trajectory_file;
  if (through.empty()) {
    err << name << ": error: " << directory << " has no groundtruth.txt: give --trajectory to associate through\n";
    return kExitInputError;
  }
  const Expected<Trajectory> trajectory = ReadTrajectoryFile(through, TrajectoryFormat::kTum);
  if (!trajectory) {
    err << name << ": error: " << trajectory.error().Text() << "\n";
    return kExitInputError;
  }
  const SequenceAssociation association =
      AssociateSequence(sequence.value(), trajectory.value(), config.max_time_diff_s, config.sequence.association);
  // The text is completed in memory first, so an existing output file is truncated only once
  // extraction and association have succeeded.
  std::ostringstream observations;
  WriteSequenceObservations(observations, sequence.value(), association);
  Expected<bool> written = WriteText(observations_file, observations.str());
  // Both files are written from the same sequence and association, which keeps their observations
  // matched. The moments are skipped if the first write failed; if their own write fails, the
  // observation file stays on disk although the command returns an error.
  if (written && !moments_file.empty()) {
    std::ostringstream moments;
    WriteSequenceMoments(moments, sequence.value(), association);
    written = WriteText(moments_file, moments.str());
  }
  if (!written) {
    err << name << ": error: " << written.error().Text() << "\n";
    return kExitInputError;
  }
  WriteExtractionSummary(out, sequence.value(), association, through);
  return kExitSuccess;
}

}  // namespace planarkit::lab
