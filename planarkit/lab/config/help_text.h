// planelab's help texts that are not CLI11's: the short --help (a usage line, the options most runs need,
// two examples), --version, and the option reference that --help-all --markdown writes for
// doc/planelab.md. --help-all is CLI11's full list, grouped.
#pragma once

#include <string>
#include <vector>

namespace planarkit::lab {

// The short help: under fifty lines, every option it names taken from the option table.
std::string ShortHelp();

// "planelab VERSION", the build's git describe, and the Ceres, Eigen and SuiteSparse versions it was
// compiled against, one a line.
std::string VersionText();

// An option as the reference shows it.
struct OptionDoc {
  std::string names;  // "--cameras", or "-h,--help"
  std::string value;  // the value's name ("N", "FILE"); empty for a flag
  std::string group;
  std::string help;   // one paragraph, unwrapped
};

// The reference in Markdown: one heading per group, in the order the groups first appear, and one list
// item per option, in the order given.
std::string OptionReferenceMarkdown(const std::vector<OptionDoc>& options);

}  // namespace planarkit::lab
