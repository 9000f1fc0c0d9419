// The command line's words checked before the parse: the nearest option to a mistyped one, and options
// given twice, the values of options left alone.
#include "planarkit/lab/config/option_spelling.h"

#include <gtest/gtest.h>

namespace {

using planarkit::lab::KnownOption;

const std::vector<KnownOption> kKnown = {{"--cameras"}, {"--planes"},       {"--trials"},
                                         {"--json"},    {"--bounds", false}, {"--trajectory"},
                                         {"--trajectory-format"}};

struct SpellingCase {
  std::vector<std::string> args;
  std::string message;  // empty: accepted
};

TEST(OptionSpelling, MistypedAndRepeatedOptionsAreNamedAndValuesAreSkipped) {
  const std::vector<SpellingCase> cases = {
      {{"--camras", "30"}, "unknown option --camras; did you mean --cameras?"},  // one deletion
      {{"--tirals", "3"}, "unknown option --tirals; did you mean --trials?"},    // a swap of neighbours
      {{"--plnaes=3"}, "unknown option --plnaes; did you mean --planes?"},       // the name before '='
      {{"--traj", "t.txt"}, "unknown option --traj; did you mean --trajectory?"},  // a beginning, the first
      {{"--colour"}, "unknown option --colour (see --help-all)"},                // nothing near
      {{"--trials", "2", "--trials", "3"}, "--trials given twice"},
      {{"--trials=2", "--trials", "3"}, "--trials given twice"},
      {{"--bounds", "--cameras", "3", "--bounds=false"}, ""},  // a flag again: the last one counts
      // A value is not an option, whatever it looks like; a flag takes none, so the next word is looked at.
      {{"--json", "--trials", "--trials", "3"}, ""},
      {{"--bounds", "--camras"}, "unknown option --camras; did you mean --cameras?"},
      // After "--" nothing is an option; short options and bare words are the parser's.
      {{"--trials", "3", "--", "--trials"}, ""},
      {{"-x", "word", "--planes", "3"}, ""},
  };
  for (const SpellingCase& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const std::optional<std::string> message = planarkit::lab::MisspeltOrRepeated(c.args, kKnown);
    EXPECT_EQ(message.value_or(""), c.message);
  }
}

TEST(OptionSpelling, TheNearestOptionIsWithinAThirdOfTheNameOrTwoEdits) {
  EXPECT_EQ(planarkit::lab::NearestOption("--cameras", kKnown), "--cameras");
  EXPECT_EQ(planarkit::lab::NearestOption("--jsno", kKnown), "--json");  // a swap
  EXPECT_EQ(planarkit::lab::NearestOption("--jxyz", kKnown), std::nullopt);  // three edits from --json
  // Long names allow a third of their length: six edits for an 18-character name.
  EXPECT_EQ(planarkit::lab::NearestOption("--trajectoryformxx", kKnown), "--trajectory-format");
}

}  // namespace
