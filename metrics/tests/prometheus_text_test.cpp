/*
 * Checks the metrics page as text and the HTTP server that hands it out. The first test renders
 * three latencies and a labelled counter and looks for whole lines; the second fetches from a
 * server on the loopback address and counts how often the page is rendered.
 */
#include "metrics/prometheus_text.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "metrics/metrics_server.h"

namespace talvora::metrics {
namespace {

using namespace std::chrono_literals;

TEST(PrometheusText, HistogramBucketsAreCumulativeAndLabelsEscaped) {
  LatencyHistogram latency;
  latency.observe(200us);  // first bucket
  latency.observe(3ms);    // le=0.005
  latency.observe(20s);    // only +Inf
  PrometheusText page;
  page.histogram("x_seconds", "help", latency);
  page.family("y_total", "counter", "help");
  page.sample("y_total", 2, "reason", "a\"b\\c");
  const std::string& text = page.text();
  EXPECT_NE(text.find("# TYPE x_seconds histogram\n"), std::string::npos);
  // The closing line feed is part of each search, so a value of 1 cannot match the start of 10.
  EXPECT_NE(text.find("x_seconds_bucket{le=\"0.0005\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{le=\"0.005\"} 2\n"), std::string::npos);
  // 20 s lies above the bound of 10, so this bucket stays at 2 and only +Inf reaches 3.
  EXPECT_NE(text.find("x_seconds_bucket{le=\"10\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("x_seconds_bucket{le=\"+Inf\"} 3\n"), std::string::npos);
  EXPECT_NE(text.find("x_seconds_count 3\n"), std::string::npos);
  EXPECT_NE(text.find("y_total{reason=\"a\\\"b\\\\c\"} 2\n"), std::string::npos);
}

TEST(MetricsServer, ServesThePageAtMetricsOnly) {
  int renders = 0;
  // Port 0 lets the system pick a free port, which port() then reports.
  auto server = MetricsServer::start("127.0.0.1:0", [&] {
    ++renders;
    return std::string("up 1\n");
  });
  ASSERT_TRUE(server.ok()) << server.error().message;
  httplib::Client http("127.0.0.1", (*server)->port());
  auto page = http.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "up 1\n");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  auto other = http.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The request for another path must not have rendered the page.
  EXPECT_EQ(renders, 1);

  EXPECT_FALSE(MetricsServer::start("localhost:0", [] { return std::string(); }).ok())
      << "only numeric addresses";
}

}  // namespace
}  // namespace talvora::metrics
