/*
 * Runs a CLI11 parse and turns its exceptions into an exit status, with nullopt meaning that the
 * subcommand should continue.
 */
#include "planarkit/lab/config/subcommand_parse.h"

#include <algorithm>
#include <ostream>

#include "planarkit/lab/config/exit_status.h"

namespace planarkit::lab {

std::optional<int> ParseSubcommand(CLI::App& app, const std::string& name, int argc, const char* const* argv,
                                   std::ostream& out, std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler must stay first, or --help would end as
    // a usage error.
    out << app.help();
    return kExitSuccess;
  } catch (const CLI::ParseError& error) {
    std::string message = error.what();
    // Some messages span lines; the error is promised as one.
    std::replace(message.begin(), message.end(), '\n', ' ');
    err << name << ": error: " << message << " (see " << name << " --help)\n";
    return kExitUsageError;
  }
  return std::nullopt;
}

}  // namespace planarkit::lab
