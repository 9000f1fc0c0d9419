// planelab: configurable plane bundle-adjustment experiments. Everything but the entry point lives in
// planarkit_lab (planarkit/lab/), where the tests reach it.
#include <signal.h>
#include <unistd.h>

#include <iostream>

#include "planarkit/lab/studies/study_run.h"
#include "standard_descriptors.h"

#ifndef PLANARKIT_PROGRAM_NO_MAIN
int main(int argc, char** argv) {
  if (!planarkit::OpenClosedStandardDescriptors()) return 1;
  // A reader that leaves early (`planelab ... | head -1`, a FIFO output's reader) makes a write fail with
  // EPIPE instead of ending the process: that one output fails, named, and the others are still written.
  // The programs planelab starts get the default action back (plotting.h).
  ::signal(SIGPIPE, SIG_IGN);
  return planarkit::lab::RunPlanelab(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
#endif
