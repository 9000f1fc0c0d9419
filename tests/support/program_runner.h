// A program run as a process through the shell, its standard output captured.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace test_support {

struct ProgramOutput {
  std::string out;
  int wait_status = -1;  // as waitpid reports it (WIFEXITED, WEXITSTATUS); −1 when the shell did not start

  // The exit code, or −1 when the program did not exit normally.
  int exit_status() const { return wait_status != -1 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
};

// Runs the shell command line `command`; its standard error goes where the test's goes unless the command
// redirects it.
inline ProgramOutput RunProgram(const std::string& command) {
  ProgramOutput run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  std::array<char, 4096> buffer{};
  std::size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    run.out.append(buffer.data(), got);
  }
  run.wait_status = pclose(pipe);
  return run;
}

}  // namespace test_support
