// The command line's words checked before CLI11 parses them, for messages that say what was meant: an
// unknown option with the nearest known one, and an option given twice.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace planarkit::lab {

struct KnownOption {
  std::string name;         // with its dashes: "--cameras"
  bool takes_value = true;  // the next word is its value unless it is written --name=value
};

// The known option nearest to `typed` by edit distance (insertions, deletions, substitutions and swaps of
// two neighbouring characters each count 1), when it is near enough to be what was meant: at most 2 edits,
// or a third of the typed name's length for longer names; a known name that `typed` begins is also taken.
// Ties go to the earlier option of `known`.
std::optional<std::string> NearestOption(const std::string& typed, const std::vector<KnownOption>& known);

// The first word of `args` (the program's name left out) that names no known option, or an option with a
// value given a second time, as one message: "unknown option --camras; did you mean --cameras?", "--trials
// given twice". A flag may be repeated (the last one counts, as in --omit-timings --omit-timings=false).
// Words after "--" and the values of options are not looked at; short options are left to CLI11.
std::optional<std::string> MisspeltOrRepeated(const std::vector<std::string>& args,
                                              const std::vector<KnownOption>& known);

}  // namespace planarkit::lab
