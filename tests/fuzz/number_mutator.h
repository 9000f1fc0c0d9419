// A value mutation for the record-file fuzz targets: libFuzzer's own mutations work on bytes, and a
// decimal number's magnitude sits in its exponent digits, so byte flips and the dictionary's fixed tokens
// rarely land a value in the narrow bands where the readers' arithmetic breaks down. This mutator
// rewrites one number of the text as a whole.
//
// The readers square numbers (norms) and multiply up to four of them (the squared norm of a cross
// product of two edges), so the bands that matter lie where a square or a fourth power of the value
// leaves the normal doubles: |x| near 1e±154 (square at the ends of the normal range), 1e-162 (square at
// the smallest subnormal), 1e±77 and 1e-81 (fourth powers), besides the ends of the range themselves.
// Half the time a value is drawn near one of those exponents, half the time anywhere in the range of
// doubles; a number may also be replaced by a copy of another number of the text, so that points and
// components can coincide and differ only in the drawn value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace fuzz {

// The decimal exponents next to which the readers' squares and fourth powers leave the normal doubles.
constexpr int kCriticalExponents[] = {-324, -308, -162, -154, -81, -77, 0, 77, 154, 308};
constexpr int kCriticalJitter = 6;  // drawn exponents fall up to this far on either side
constexpr int kLargestExponent = 330;

inline bool IsNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
}

struct TokenSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Maximal runs of number characters holding a digit, at or after byte `first`.
inline std::vector<TokenSpan> NumberTokens(const std::uint8_t* data, std::size_t size, std::size_t first) {
  std::vector<TokenSpan> tokens;
  std::size_t i = first;
  while (i < size) {
    while (i < size && !IsNumberCharacter(static_cast<char>(data[i]))) ++i;
    const std::size_t begin = i;
    bool digit = false;
    while (i < size && IsNumberCharacter(static_cast<char>(data[i]))) {
      digit = digit || (data[i] >= '0' && data[i] <= '9');
      ++i;
    }
    if (digit) tokens.push_back({begin, i});
  }
  return tokens;
}

inline std::string DrawnNumber(std::minstd_rand& random) {
  const bool near_critical = random() % 2 == 0;
  int exponent = 0;
  if (near_critical) {
    constexpr int count = static_cast<int>(sizeof kCriticalExponents / sizeof kCriticalExponents[0]);
    exponent = kCriticalExponents[random() % count] +
               static_cast<int>(random() % (2 * kCriticalJitter + 1)) - kCriticalJitter;
  } else {
    exponent = static_cast<int>(random() % (2 * kLargestExponent + 1)) - kLargestExponent;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%s%ue%d", random() % 4 == 0 ? "-" : "",
                static_cast<unsigned>(1 + random() % 9), exponent);
  return text;
}

// Replaces one number token of data[first, size) (a drawn value, or a copy of another token); otherwise,
// or when the result would not fit in `max_size`, hands over to libFuzzer's own mutations.
inline std::size_t MutateNumbers(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned seed,
                                 std::size_t first = 0) {
  std::minstd_rand random(seed == 0 ? 1u : seed);
  const std::vector<TokenSpan> tokens = NumberTokens(data, size, first);
  if (tokens.empty() || random() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);

  const TokenSpan target = tokens[random() % tokens.size()];
  std::string replacement;
  if (random() % 4 == 0) {
    const TokenSpan source = tokens[random() % tokens.size()];
    replacement.assign(reinterpret_cast<const char*>(data + source.begin), source.end - source.begin);
  } else {
    replacement = DrawnNumber(random);
  }
  const std::size_t old_length = target.end - target.begin;
  const std::size_t new_size = size - old_length + replacement.size();
  if (new_size > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memmove(data + target.begin + replacement.size(), data + target.end, size - target.end);
  std::memcpy(data + target.begin, replacement.data(), replacement.size());
  return new_size;
}

}  // namespace fuzz
