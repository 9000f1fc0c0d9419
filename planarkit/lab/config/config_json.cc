#include "planarkit/lab/config/config_json.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "planarkit/lab/config/config_options.h"
#include "planarkit/lab/config/number_text.h"
#include "planarkit/lab/methods/solve_memory.h"

namespace planarkit::lab {
namespace {

using nlohmann::json;

// --config reads at most this much: a results file of some ten thousand trials.
constexpr std::size_t kMaxConfigFileBytes = std::size_t{64} << 20;

// The text an option would take for a JSON value: strings as they are, numbers in their shortest form.
std::optional<std::string> JsonValueText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_float()) return FormatDouble(value.get<double>());
  return std::nullopt;
}

// A word the shell reads back as `text`, on one line: plain words as they are, others in single quotes,
// and text holding control characters (a newline in a file name) in $'...' with backslash escapes.
std::string ShellQuoted(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_./:=+,%@") == std::string::npos;
  if (plain) return text;
  const bool control = std::any_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) {
    std::string quoted = "$'";
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\\' || c == '\'') {
        quoted += '\\';
        quoted += c;
      } else if (byte < 0x20 || byte == 0x7f) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        quoted += escaped;
      } else {
        quoted += c;
      }
    }
    return quoted + "'";
  }
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The whole of a configuration file, read at most kMaxConfigFileBytes + 1 bytes deep.
Expected<std::string> ReadConfigText(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return InputError{path, 0, "is a directory, not a configuration file"};
  }
  std::ifstream is(path, std::ios::binary);
  if (!is) return InputError{path, 0, "cannot open the configuration file"};
  std::string text;
  char chunk[1 << 16];
  while (is.read(chunk, sizeof chunk) || is.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(is.gcount()));
    if (text.size() > kMaxConfigFileBytes) {
      return InputError{path, 0, "larger than the limit of " + ByteText(kMaxConfigFileBytes) +
                                     " for a configuration file"};
    }
  }
  if (is.bad()) return InputError{path, 0, "read error"};
  return text;
}

// The directory the configuration file really lies in: every link on its path, and the file itself if it is
// one, followed, so that "../" is the parent of that directory and not of a link to it. A file without a
// path of its own (a pipe's /dev/fd/N) lies where its name says.
std::filesystem::path RealDirectoryOf(const std::string& config_path) {
  std::error_code error;
  const std::filesystem::path real = std::filesystem::canonical(config_path, error);
  return (error ? std::filesystem::absolute(config_path) : real).parent_path();
}

// The file options (type FILE) that the configuration file set with a relative path, made absolute
// against the file's own real directory (RealDirectoryOf): a configuration names its inputs as seen from
// where it lies, so that it runs the same from any working directory, and the results record where the
// inputs were.
void ResolveRelativeInputs(const std::string& config_path, const std::set<std::string>& keys,
                           ExperimentConfig& config) {
  const std::filesystem::path directory = RealDirectoryOf(config_path);
  for (const ConfigOption& option : ConfigOptions()) {
    if (option.type != "FILE" || keys.count(option.name) == 0) continue;
    const json value = option.value(config);
    if (!value.is_string()) continue;
    const std::filesystem::path path = value.get<std::string>();
    if (path.empty() || path.is_absolute()) continue;
    // Cannot fail: the value was accepted as a file name when the file was applied.
    option.apply(config, (directory / path).lexically_normal().string());
  }
}

}  // namespace

Expected<bool> LoadConfigFile(const std::string& path, ExperimentConfig& config, std::set<std::string>& given) {
  const Expected<std::string> text = ReadConfigText(path);
  if (!text) return text.error();
  json document = json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return InputError{path, 0, "not valid JSON"};
  const json& object = document.is_object() && document.contains("config") ? document["config"] : document;
  std::set<std::string> keys;
  if (object.is_object()) {
    for (const auto& item : object.items()) keys.insert(item.key());
  }
  const Expected<bool> applied = ApplyConfigJson(document, config, path);
  if (!applied) return applied;
  ResolveRelativeInputs(path, keys, config);
  given.insert(keys.begin(), keys.end());
  return true;
}

json ConfigJson(const ExperimentConfig& config) {
  json j = json::object();
  for (const ConfigOption& option : ConfigOptions()) {
    json value = option.value(config);
    if (!value.is_null()) j[option.name] = std::move(value);
  }
  return j;
}

std::string EquivalentCommand(const json& config) {
  std::string command = "planelab";
  for (const ConfigOption& option : ConfigOptions()) {
    if (!config.contains(option.name)) continue;
    const std::optional<std::string> text = JsonValueText(config[option.name]);
    if (!text) continue;
    if (option.flag) {
      if (*text == "true") command += " --" + option.name;
    } else {
      command += " --" + option.name + " " + ShellQuoted(*text);
    }
  }
  return command;
}

Expected<bool> ApplyConfigJson(const json& document, ExperimentConfig& config, const std::string& source) {
  const json& object = document.is_object() && document.contains("config") ? document["config"] : document;
  if (!object.is_object()) return InputError{source, 0, "the configuration is not a JSON object"};
  for (const auto& item : object.items()) {
    const ConfigOption* option = FindConfigOption(item.key());
    if (option == nullptr) {
      return InputError{source, 0, "unknown configuration key '" + EscapedControls(item.key()) + "'"};
    }
    const std::optional<std::string> text = JsonValueText(item.value());
    if (!text) return InputError{source, 0, item.key() + ": expected a number, a string or a boolean"};
    // A file name ends at its first NUL when opened: the name the results would record is not the file read.
    if (option->type == "FILE" && text->find('\0') != std::string::npos) {
      return InputError{source, 0, item.key() + ": the file name '" + EscapedControls(*text) + "' holds a NUL character"};
    }
    if (const std::optional<std::string> error = option->apply(config, *text)) {
      return InputError{source, 0, item.key() + ": " + *error};
    }
  }
  return true;
}

}  // namespace planarkit::lab
