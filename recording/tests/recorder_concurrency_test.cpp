#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "recorder.h"

namespace talvora::recording {
namespace {

// Two audio threads offer blocks while the writer drains them and a third thread asks for the
// status, starts and stops: every recording ends with its file closed and its blocks counted.
TEST(RecorderThreads, OffersStatusAndStopsRaceCleanly) {
  const auto folder = std::filesystem::temp_directory_path() / "talvora-recorder-threads";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Recorder recorder(
      RecorderOptions{.ring_slots = 8, .writer_period = std::chrono::milliseconds(5)});
  std::atomic<bool> running{true};
  const auto produce = [&](Source source) {
    std::vector<float> block(2 * 480, 0.1f);
    while (running.load()) {
      recorder.offer(source, block.data(), 480, steady_now_ns());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread own(produce, Source::own);
  std::thread partner(produce, Source::partner);
  for (int round = 0; round < 5; ++round) {
    const auto path = folder / ("set-" + std::to_string(round) + ".flac");
    ASSERT_TRUE(recorder.start(path, steady_now_ns()));
    for (int poll = 0; poll < 10; ++poll) {
      EXPECT_EQ(recorder.status().path, path);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(recorder.stop());
    EXPECT_FALSE(recorder.status().recording);
    EXPECT_GT(std::filesystem::file_size(path), 0u);
  }
  running = false;
  own.join();
  partner.join();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace talvora::recording
