// The progress bar of trials: its line, and what it writes when enabled and when not.
#include "planarkit/lab/outputs/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using planarkit::lab::ProgressBar;
using planarkit::lab::ProgressLine;

TEST(LabProgress, LineShowsCountRateAndTimeLeft) {
  struct Case {
    int done;
    int total;
    double elapsed_seconds;
    int width;
    std::string line;
  };
  // Rate is done / elapsed and time left is (total - done) / rate, rounded up: 10 trials in 4 s
  // give 2.5 trials/s, so the other 10 need 4 s. With 1 of 3 done in 1900 s, 3800 s remain, shown
  // as 1:03:20. Filled cells round down, so 59 of 60 at width 6 (5.9 cells) still leaves one dot.
  const std::vector<Case> cases = {
      {0, 20, 0.0, 10, "[..........]  0/20 trials"},
      {0, 20, 3.0, 10, "[..........]  0/20 trials"},  // no rate before the first trial
      {10, 20, 4.0, 10, "[#####.....]  10/20 trials, 2.5 trials/s, 0:04 left"},
      {20, 20, 8.0, 10, "[##########]  20/20 trials, 2.5 trials/s, 0:08 in all"},
      {3, 4, 1.0, 4, "[###.]  3/4 trials, 3 trials/s, 0:01 left"},  // 1/3 s rounded up
      {1, 3, 1900.0, 4, "[#...]  1/3 trials, 0.000526 trials/s, 1:03:20 left"},
      {5000, 10000, 2.0, 4, "[##..]  5000/10000 trials, 2500 trials/s, 0:02 left"},
      {59, 60, 59.0, 6, "[#####.]  59/60 trials, 1 trials/s, 0:01 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ProgressLine(c.done, c.total, c.elapsed_seconds, c.width), c.line);
  }
}

TEST(LabProgress, ADisabledBarWritesNothing) {
  std::ostringstream os;
  {
    // The inner block destroys the bar before the stream is read, so output from the destructor
    // would be caught too.
    ProgressBar bar(os, 3, /*enabled=*/false);
    for (int i = 0; i < 3; ++i) bar.Advance();
    bar.Finish();
  }
  EXPECT_EQ(os.str(), "");
}

TEST(LabProgress, AnEnabledBarRedrawsOneLineAndEndsItOnce) {
  constexpr int kTrials = 40;
  std::ostringstream os;
  {
    ProgressBar bar(os, kTrials, /*enabled=*/true);
    // Four threads share one bar and advance it 10 times each. kTrials must stay divisible by 4,
    // or the count would stop short of the total expected below.
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&bar] {
        for (int i = 0; i < kTrials / 4; ++i) bar.Advance();
      });
    }
    // Joining first means every Advance has returned before Finish draws the closing line.
    for (std::thread& worker : workers) worker.join();
    bar.Finish();
    bar.Finish();  // a second call adds nothing; nor does the destructor
  }
  const std::string text = os.str();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '\r');
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.back(), '\n');
  // The empty bar first, the full one last.
  EXPECT_EQ(text.rfind("\r[........................]  0/40 trials", 0), 0u) << text;
  // Each redraw starts with a carriage return, so the text after the last one is the line left on
  // screen.
  const std::string last = text.substr(text.rfind('\r'));
  EXPECT_EQ(last.rfind("\r[########################]  40/40 trials", 0), 0u) << last;
  EXPECT_NE(last.find(" in all"), std::string::npos) << last;
}

}  // namespace
