/*
 * Formatted lines are posted to a DiagnosticQueue and drained into temporary files, which are read
 * back and checked. One test has four threads posting while the main thread drains; the other
 * fills the queue from a single thread to reach its limits. Both rely on the same accounting: post
 * returns false for a line it refuses, and lost() counts those refusals.
 */
#include "diagnostic_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace talvora {
namespace {

// Reads the file from its start, whatever the position. The rewind is also what C requires between
// writing to a stream and reading from it.
std::string contents(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    text.append(buffer, got);
  }
  return text;
}

// Several threads post while another drains: every line arrives whole, each thread's lines in
// the order it posted them, and lines are only ever lost (and counted) when the queue was full.
TEST(DiagnosticQueue, LinesFromManyThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  DiagnosticQueue queue;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);

  std::atomic<int> posting{kThreads};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int line = 0; line < kLines; ++line) {
        // Even lines go to out and odd ones to err, so a line in the wrong file shows up below by
        // its number.
        const auto stream = line % 2 == 0 ? DiagnosticStream::out : DiagnosticStream::err;
        if (!queue.post(stream, "thread %d line %d %s\n", thread, line, "padding to fill a slot")) {
          refused.fetch_add(1);
        }
      }
      // Counted down only after the thread's last post, so the main thread keeps draining for as
      // long as lines may still come.
      posting.fetch_sub(1);
    });
  }
  std::size_t printed = 0;
  while (posting.load() > 0) printed += queue.drain(out, err);
  for (auto& thread : threads) thread.join();
  // Takes what was posted after the loop's last drain had passed; with the threads joined, nothing
  // can follow it.
  printed += queue.drain(out, err);

  // Each of the 8000 posts was either printed or refused, so none vanished unnoticed and none was
  // printed twice.
  EXPECT_EQ(printed + static_cast<std::size_t>(refused.load()), std::size_t{kThreads * kLines});
  EXPECT_EQ(queue.lost(), static_cast<std::uint64_t>(refused.load()));
  std::size_t lines = 0;
  for (std::FILE* file : {out, err}) {
    std::istringstream text(contents(file));
    std::map<int, int> last_in_stream;
    for (std::string line; std::getline(text, line); ++lines) {
      int thread = -1;
      int number = -1;
      char padding[64] = {};
      // A maximum of 63 characters leaves room for the terminator in padding[64]. Text torn or
      // mixed between threads would fail this match or the comparison after it.
      ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %63[a-z ]", &thread, &number, padding),
                3)
          << line;
      ASSERT_EQ(std::string(padding), "padding to fill a slot") << line;
      ASSERT_EQ(number % 2 == 0, file == out) << line;
      if (last_in_stream.contains(thread)) {
        // Greater, not the next in step: refused lines leave gaps, but a repeated or overtaken
        // line fails.
        ASSERT_GT(number, last_in_stream[thread]) << line;
      }
      last_in_stream[thread] = number;
    }
  }
  EXPECT_EQ(lines, printed);
  std::fclose(out);
  std::fclose(err);
}

// A burst larger than the queue loses the excess instead of waiting, a line longer than a slot is
// cut, and the queue is usable again once drained.
TEST(DiagnosticQueue, FullQueueLosesLinesAndLongLinesAreCut) {
  DiagnosticQueue queue;
  for (std::size_t i = 0; i < DiagnosticQueue::kSlots; ++i) {
    ASSERT_TRUE(queue.post(DiagnosticStream::err, "line %u\n", static_cast<unsigned>(i)));
  }
  // All slots are taken and nothing drains, so this post has to return at once with a refusal;
  // waiting would hang the test.
  EXPECT_FALSE(queue.post(DiagnosticStream::err, "one too many\n"));
  EXPECT_EQ(queue.lost(), 1u);

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(queue.drain(out, err), DiagnosticQueue::kSlots);
  const std::string first = contents(err);
  EXPECT_TRUE(first.starts_with("line 0\nline 1\n"));
  // The last line to fit is number 63 of 64, which shows that the refused one never reached the
  // file.
  EXPECT_TRUE(first.ends_with("line 63\n"));

  const std::string long_text(1000, 'x');
  ASSERT_TRUE(queue.post(DiagnosticStream::out, "%s", long_text.c_str()));
  EXPECT_EQ(queue.drain(out, err), 1u);
  // One byte of the slot goes to the terminator, and the cut line gets no line end of its own.
  EXPECT_EQ(contents(out), long_text.substr(0, DiagnosticQueue::kLineCapacity - 1));
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace talvora
