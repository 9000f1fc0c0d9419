// planelab's run on a depth sequence, on one core: the default room rendered once as a sequence (30
// frames of 640 × 480 at the rgbd sensor's depth noise), then the whole default run
// (planelab --sequence DIR --threads 1: extraction, association, one trial of fit/fitted, the report),
// the same with every back-end and weighting, and the library calls it makes, each alone.
// Run pinned to one core: taskset -c 0 build/bench/sequence_run_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "planarkit/lab/scenes/synthetic_scene.h"
#include "planarkit/lab/sequences/sequence_extraction.h"
#include "planarkit/lab/sequences/sequence_options.h"
#include "planarkit/lab/sequences/sequence_render.h"
#include "planarkit/lab/studies/experiment.h"
#include "planarkit/lab/studies/study_run.h"

namespace {

namespace lab = planarkit::lab;

// The rendered room, written once into a temporary directory removed at exit.
const std::string& RoomDirectory() {
  static const std::string directory = [] {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "planarkit_sequence_run_bench";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    const std::string room = (path / "room").string();
    if (!lab::WriteRenderedSequence(room, lab::MakeSyntheticScene(lab::SyntheticSceneOptions{}),
                                    lab::SequenceRenderOptions{}, 1)) {
      std::abort();
    }
    std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() / "planarkit_sequence_run_bench"); });
    return room;
  }();
  return directory;
}

void RunCommand(benchmark::State& state, const std::vector<std::string>& options) {
  std::vector<std::string> arguments = {"planelab", "--sequence", RoomDirectory(), "--threads", "1"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  for (auto _ : state) {
    std::ostringstream out;
    std::ostringstream err;
    if (lab::RunPlanelab(static_cast<int>(argv.size()), argv.data(), out, err) != 0) {
      state.SkipWithError(err.str().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.str().size());
  }
}

void BM_DefaultRun(benchmark::State& state) { RunCommand(state, {}); }
BENCHMARK(BM_DefaultRun)->Unit(benchmark::kMillisecond);

void BM_EveryBackendAndWeighting(benchmark::State& state) {
  RunCommand(state, {"--backend", "all", "--weighting", "all"});
}
BENCHMARK(BM_EveryBackendAndWeighting)->Unit(benchmark::kMillisecond);

lab::ExperimentConfig DefaultConfig() {
  lab::ExperimentConfig config;
  config.sequence.directory = RoomDirectory();
  config.threads = 1;
  return config;
}

void BM_ExtractSequence(benchmark::State& state) {
  const lab::SequenceExtractionOptions options = lab::ExtractionOptionsOf(DefaultConfig());
  for (auto _ : state) benchmark::DoNotOptimize(lab::ExtractSequence(RoomDirectory(), options));
}
BENCHMARK(BM_ExtractSequence)->Unit(benchmark::kMillisecond);

void BM_PrepareSequenceScene(benchmark::State& state) {
  const lab::ExperimentConfig config = DefaultConfig();
  for (auto _ : state) benchmark::DoNotOptimize(lab::PrepareScene(config));
}
BENCHMARK(BM_PrepareSequenceScene)->Unit(benchmark::kMillisecond);

void BM_SequenceTrial(benchmark::State& state) {
  const lab::ExperimentConfig config = DefaultConfig();
  const lab::Expected<lab::PreparedScene> prepared = lab::PrepareScene(config);
  if (!prepared) {
    state.SkipWithError(prepared.error().Text().c_str());
    return;
  }
  const std::vector<lab::Method> methods = lab::MakeMethods(config);
  for (auto _ : state) benchmark::DoNotOptimize(lab::RunTrial(prepared.value(), methods, config, 0));
}
BENCHMARK(BM_SequenceTrial)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
