/*
 * Builds three texts as returned strings and prints nothing itself. The short help walks a fixed
 * list of option names and looks each one up in the option table, so value names and defaults come
 * from there while the one-line summaries are kept here. The version text combines a compile-time
 * version macro, the build's provenance and the SuiteSparse header macros. The option reference
 * works only from the list its caller passes in.
 */
#include "planarkit/lab/config/help_text.h"

#include <suitesparse/SuiteSparse_config.h>

#include <algorithm>
#include <sstream>

#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/outputs/provenance.h"

namespace planarkit::lab {
namespace {

constexpr std::size_t kShortOptionColumn = 30;

// The options most runs need, each with a one-line description; the value's name and the default come
// from the option table (the default is the "[...]" that ends its help).
struct ShortEntry {
  const char* name;
  const char* summary;
};

const ShortEntry kShortEntries[] = {
    {"cameras", "Synthetic scene: number of cameras"},
    {"planes", "Synthetic scene: number of planes"},
    {"trajectory", "A recorded scene's poses (with --plane-file)"},
    {"sensor", "What measures the planes"},
    {"meas-noise", "Measurement noise, metres (--sensor plane)"},
    {"rot-noise", "Initial rotation noise, radians"},
    {"trans-noise", "Initial translation noise, metres"},
    {"trials", "Monte Carlo trials"},
    {"sweep", "Run the trials at each level of one option"},
};
// The tenth, an output, is not in the option table.
constexpr const char* kJsonEntry = "  --json FILE                 Every figure of every trial, and the configuration";

// Returns the bracketed tail of a help text with a space in front, so it can be appended straight
// to a summary: "Number of trials [50]" gives " [50]". Help that does not end in "]" has no
// default to show and gives an empty string.
std::string DefaultOf(const std::string& help) {
  if (help.empty() || help.back() != ']') return "";
  const std::size_t open = help.rfind('[');
  return open == std::string::npos ? "" : " " + help.substr(open);
}

// Keeps at least one space between the columns. At width 30, a text of 29 characters gets one
// space; one of 30 stays whole, and the summary starts on the next line, indented by 30.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() + 1 > width) return text + "\n" + std::string(width, ' ');
  return text + std::string(width - text.size(), ' ');
}

}  // namespace

std::string ShortHelp() {
  std::ostringstream help;
  help << "Usage: planelab [OPTIONS]        plane bundle-adjustment experiments over Monte Carlo trials\n"
          "       planelab merge --json OUT SHARD.json...   (shards joined; merge --help)\n"
          "       planelab render|extract [OPTIONS]         (depth sequences; render --help, extract --help)\n"
          "\n"
          "The options most runs need:\n";
  for (const ShortEntry& entry : kShortEntries) {
    const ConfigOption* option = FindConfigOption(entry.name);
    // A name the option table does not know is left out of the help without any message, so
    // renaming an option there means renaming its entry here too.
    if (option == nullptr) continue;
    help << Padded("  --" + option->name + " " + option->type, kShortOptionColumn) << entry.summary
         << DefaultOf(option->help) << "\n";
  }
  help << kJsonEntry << "\n"
       << "\n"
          "Examples:\n"
          "  planelab --cameras 30 --planes 10 --rot-noise 0.01 --trans-noise 0.05 --meas-noise 0.01 --trials 50\n"
          "  planelab --sensor rgbd --sweep trans-noise=0:0.1:5 --trials 100 --json sweep.json --plot figures\n"
          "\n"
          "Every option, grouped: planelab --help-all. The guide: doc/planelab.md.\n";
  return help.str();
}

std::string VersionText() {
  const Provenance build = BuildProvenance();
  std::ostringstream text;
  text << "planelab " << PLANARKIT_VERSION << "\n"
       << "git describe: " << build.git_describe << "\n"
       << "Ceres " << build.ceres_version << ", Eigen " << build.eigen_version << ", SuiteSparse "
       << SUITESPARSE_MAIN_VERSION << "." << SUITESPARSE_SUB_VERSION << "." << SUITESPARSE_SUBSUB_VERSION << "\n";
  return text.str();
}

std::string OptionReferenceMarkdown(const std::vector<OptionDoc>& options) {
  std::vector<std::string> groups;
  for (const OptionDoc& option : options) {
    // The linear search keeps groups in order of first appearance, which a sorted set would lose.
    // Options of one group need not be adjacent: groups A, B, A give two headings, with both A
    // options under the first.
    if (std::find(groups.begin(), groups.end(), option.group) == groups.end()) groups.push_back(option.group);
  }
  std::ostringstream markdown;
  for (const std::string& group : groups) {
    markdown << "\n### " << group << "\n\n";
    for (const OptionDoc& option : options) {
      if (option.group != group) continue;
      markdown << "- `" << option.names << (option.value.empty() ? "" : " " + option.value) << "`: " << option.help
               << "\n";
    }
  }
  return markdown.str();
}

}  // namespace planarkit::lab
