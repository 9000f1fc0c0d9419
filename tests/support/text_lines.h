// Text split into lines, for reading a program's or a report's output line by line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace test_support {

// The lines of text without their line breaks; a final line break ends the last line rather than
// starting an empty one.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace test_support
