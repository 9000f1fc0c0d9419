// Shared pieces of the fuzz targets: a property check that aborts, and the input as text.
//
// A fuzz target checks properties of what a reader returns, not only that it returns: a violated
// property prints the condition and aborts, which libFuzzer reports as a crash with the input saved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The condition's own text is the clearest message, hence a macro; variadic, so that a condition
// holding template arguments (Eigen's block<3, 1>()) needs no extra parentheses.
#define FUZZ_REQUIRE(...)                                                                         \
  do {                                                                                            \
    if (!(__VA_ARGS__)) ::fuzz::PropertyViolated(#__VA_ARGS__, __FILE__, __LINE__);               \
  } while (false)

namespace fuzz {

[[noreturn]] inline void PropertyViolated(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz: property violated: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Bit-for-bit equality: tells 0 from −0, which == does not.
inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A cut point inside [0, size] chosen by the input itself, so that every input also tests its own
// prefixes and the mutator can steer where the cut falls.
inline std::size_t CutPoint(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = static_cast<unsigned char>(text.front());
  return text.size() * byte / 255;
}

}  // namespace fuzz
