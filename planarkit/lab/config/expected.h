// A value or the reason there is none, for planelab's loaders and parsers.
//
// Loaders never throw on bad input: they return an Expected<T> whose error says what is wrong and where
// (the file or option it came from and, for files, the line, counted from 1).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace planarkit::lab {

struct InputError {
  std::string source;  // a file name, an option name, or empty
  int line = 0;        // 1-based line in `source`, 0 when the error is not tied to a line
  std::string message;

  // "source:line: message", "source: message" or just "message".
  std::string Text() const {
    std::string text;
    if (!source.empty()) {
      text += source;
      if (line > 0) text += ":" + std::to_string(line);
      text += ": ";
    }
    return text + message;
  }
};

template <typename T>
class Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}            // NOLINT: implicit by design
  Expected(InputError error) : state_(std::move(error)) {}   // NOLINT: implicit by design

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  // Precondition: ok() for value(), !ok() for error().
  const T& value() const& { return std::get<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const InputError& error() const { return std::get<InputError>(state_); }

 private:
  std::variant<T, InputError> state_;
};

}  // namespace planarkit::lab
