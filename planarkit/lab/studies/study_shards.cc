/*
 * Checks the options that pick a shard and builds the marks that tie its results to their study.
 * The parsers return an error text, or nothing on success, with the result in their last argument.
 * StudyHash condenses configuration, build and inputs into the hash that ShardJson records beside
 * the selection, which ShardOptionsText turns back into options.
 */
#include "planarkit/lab/studies/study_shards.h"

#include <cstdint>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {

using nlohmann::json;

std::optional<std::string> ParseTrialRange(const std::string& text, int trials, TrialRange& range) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return "expected A:B, the trials A to B - 1";
  const Expected<std::int64_t> first = ParseIntegerInRange(text.substr(0, colon), 0, trials - 1);
  if (!first) return "A: " + first.error().message;
  // Starting at A + 1 rules out an empty range: with 100 trials, 20:20 fails because B must lie in
  // 21 to 100.
  const Expected<std::int64_t> end = ParseIntegerInRange(text.substr(colon + 1), first.value() + 1, trials);
  if (!end) return "B: " + end.error().message + " (A < B <= --trials " + std::to_string(trials) + ")";
  // Written only once both ends have parsed, so an error leaves the caller's range untouched.
  range.begin = static_cast<int>(first.value());
  range.end = static_cast<int>(end.value());
  return std::nullopt;
}

std::optional<std::string> ParseSweepLevel(const std::string& text, int levels, int& level) {
  const Expected<std::int64_t> parsed = ParseIntegerInRange(text, 0, levels - 1);
  if (!parsed) return parsed.error().message + " (the sweep's levels are 0 to " + std::to_string(levels - 1) + ")";
  level = static_cast<int>(parsed.value());
  return std::nullopt;
}

std::string StudyHash(const json& config, const Provenance& provenance) {
  json study_config = config;
  // Neither the threads nor the figures' formats change a result: shards may differ in them.
  if (study_config.is_object()) {
    // Erasing an absent key does nothing; StudyReport has already dropped this one when timings
    // are omitted.
    study_config.erase("threads");
    study_config.erase("plot-format");
  }
  // An array keeps its order, so the same inputs listed in another order give another hash.
  json inputs = json::array();
  for (const HashedInput& input : provenance.inputs) {
    inputs.push_back({{"option", input.option}, {"path", input.path}, {"sha256", input.sha256}});
  }
  const json study{{"config", study_config},
                   {"build",
                    {{"git_describe", provenance.git_describe},
                     {"build_type", provenance.build_type},
                     {"compiler", provenance.compiler},
                     {"ceres", provenance.ceres_version},
                     {"eigen", provenance.eigen_version}}},
                   {"inputs", inputs}};
  // Object keys are dumped sorted, so their insertion order cannot alter the hash.
  return Sha256Hex(study.dump());
}

json ShardJson(const TrialRange& range, std::optional<int> sweep_level, const std::string& study_hash,
               bool omit_timings) {
  return json{{"study_hash", study_hash},
              {"trials", {range.begin, range.end}},
              {"sweep_level", sweep_level ? json(*sweep_level) : json(nullptr)},
              {"omit_timings", omit_timings}};
}

std::string ShardOptionsText(const TrialRange& range, std::optional<int> sweep_level) {
  std::string text = " --trial-range " + std::to_string(range.begin) + ":" + std::to_string(range.end);
  // Tests presence, not value: trials 20 to 39 at level 0 give --trial-range 20:40 --sweep-level
  // 0.
  if (sweep_level) text += " --sweep-level " + std::to_string(*sweep_level);
  return text;
}

}  // namespace planarkit::lab
