#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "application.h"

namespace talvora::app {
namespace {

class CountingScheduler : public platform::RealtimeScheduler {
 public:
  bool register_pro_audio_thread() override { return false; }
  void begin_timer_resolution() override { ++begun; }
  void end_timer_resolution() override {
    ++ended;
    ended_after_begin = begun == 1;
  }
  int begun = 0;
  int ended = 0;
  bool ended_after_begin = false;
};

// The shell cannot start (Linux: no display; Windows under Wine: no WebView2 Runtime): the run
// fails with the fatal error, and the timer resolution raised before the run is still restored.
TEST(ProcessEntryTest, ShellFailureIsFatalAndTheTimerBracketStillCloses) {
#ifdef _WIN32
  const std::string reason = "the Microsoft Edge WebView2 Runtime is not installed";
#else
  const std::string reason = "cannot open the display";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("GDK_BACKEND", "x11", 1);
#endif
  auto scheduler = std::make_shared<CountingScheduler>();
  platform::Platform platform;
  platform.realtime = scheduler;

  testing::internal::CaptureStderr();
  ApplicationOptions options;
  options.fatal_error_window = false;
  const int code = run_process(options, platform);
  const std::string errors = testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, 1);
  EXPECT_NE(errors.find("talvora: the application could not be run: " + reason), std::string::npos)
      << errors;
  EXPECT_EQ(scheduler->begun, 1);
  EXPECT_EQ(scheduler->ended, 1);
  EXPECT_TRUE(scheduler->ended_after_begin);
}

}  // namespace
}  // namespace talvora::app
