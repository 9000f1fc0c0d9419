/*
 * Shows the progress of trials on one terminal line that is overwritten in place. ProgressLine
 * makes the text from counts and elapsed time alone; ProgressBar keeps the count, the clock and
 * the stream, and takes its mutex around each use of them after construction. Advance limits how
 * often it draws, and Finish draws the last state and sets finished_, after which both return
 * without writing.
 */
#include "planarkit/lab/outputs/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>

namespace planarkit::lab {
namespace {

constexpr const char* kEraseToEndOfLine = "\033[K";

// m:ss, or h:mm:ss from an hour on, of a duration rounded up to whole seconds.
std::string DurationText(double seconds) {
  // Rounding up comes before the choice of format, so 59.2 s reads 1:00 and 3599.5 s reads
  // 1:00:00. Negative durations count as 0.
  const long long whole = static_cast<long long>(std::ceil(std::max(seconds, 0.0)));
  char buffer[32];
  if (whole >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", whole / 60, whole % 60);
  }
  return buffer;
}

}  // namespace

std::string ProgressLine(int done, int total, double elapsed_seconds, int bar_width) {
  const int shown_total = std::max(total, 0);
  const int shown_done = std::clamp(done, 0, shown_total);
  // Multiplied in long long before dividing, so large totals do not overflow. Division rounds
  // down, so the bar is full only when all trials are done; a total of 0 also shows it full.
  const int filled = shown_total > 0 ? static_cast<int>(static_cast<long long>(bar_width) * shown_done / shown_total)
                                     : bar_width;
  std::string line = "[" + std::string(filled, '#') + std::string(bar_width - filled, '.') + "]  " +
                     std::to_string(shown_done) + "/" + std::to_string(shown_total) + " trials";
  // Guards both divisions below; the negated test also catches NaN.
  if (shown_done == 0 || !(elapsed_seconds > 0.0)) return line;

  // 10 of 24 trials in 4 s give 2.5 trials/s, and the remaining 14 take 14 * 4 / 10 = 5.6 s, shown
  // as 0:06.
  const double rate = shown_done / elapsed_seconds;
  char rate_text[32];
  // From 1000 on, %.3g would switch to exponents, such as 1.23e+03.
  std::snprintf(rate_text, sizeof rate_text, rate < 1000.0 ? "%.3g" : "%.0f", rate);
  line += ", " + std::string(rate_text) + " trials/s, ";
  if (shown_done == shown_total) return line + DurationText(elapsed_seconds) + " in all";
  // The trials left at the mean pace so far.
  return line + DurationText((shown_total - shown_done) * elapsed_seconds / shown_done) + " left";
}

ProgressBar::ProgressBar(std::ostream& os, int total, bool enabled)
    : os_(os), total_(total), enabled_(enabled), start_(Clock::now()), last_draw_(start_) {
  if (enabled_) {
    const std::lock_guard<std::mutex> lock(mutex_);
    Draw(start_);
  }
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Advance() {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  ++done_;
  const Clock::time_point now = Clock::now();
  const std::chrono::duration<double> since_draw = now - last_draw_;
  if (done_ >= total_ || since_draw.count() >= kRedrawSeconds) Draw(now);
}

void ProgressBar::Finish() {
  if (!enabled_) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return;
  // Draws whatever count was reached, so a bar destroyed early shows where it stopped.
  Draw(Clock::now());
  os_ << '\n' << std::flush;
  finished_ = true;
}

void ProgressBar::Draw(Clock::time_point now) {
  const std::chrono::duration<double> elapsed = now - start_;
  // The new text can be shorter than the last one, whose tail would stay visible without the
  // erase.
  os_ << '\r' << ProgressLine(done_, total_, elapsed.count()) << kEraseToEndOfLine << std::flush;
  last_draw_ = now;
}

}  // namespace planarkit::lab
