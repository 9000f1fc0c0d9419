// Fuzz target: planelab merge's shard reader (shard_reader.h) and the merge after it, on one to three shards
// given as one input, separated by lines "--shard--" (which no JSON holds).
//
// Properties:
//  * never a crash, a sanitizer report or an exception out of RunMerge;
//  * a refused set exits 1 (2 for an output on an input) with one line on standard error, and writes nothing;
//  * an accepted set exits 0, and its merged results are valid JSON holding runs, beside the CSV.
// Shards whose configuration names an input file, a depth sensor, or a study larger than a few small trials
// are read and checked but not merged: their scenes take long to prepare and tell the reader nothing new.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "planarkit/lab/config/config_json.h"
#include "planarkit/lab/studies/shard_reader.h"
#include "planarkit/lab/studies/study_merge.h"

namespace {

constexpr std::string_view kSeparator = "\n--shard--\n";
constexpr std::size_t kMaxShards = 3;

std::vector<std::string_view> SplitShards(std::string_view text) {
  std::vector<std::string_view> shards;
  while (shards.size() + 1 < kMaxShards) {
    const std::size_t at = text.find(kSeparator);
    if (at == std::string_view::npos) break;
    shards.push_back(text.substr(0, at));
    text.remove_prefix(at + kSeparator.size());
  }
  shards.push_back(text);
  return shards;
}

// Whether the first shard's study is small and synthetic: the scene prepares in well under a millisecond.
bool SmallSyntheticStudy(std::string_view first) {
  const planarkit::lab::Expected<planarkit::lab::ShardDocument> shard =
      planarkit::lab::ParseShardDocument(first, "fuzz");
  if (!shard) return true;  // refused before any scene is prepared
  planarkit::lab::ExperimentConfig config;
  if (!planarkit::lab::ApplyConfigJson(shard.value().head.config, config, "fuzz")) return true;
  const int levels = config.sweep ? config.sweep->count : 1;
  return !config.FromSequence() && config.trajectory_file.empty() && config.plane_file.empty() && config.problem_file.empty() &&
         config.observations_file.empty() && config.groundtruth_file.empty() &&
         config.sensor.kind == planarkit::lab::SensorKind::kPlane && config.cameras <= 12 && config.planes <= 8 &&
         config.trials <= 8 && levels <= 4 && config.iterations <= 20;
}

// An output in memory, given to the merge as /proc/self/fd/N: written straight to the descriptor, with no
// temporary file and so none of the signal handlers that guard temporaries, which would take SIGALRM, the
// signal of libFuzzer's own timer.
class MemoryOutput {
 public:
  explicit MemoryOutput(const char* name) : fd_(::memfd_create(name, 0)) {
    if (fd_ < 0) fuzz::PropertyViolated("memfd_create", __FILE__, __LINE__);
  }
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  void Clear() const {
    FUZZ_REQUIRE(::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0);
  }
  std::string Text() const {
    std::string text;
    char block[1 << 14];
    for (off_t at = 0;;) {
      const ssize_t got = ::pread(fd_, block, sizeof block, at);
      if (got <= 0) break;
      text.append(block, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  int fd_;
};

std::filesystem::path WorkDirectoryPath() {
  return std::filesystem::temp_directory_path() / ("planelab_merge_fuzzer." + std::to_string(::getpid()));
}

// A directory of this process's own for the shards, emptied after each input and removed at exit (by its
// name again: the static below may be gone by then).
const std::filesystem::path& WorkDirectory() {
  static const std::filesystem::path directory = [] {
    std::filesystem::path path = WorkDirectoryPath();
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(WorkDirectoryPath(), ignored);
    });
    return path;
  }();
  return directory;
}

int LineCount(const std::string& text) {
  int lines = 0;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> texts = SplitShards(fuzz::AsText(data, size));
  if (!SmallSyntheticStudy(texts.front())) return 0;
  const std::filesystem::path& directory = WorkDirectory();
  static const MemoryOutput json_out("merged.json");
  static const MemoryOutput csv_out("merged.csv");
  json_out.Clear();
  csv_out.Clear();
  std::vector<std::string> args = {"merge", "--json", json_out.Path(), "--csv", csv_out.Path()};
  for (std::size_t s = 0; s < texts.size(); ++s) {
    const std::string path = (directory / ("s" + std::to_string(s) + ".json")).string();
    std::ofstream(path, std::ios::binary) << texts[s];
    args.push_back(path);
  }
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream err;
  const int status = planarkit::lab::RunMerge(static_cast<int>(argv.size()), argv.data(), out, err);
  if (status == 0) {
    const nlohmann::json merged = nlohmann::json::parse(json_out.Text(), nullptr, /*allow_exceptions=*/false);
    FUZZ_REQUIRE(!merged.is_discarded() && merged.is_object());
    FUZZ_REQUIRE(merged.contains("runs") && merged["runs"].is_array() && !merged["runs"].empty());
    FUZZ_REQUIRE(!csv_out.Text().empty());
  } else {
    FUZZ_REQUIRE(status == 1 || status == 2);
    FUZZ_REQUIRE(LineCount(err.str()) == 1);
    FUZZ_REQUIRE(json_out.Text().empty() && csv_out.Text().empty());
  }
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    std::filesystem::remove(entry.path(), ignored);
  }
  return 0;
}
