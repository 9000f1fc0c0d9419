// planelab: configurable plane bundle-adjustment experiments. Everything but the entry point lives in
// planarkit_lab (planarkit/lab/), where the tests reach it.
#include <unistd.h>

#include <iostream>

#include "planarkit/lab/studies/study_run.h"

#ifndef PLANARKIT_PROGRAM_NO_MAIN
int main(int argc, char** argv) {
  return planarkit::lab::RunPlanelab(argc, argv, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
#endif
