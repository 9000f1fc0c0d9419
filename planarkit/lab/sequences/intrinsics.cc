/*
 * Turns an option's text into pinhole intrinsics. The text is first compared with the preset
 * names, by exact match, and otherwise cut at its commas into numbers that are then checked for
 * count and sign.
 */
#include "planarkit/lab/sequences/intrinsics.h"

#include <cmath>
#include <string_view>

#include "planarkit/lab/config/number_text.h"

namespace planarkit::lab {

const std::vector<IntrinsicsPreset>& IntrinsicsPresets() {
  // Built on the first call and kept until the program ends, so the returned reference stays good.
  static const std::vector<IntrinsicsPreset> presets = {
      {"fr1", {517.3, 516.5, 318.6, 255.3}},  {"fr2", {520.9, 521.0, 325.1, 249.7}},
      {"fr3", {535.4, 539.2, 320.1, 247.6}},  {"icl", {481.20, 480.00, 319.50, 239.50}},
      {"ros", {525.0, 525.0, 319.5, 239.5}}};
  return presets;
}

Expected<PinholeIntrinsics> ParseIntrinsics(const std::string& text, const std::string& source) {
  for (const IntrinsicsPreset& preset : IntrinsicsPresets()) {
    if (text == preset.name) return preset.intrinsics;
  }
  std::vector<double> numbers;
  std::string_view rest(text);
  while (true) {
    const std::size_t comma = rest.find(',');
    const Expected<double> value = ParseDouble(rest.substr(0, comma));
    if (!value) {
      return InputError{source, 0,
                        "'" + text + "' is neither a preset (fr1, fr2, fr3, icl, ros) nor FX,FY,CX,CY: " +
                            value.error().message};
    }
    numbers.push_back(value.value());
    // No comma left means the field just parsed, the whole of rest, was the last. A trailing comma
    // therefore hands ParseDouble one more, empty field.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (numbers.size() != 4) {
    return InputError{source, 0, "expected four numbers FX,FY,CX,CY, found " + std::to_string(numbers.size())};
  }
  if (!(numbers[0] > 0.0) || !(numbers[1] != 0.0)) {
    return InputError{source, 0, "FX must be positive and FY not zero"};
  }
  // Only the sign of FY is dropped, so -480 becomes 480; CY is passed on as given.
  return PinholeIntrinsics{numbers[0], std::abs(numbers[1]), numbers[2], numbers[3]};
}

}  // namespace planarkit::lab
