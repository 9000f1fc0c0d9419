/*
 * Checks a rerun's input files against the digests held in the results file it starts from, and
 * words a warning for each one that differs. The results file is read into a list of option and
 * digest pairs, and each input's option is looked up there before its file is hashed, so inputs
 * without a record cost no hashing.
 */
#include "planarkit/lab/config/recorded_inputs.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "planarkit/lab/outputs/provenance.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

constexpr std::size_t kShownDigits = 12;

// The digests the results file records, by option; empty for a file without a provenance.
std::vector<std::pair<std::string, std::string>> RecordedDigests(const std::string& config_file) {
  std::ifstream is(config_file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(is)), std::istreambuf_iterator<char>());
  // With exceptions off, text that is not JSON, including the empty text of a file that did not
  // open, parses to a discarded value, which the is_object test below turns into an empty list.
  const json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::pair<std::string, std::string>> digests;
  if (!document.is_object() || !document.contains("provenance")) return digests;
  const json& inputs = document["provenance"].value("inputs", json::array());
  if (!inputs.is_array()) return digests;
  for (const json& input : inputs) {
    // value() throws on anything but an object, so is_object has to come first. An entry lacking
    // either string is skipped and the rest still count.
    const bool usable = input.is_object() && input.value("option", json()).is_string() &&
                        input.value("sha256", json()).is_string();
    if (!usable) continue;
    digests.emplace_back(input["option"].get<std::string>(), input["sha256"].get<std::string>());
  }
  return digests;
}

}  // namespace

std::vector<std::string> ChangedInputWarnings(const std::string& config_file, const std::vector<InputFile>& inputs,
                                              const std::set<std::string>& typed) {
  std::vector<std::string> warnings;
  if (config_file.empty()) return warnings;
  const std::vector<std::pair<std::string, std::string>> recorded = RecordedDigests(config_file);
  for (const InputFile& input : inputs) {
    // `typed` holds names without dashes, so "--trajectory" is looked up as "trajectory".
    if (input.path.empty() || input.option == "--config" || typed.count(input.option.substr(2)) > 0) continue;
    for (const auto& [option, digest] : recorded) {
      if (option != input.option) continue;
      const Expected<std::string> now = Sha256OfFile(input.path);
      if (!now || now.value() == digest) break;
      warnings.push_back(input.option + " " + input.path + " has changed since the recorded run (SHA-256 " +
                         digest.substr(0, kShownDigits) + "... then, " + now.value().substr(0, kShownDigits) +
                         "... now)");
      // The first record of an option decides; a later duplicate is not compared.
      break;
    }
  }
  return warnings;
}

}  // namespace planarkit::lab
