// planelab's subcommands on depth sequences: `planelab render` writes a synthetic scene as a sequence,
// `planelab extract` segments a sequence's images into planes and writes the front end's files. Each
// takes the arguments after its name (argv[0] the subcommand) and returns the exit status
// (command_line.h: 0, 1 for an input or output error, 2 for a usage error).
#pragma once

#include <iosfwd>

namespace planarkit::lab {

int RunRender(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
int RunExtract(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace planarkit::lab
