// Shared helpers of planelab's tests: scratch directories, files, and the program run as a process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace planelab_test {

// A small noisy synthetic study of three trials, its timings left out so that runs compare byte for byte.
inline const std::vector<std::string> kSmallRun = {"--cameras", "12", "--planes", "7", "--plane-noise", "0.05",
                                                   "--rot-noise", "0.01", "--trans-noise", "0.05", "--trials", "3",
                                                   "--seed", "2", "--omit-timings"};

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "planelab_test.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Every entry of the directory, hidden ones included.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream os(path, std::ios::binary);
  os << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is), std::istreambuf_iterator<char>());
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the shell command line `shell` with sh, standard output and error captured in `scratch`.
inline ProgramRun RunShell(const std::string& shell, const ScratchDir& scratch) {
  const std::string out_file = scratch.File("stdout.capture");
  const std::string err_file = scratch.File("stderr.capture");
  const std::string command = "{ " + shell + "; } >" + ShellQuote(out_file) + " 2>" + ShellQuote(err_file);
  const int raw = std::system(command.c_str());
  ProgramRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = ReadText(out_file);
  run.err = ReadText(err_file);
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return run;
}

// `program` and `args` as one shell command line, each word quoted.
inline std::string ShellCommand(const std::string& program, const std::vector<std::string>& args) {
  std::string command = ShellQuote(program);
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  return command;
}

// Runs `program` with `args`, standard output and error captured in `scratch`.
inline ProgramRun Run(const std::string& program, const std::vector<std::string>& args, const ScratchDir& scratch) {
  return RunShell(ShellCommand(program, args), scratch);
}

// `args` followed by `more`.
inline std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

#ifdef PLANELAB_BIN
// The planelab built with the tests, run with `args`.
inline ProgramRun Planelab(const std::vector<std::string>& args, const ScratchDir& scratch) {
  return Run(PLANELAB_BIN, args, scratch);
}
#endif

inline int CountLines(const std::string& text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

#ifdef PLANELAB_BIN
// A planelab command line that must be refused as a usage error, and a part of the one line that says why.
struct UsageErrorCase {
  std::vector<std::string> args;
  std::string message;
};

// Each case exits with status 2, prints nothing on standard output and one line on standard error that
// holds its message.
inline void ExpectUsageErrors(const std::vector<UsageErrorCase>& cases) {
  ScratchDir scratch;
  for (const UsageErrorCase& c : cases) {
    SCOPED_TRACE(c.message);
    const ProgramRun run = Planelab(c.args, scratch);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(CountLines(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}
#endif

}  // namespace planelab_test
