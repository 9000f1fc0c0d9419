// A progress bar of Monte Carlo trials for a terminal:
//   [##########..............]  10/24 trials, 2.5 trials/s, 0:06 left
// redrawn in place ('\r', then the rest of the line erased) at most kRedrawSeconds apart and at the last
// trial, and left on screen with a line break when done. Meant for standard error when it is a terminal
// only: a disabled bar writes nothing, so redirected output stays free of it.
#pragma once

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>

namespace planarkit::lab {

constexpr double kRedrawSeconds = 0.1;
constexpr int kProgressBarWidth = 24;

// One line of the bar: `bar_width` cells of '#' (done) and '.' (to do), the count, and once a trial is done
// the rate and the time left (m:ss, h:mm:ss from an hour on, rounded up), or at the end the time taken.
std::string ProgressLine(int done, int total, double elapsed_seconds, int bar_width = kProgressBarWidth);

class ProgressBar {
 public:
  // Draws the empty bar at once when enabled.
  ProgressBar(std::ostream& os, int total, bool enabled);
  ~ProgressBar();  // Finish()
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // One more trial done. Safe to call from any thread.
  void Advance();
  // Draws the final state and ends the line; later calls do nothing.
  void Finish();

 private:
  using Clock = std::chrono::steady_clock;
  void Draw(Clock::time_point now);  // with mutex_ held

  std::mutex mutex_;
  std::ostream& os_;
  const int total_;
  const bool enabled_;
  int done_ = 0;
  bool finished_ = false;
  const Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace planarkit::lab
