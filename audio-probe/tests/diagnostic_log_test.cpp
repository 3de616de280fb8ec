/*
 * Lines reach the log in two ways here: directly through keep, and as a side effect of printing or
 * of draining a DiagnosticQueue. The tests check which lines stay, how an overlong one is cut, and
 * that the printed output keeps its line ends while the kept copies lose them.
 */
#include "diagnostic_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "diagnostic_queue.h"

namespace talvora {
namespace {

TEST(DiagnosticLog, KeepsTheLastFiftyLinesWithoutTheirLineEnds) {
  DiagnosticLog log;
  for (int i = 0; i < 60; ++i) log.keep("RX: line " + std::to_string(i) + "\r\n");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), DiagnosticLog::kKeptLines);
  EXPECT_EQ(lines.front(), "RX: line 10");
  EXPECT_EQ(lines.back(), "RX: line 59");
}

TEST(DiagnosticLog, ALongLineIsCutWhereItStaysValidText) {
  DiagnosticLog log;
  // 511 ASCII bytes, then a two-byte character that the cut splits.
  log.keep(std::string(DiagnosticLog::kLineCapacity - 1, 'a') + "ñ tail");
  const std::string kept = log.lines().back();
  // The cut leaves only the first byte of the ñ, and that byte becomes the three-byte U+FFFD, so
  // the kept text ends up longer than the capacity of 512: 511 + 3 = 514 bytes.
  EXPECT_EQ(kept, std::string(DiagnosticLog::kLineCapacity - 1, 'a') + "\xEF\xBF\xBD");
}

// What reaches the record: each printed line, also the render thread's once drained.
TEST(DiagnosticLog, PrintedAndDrainedLinesAreKept) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  print_diagnostic(out, "RT: first %d\n", 1);
  print_diagnostic_text(out, "RX: second\nRX: third\n");
  DiagnosticQueue queue;
  ASSERT_TRUE(queue.post(DiagnosticStream::err, "RX render: fourth %s\n", "ñ"));
  // Passing the same file for both streams puts the err line after the others, so one read checks
  // the whole order.
  queue.drain(out, out);
  auto lines = diagnostic_log().lines();
  ASSERT_GE(lines.size(), 4u);
  // The log is shared by the whole process and may hold lines from earlier tests, so only the
  // newest four are compared.
  lines.erase(lines.begin(), lines.end() - 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"RT: first 1", "RX: second", "RX: third",
                                             "RX render: fourth ñ"}));
  // Printed as before.
  std::rewind(out);
  char printed[128] = {};
  const std::size_t size = std::fread(printed, 1, sizeof printed - 1, out);
  EXPECT_EQ(std::string(printed, size),
            "RT: first 1\nRX: second\nRX: third\nRX render: fourth ñ\n");
  std::fclose(out);
}

}  // namespace
}  // namespace talvora
