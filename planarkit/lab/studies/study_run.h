// The whole program: a study parsed from its command line, its scene prepared, its trials run at every
// sweep level, then the table and the output files; or, for "planelab merge", its shards joined.
#pragma once

#include <iosfwd>

namespace planarkit::lab {

// Parses argv, runs, reports. Standard output gets the table, standard error one line per diagnostic; when
// `err_is_terminal`, standard error also shows a progress bar while the trials run. Returns the exit
// status (config/exit_status.h).
int RunPlanelab(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                bool err_is_terminal = false);

}  // namespace planarkit::lab
