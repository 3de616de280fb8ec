/*
 * Runs run_render against an in-memory audio endpoint and checks what is played, what is reported
 * and when it returns. The fixture keeps the producer end of the sample ring and hands the
 * consumer end to the render call, which also shares the ready and running flags. Tests with a
 * live render put it on a second thread, steer it through those flags, the ring or the endpoint,
 * and watch the played frame count or the open streams to know how far it has got.
 */
#include "render.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "platform/memory/memory_platform.h"

namespace talvora {
namespace {

using namespace std::chrono_literals;

struct RenderFixture : testing::Test {
  platform::MemoryPlatform world = platform::make_memory_platform();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  SampleRingProducer producer;

  std::shared_ptr<DiagnosticQueue> diagnostics = std::make_shared<DiagnosticQueue>();

  // Each call makes a new ring and replaces producer, so frames have to be pushed after this call
  // to reach the render that gets these inputs.
  RenderInputs inputs(const std::string& device) {
    auto [ring_producer, consumer] = make_sample_ring(kSampleRingCapacity);
    producer = std::move(ring_producer);
    return RenderInputs{device,      std::move(consumer), ready,      running,
                        world.audio, world.realtime,      diagnostics};
  }

  // The capture calls inputs() on the test's thread before the task is launched, so producer can
  // be used as soon as this returns. The future's destructor waits for the task, so a test must
  // end the render, by clearing running or removing the endpoint, before it leaves.
  std::future<Status> start(const std::string& device) {
    return std::async(std::launch::async,
                      [this, in = inputs(device)]() mutable { return run_render(std::move(in)); });
  }

  // Gives up after five seconds without failing the test, so a condition that was never met has to
  // show up in a later assertion.
  static void wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
};

TEST_F(RenderFixture, NameMustMatchExactly) {
  world.audio->add_endpoint("Speakers");
  // Different case, a leading space and a trailing space must each miss, which rules out case
  // folding and trimming in the lookup.
  for (const std::string name : {"speakers", " Speakers", "Speakers "}) {
    const Status result = run_render(inputs(name));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Device '" + name + "' no encontrado");
  }
  EXPECT_EQ(world.audio->open_streams(), 0);
}

TEST_F(RenderFixture, StartUpFailureTexts) {
  world.audio->add_endpoint("Speakers");
  world.audio->set_open_failure("no client");
  EXPECT_EQ(run_render(inputs("Speakers")).error().message,
            "No se pudo obtener IAudioClient para render");
  world.audio->set_initialize_thread_fails(true);
  EXPECT_EQ(run_render(inputs("Speakers")).error().message, "COM init (RX render)");
}

TEST_F(RenderFixture, SilenceUntilReadyThenTheRingThenDeviceLoss) {
  world.audio->add_endpoint("Speakers");
  const auto chosen = world.audio->add_endpoint("Twin");
  world.audio->add_endpoint("Twin");  // the first of two equal names is used
  auto rendering = start("Twin");

  wait_until([&] { return world.audio->played_frames(chosen) >= 4800; });
  // One failed write is printed and playback goes on.
  world.audio->fail_render_buffers(chosen, 1);
  // ready is still false, so these frames must stay in the ring while the device goes on getting
  // silence. The opposite signs let the check below notice swapped or shifted channels.
  for (std::uint32_t i = 0; i < 4800; ++i) ASSERT_TRUE(producer.push_frame(0.5f, -0.5f));
  wait_until([&] { return world.audio->played_frames(chosen) >= 9600; });
  const auto before_ready = world.audio->played(chosen);
  EXPECT_TRUE(
      std::all_of(before_ready.begin(), before_ready.end(), [](float v) { return v == 0; }));

  ready->store(true);
  // Waits for 9600 more frames, twice the 4800 queued, so that the ring runs dry within the
  // stretch examined.
  wait_until([&] { return world.audio->played_frames(chosen) >= 9600 + 9600; });
  const auto played = world.audio->played(chosen);
  std::size_t loud = 0;
  bool paired = true;
  for (std::size_t i = 0; i + 1 < played.size(); i += 2) {
    // Looks at the left sample alone, so loud counts frames and not samples. Silent frames pass
    // the pairing check too, because 0 equals -0.
    if (played[i] != 0.0f) ++loud;
    paired = paired && played[i] == -played[i + 1];
  }
  // Every queued frame, then silence where the ring ran dry; the playout's resampler adds its
  // filter's tail and plays up to 0.2 % faster or slower.
  EXPECT_NEAR(static_cast<double>(loud), 4800.0, 64.0);
  EXPECT_TRUE(paired);

  world.audio->remove_endpoint(chosen);
  ASSERT_EQ(rendering.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(rendering.get().ok());
  EXPECT_FALSE(running->load()) << "a lost device ends the session";
  EXPECT_EQ(world.audio->open_streams(), 0);
}

// Holds a C stream's lock as a thread writing to a slow console would.
void hold_stream(std::FILE* stream) {
#ifdef _WIN32
  _lock_file(stream);
#else
  flockfile(stream);
#endif
}

// Must be called on the thread that took the lock, since that thread owns it; until then another
// thread's stdio call on the stream blocks.
void release_stream(std::FILE* stream) {
#ifdef _WIN32
  _unlock_file(stream);
#else
  funlockfile(stream);
#endif
}

// A failed write is reported through the diagnostic queue: the render thread goes on playing while
// another thread holds the console's streams (a slow terminal, a blocked pipe), and the line
// reaches whoever drains the queue afterwards.
TEST_F(RenderFixture, WriteErrorReachesTheLogWithoutWaitingForTheConsole) {
  const auto chosen = world.audio->add_endpoint("Speakers");
  auto rendering = start("Speakers");
  wait_until([&] { return world.audio->played_frames(chosen) >= 4800; });

  // Both streams are held before the failure is set up, so a direct print from the render thread
  // would block it and playback would stop short of from + 9600.
  hold_stream(stdout);
  hold_stream(stderr);
  world.audio->fail_render_buffers(chosen, 1);
  const std::uint64_t from = world.audio->played_frames(chosen);
  wait_until([&] { return world.audio->played_frames(chosen) >= from + 9600; });
  // Read while the locks are still held; after the release a blocked render thread could catch up
  // and hide the stall.
  const std::uint64_t reached = world.audio->played_frames(chosen);
  release_stream(stderr);
  release_stream(stdout);
  EXPECT_GE(reached, from + 9600) << "the render thread waited for the console";

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(diagnostics->drain(out, err), 1u);
  std::string logged(512, '\0');
  // Goes back to the start before reading what drain wrote; the resize then cuts the 512-byte
  // buffer to the bytes read, so the comparison covers the whole output.
  std::rewind(err);
  logged.resize(std::fread(logged.data(), 1, logged.size(), err));
  EXPECT_EQ(logged,
            "RX render: write error: the memory endpoint refused the buffer (os error "
            "2290679809)\n");
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
  std::fclose(err);

  running->store(false);
  ASSERT_EQ(rendering.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(rendering.get().ok());
}

TEST_F(RenderFixture, StopsSoonAfterTheSessionEnds) {
  world.audio->add_endpoint("Speakers");
  auto rendering = start("Speakers");
  // Waits for an open stream so that running is cleared during playback and not before the render
  // has begun.
  wait_until([&] { return world.audio->open_streams() == 1; });
  running->store(false);
  ASSERT_EQ(rendering.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(rendering.get().ok());
}

}  // namespace
}  // namespace talvora
