#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>
#include <vector>

#include "block_ring.h"
#include "flac_file.h"
#include "recorder.h"
#include "test_support/flac_reader.h"
#include "test_support/tone_level.h"
#include "timeline_mixer.h"

namespace talvora::recording {
namespace {

namespace fs = std::filesystem;
constexpr double kRate = 48000;
constexpr std::int64_t kBlockNs = 10'000'000;

using test_support::decode_flac_left;

// The amplitude of `hz` in samples [from, from + count) (one Goertzel bin).
double tone_level(const std::vector<float>& samples, std::size_t from, std::size_t count,
                  double hz) {
  from = std::min(from, samples.size());
  return test_support::tone_level(
      std::span(samples).subspan(from, std::min(count, samples.size() - from)), hz);
}

AudioBlock tone_block(double hz, std::int64_t first_frame, std::int64_t at_ns, float level) {
  AudioBlock block;
  block.at_ns = at_ns;
  block.frames = 480;
  for (std::uint32_t i = 0; i < block.frames; ++i) {
    const float value =
        level * static_cast<float>(std::sin(2 * std::numbers::pi * hz * (first_frame + i) / kRate));
    block.samples[2 * i] = block.samples[2 * i + 1] = value;
  }
  return block;
}

class RecordingFolder : public testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("talvora-recording-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder_);
  }
  fs::path folder_;
};

// A writer that falls behind costs whole blocks, counted; the blocks kept arrive intact and in
// order, and the ring takes blocks again once drained.
TEST(BlockRing, AFullRingDropsWholeBlocksAndCountsThem) {
  BlockRing ring(4);
  std::vector<float> samples(2 * 480);
  for (int block = 0; block < 10; ++block) {
    std::fill(samples.begin(), samples.end(), static_cast<float>(block));
    EXPECT_EQ(ring.push(samples.data(), 480, block), block < 4) << "block " << block;
  }
  EXPECT_EQ(ring.dropped_blocks(), 6u);
  for (int block = 0; block < 4; ++block) {
    const AudioBlock* kept = ring.peek();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->at_ns, block);
    EXPECT_EQ(kept->frames, 480u);
    EXPECT_EQ(kept->samples[0], static_cast<float>(block));
    EXPECT_EQ(kept->samples[2 * 480 - 1], static_cast<float>(block));
    ring.release();
  }
  EXPECT_EQ(ring.peek(), nullptr);
  EXPECT_TRUE(ring.push(samples.data(), 480, 11));
}

// Stamps that are late by a few milliseconds (a thread woke late) keep a source's blocks back to
// back (a tone stays continuous), and a late first stamp does not set where the source sits: the
// earliest does. A stamp far off moves the source; both sources sum where they were stamped.
TEST(TimelineMixer, LateStampsJoinAndALargeJumpMovesTheSource) {
  TimelineMixer mixer(0);
  const std::int64_t jitter_ns[] = {3'000'000, 0, 2'000'000, 4'000'000, 1'000'000};
  for (int i = 0; i < 5; ++i) {
    mixer.add(Source::own, tone_block(440, 480 * i, i * kBlockNs + jitter_ns[i], 0.5f));
  }
  mixer.add(Source::partner, tone_block(1000, 0, 2 * kBlockNs, 0.25f));
  mixer.add(Source::own, tone_block(440, 0, 100 * kBlockNs, 0.5f));  // a second later
  EXPECT_EQ(mixer.reanchors(), 1u);

  std::vector<float> out(2 * 60000);
  const std::uint32_t taken = mixer.take_until(mixer.end_frame(), out.data(), 60000);
  ASSERT_EQ(taken, 101 * 480u);
  std::vector<float> left(taken);
  for (std::uint32_t i = 0; i < taken; ++i) left[i] = out[2 * i];
  for (std::size_t i = 1; i < 5 * 480; ++i) {
    const double expected =
        0.5 * std::sin(2 * std::numbers::pi * 440 * i / kRate) +
        (i >= 960 && i < 1440 ? 0.25 * std::sin(2 * std::numbers::pi * 1000 * (i - 960) / kRate)
                              : 0.0);
    ASSERT_NEAR(left[i], expected, 1e-5) << "frame " << i;
  }
  EXPECT_EQ(left[5 * 480 + 100], 0.0f);  // the gap before the moved block stays silent
  EXPECT_GT(tone_level(left, 100 * 480, 480, 440), 0.4);
  EXPECT_EQ(mixer.late_frames(), 0u);
}

// What was flushed decodes even when the program dies before the file is finished.
TEST_F(RecordingFolder, FlushedAudioDecodesWithoutTheFinalHeader) {
  const fs::path path = folder_ / "set.flac";
  auto file = FlacFile::create(path);
  ASSERT_TRUE(file) << file.error().message;
  std::vector<float> second(2 * 48000);
  for (std::size_t i = 0; i < 48000; ++i) {
    second[2 * i] = second[2 * i + 1] =
        0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * i / kRate));
  }
  ASSERT_TRUE((*file)->write(second.data(), 48000));
  ASSERT_TRUE((*file)->flush());
  const fs::path copy = folder_ / "as-left-by-a-crash.flac";
  fs::copy_file(path, copy);
  const auto decoded = decode_flac_left(copy);
  EXPECT_GE(decoded.size(), 48000u - 4096u);  // all but what the encoder still held
  EXPECT_GT(tone_level(decoded, 0, 4800, 440), 0.45);

  ASSERT_TRUE((*file)->finish());
  EXPECT_EQ(decode_flac_left(path).size(), 48000u);
  EXPECT_FALSE(FlacFile::create(path)) << "an existing file is never overwritten";
}

// Both sides recorded with known tones: the file decodes to the length recorded, holds both
// tones, and the partner's starts where it was played.
TEST_F(RecordingFolder, RecordsBothSidesAlignedAsPlayed) {
  Recorder recorder;
  // Stamped from now on, as the audio threads stamp theirs: the writer keeps half a second
  // behind the clock, so all of it is written at stop.
  const std::int64_t origin = steady_now_ns();
  const fs::path path = folder_ / "set.flac";
  ASSERT_TRUE(recorder.start(path, origin));
  EXPECT_TRUE(recorder.status().recording);
  EXPECT_FALSE(recorder.start(folder_ / "other.flac", origin)) << "one recording at a time";

  const auto offer = [&](Source source, double hz, int block, float level) {
    const AudioBlock made = tone_block(hz, 480 * block, origin + block * kBlockNs, level);
    recorder.offer(source, made.samples, made.frames, made.at_ns);
  };
  for (int block = 0; block < 200; ++block) {
    offer(Source::own, 440, block, 0.4f);
    if (block >= 50) offer(Source::partner, 1000, block, 0.3f);  // played from 500 ms on
  }
  ASSERT_TRUE(recorder.stop());
  const RecordingStatus status = recorder.status();
  EXPECT_FALSE(status.recording);
  EXPECT_EQ(status.path, path);
  EXPECT_DOUBLE_EQ(status.seconds, 2.0);
  EXPECT_EQ(status.dropped_blocks, 0u);

  const auto left = decode_flac_left(path);
  ASSERT_EQ(left.size(), 96000u);
  EXPECT_GT(tone_level(left, 0, 19200, 440), 0.35);
  EXPECT_LT(tone_level(left, 0, 23520, 1000), 0.01) << "no partner before 500 ms";
  EXPECT_GT(tone_level(left, 24000, 24000, 1000), 0.25);
  // The partner's first block lands on frame 24000 exactly.
  EXPECT_NEAR(left[23999], 0.4 * std::sin(2 * std::numbers::pi * 440 * 23999 / kRate), 1e-5);
  EXPECT_NEAR(left[24001],
              0.4 * std::sin(2 * std::numbers::pi * 440 * 24001 / kRate) +
                  0.3 * std::sin(2 * std::numbers::pi * 1000 * 24001 / kRate),
              1e-5);
}

// A recording bound to a session ends with it and leaves a finished file; a period longer than a
// ring slot, offered through a tap, is kept whole.
TEST_F(RecordingFolder, ARecordingBoundToASessionEndsWithIt) {
  auto recorder = std::make_shared<Recorder>();
  auto session_alive = std::make_shared<std::atomic<bool>>(true);
  const std::int64_t origin = steady_now_ns();
  const fs::path path = folder_ / "bound.flac";
  ASSERT_TRUE(recorder->start(path, origin, session_alive));
  const std::vector<float> period(2 * 3000, 0.25f);
  Recorder::tap(recorder, Source::partner)->offer(period.data(), 3000, origin);

  session_alive->store(false);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorder->status().recording && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const RecordingStatus status = recorder->status();
  EXPECT_FALSE(status.recording);
  EXPECT_FALSE(status.error);
  const auto left = decode_flac_left(path);
  ASSERT_EQ(left.size(), 3000u);
  EXPECT_FLOAT_EQ(left[0], 0.25f);
  EXPECT_FLOAT_EQ(left[2999], 0.25f);
}

// A folder that cannot be written is an error at start, and nothing is left recording.
TEST_F(RecordingFolder, AnUnwritableFolderIsAnErrorAtStart) {
  Recorder recorder;
  const auto missing = recorder.start(folder_ / "missing" / "set.flac", 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos)
      << missing.error().message;
  EXPECT_FALSE(recorder.status().recording);
  EXPECT_TRUE(recorder.start(folder_ / "set.flac", 0)) << "a later start still works";
  EXPECT_TRUE(recorder.stop());
}

}  // namespace
}  // namespace talvora::recording
