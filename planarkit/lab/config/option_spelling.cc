/*
 * Looks through the command line for the first unknown option or repeated valued option and
 * returns one message about it. MisspeltOrRepeated walks the words in order and looks each name up
 * with FindKnown; a name not found goes to NearestOption, which ranks the known ones by
 * EditDistance. Names keep their dashes throughout, so the dashes count towards lengths.
 */
#include "planarkit/lab/config/option_spelling.h"

#include <algorithm>
#include <map>

namespace planarkit::lab {
namespace {

// The allowance is the larger of 2 and a third of the typed length: "--camras" has 8 characters
// and gets 2 edits, a name of 12 gets 4.
constexpr std::size_t kFewestAllowedEdits = 2;
constexpr std::size_t kNameLengthPerEdit = 3;

// The optimal-string-alignment distance of `a` and `b`: Levenshtein's with the swap of two neighbours.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. The
  // extra row and column stand for the empty prefix.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + substitution});
      // "--sede" is one swap from "--seed", where substitutions alone would count 2. The bounds on
      // i and j keep the indices i - 2 and j - 2 valid.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The pointer returned points into `known` and lives only as long as that vector.
const KnownOption* FindKnown(const std::string& name, const std::vector<KnownOption>& known) {
  for (const KnownOption& option : known) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> NearestOption(const std::string& typed, const std::vector<KnownOption>& known) {
  const std::size_t allowed = std::max(kFewestAllowedEdits, typed.size() / kNameLengthPerEdit);
  std::optional<std::string> nearest;
  // Starting one above the allowance lets a distance equal to it pass the strict comparison, which
  // also keeps the earlier option on a tie.
  std::size_t nearest_distance = allowed + 1;
  for (const KnownOption& option : known) {
    // A beginning needs at least two characters after the dashes. "--ca" then counts as 1 edit
    // from "--cameras" instead of 5.
    const bool begun = typed.size() > 3 && option.name.compare(0, typed.size(), typed) == 0;
    const std::size_t distance = begun ? 1 : EditDistance(typed, option.name);
    if (distance < nearest_distance) {
      nearest = option.name;
      nearest_distance = distance;
    }
  }
  return nearest;
}

std::optional<std::string> MisspeltOrRepeated(const std::vector<std::string>& args,
                                              const std::vector<KnownOption>& known) {
  std::map<std::string, int> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") break;
    if (word.size() < 3 || word.compare(0, 2, "--") != 0) continue;
    const std::size_t equals = word.find('=');
    // Without '=' the position is npos and the name is the whole word.
    const std::string name = word.substr(0, equals);
    const KnownOption* option = FindKnown(name, known);
    if (option == nullptr) {
      const std::optional<std::string> nearest = NearestOption(name, known);
      return "unknown option " + name + (nearest ? "; did you mean " + *nearest + "?" : " (see --help-all)");
    }
    if (!option->takes_value) continue;  // a flag may be given again, --flag=false over --flag
    if (++seen[name] == 2) return name + " given twice";
    // The next word is this option's value and is skipped, even if it starts with dashes.
    if (equals == std::string::npos) ++i;
  }
  return std::nullopt;
}

}  // namespace planarkit::lab
