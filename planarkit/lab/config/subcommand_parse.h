// The parse of a planelab subcommand's own command line (merge, render, extract) with CLI11.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <optional>
#include <string>

namespace planarkit::lab {

// Parses argv into `app`: a status to return at once (--help written to `out`, or a usage error as one line
// "NAME: error: ... (see NAME --help)" on `err`), or nothing when the subcommand goes on.
std::optional<int> ParseSubcommand(CLI::App& app, const std::string& name, int argc, const char* const* argv,
                                   std::ostream& out, std::ostream& err);

}  // namespace planarkit::lab
