/*
 * Turns one RelaySnapshot into the text of a Prometheus page. Counters with a meaning of their own
 * get their own family, while the drop counters share one family and are told apart by a reason
 * label that carries the counter's name. The page reads just the snapshot it is given, so building
 * it touches no state of the running loop.
 */
#include "relay_metrics.h"

#include <string_view>

#include "metrics/prometheus_text.h"

namespace talvora::relay {
namespace {

// Counters that are not drops; every other one names a drop reason.
constexpr std::string_view kNotDrops[] = {"received",        "forwarded",       "joins",
                                          "leaves",          "expired_members", "control_accepted",
                                          "address_answers", "moved_members"};

// Works by exclusion: a counter that for_each visits and kNotDrops does not list is shown as a
// drop reason. A new counter that is not a drop must be added to that list, spelled exactly as
// for_each names it.
bool is_drop(std::string_view name) {
  for (std::string_view other : kNotDrops) {
    if (name == other) return false;
  }
  return true;
}

}  // namespace

std::string metrics_page(const RelaySnapshot& snapshot) {
  metrics::PrometheusText page;
  const RelayCounters& counters = snapshot.counters;
  auto counter = [&](std::string_view name, std::string_view help, std::uint64_t value) {
    page.family(name, "counter", help);
    page.sample(name, static_cast<double>(value));
  };
  auto gauge = [&](std::string_view name, std::string_view help, std::size_t value) {
    page.family(name, "gauge", help);
    page.sample(name, static_cast<double>(value));
  };
  gauge("talvora_relay_rooms", "Rooms open on the relay.", snapshot.rooms);
  gauge("talvora_relay_members", "Members present in open rooms.", snapshot.members);
  counter("talvora_relay_received_datagrams_total", "Datagrams received.", counters.received);
  counter("talvora_relay_forwarded_datagrams_total",
          "Audio, ping and pong datagrams passed to the other member.", counters.forwarded);
  counter("talvora_relay_sent_datagrams_total", "Datagrams handed to the kernel.", snapshot.sent);
  counter("talvora_relay_send_errors_total", "Datagrams the kernel would not send.",
          snapshot.send_errors);
  counter("talvora_relay_joins_total", "Joins accepted (new members and refreshes).",
          counters.joins);
  counter("talvora_relay_leaves_total", "Leaves accepted.", counters.leaves);
  counter("talvora_relay_expired_members_total", "Members ended for silence.",
          counters.expired_members);
  // One family with two samples: it is declared once, and the outcome label keeps the two series
  // apart.
  page.family("talvora_relay_control_total", "counter", "Control requests, by outcome.");
  page.sample("talvora_relay_control_total", static_cast<double>(counters.control_accepted),
              "outcome", "accepted");
  page.sample("talvora_relay_control_total", static_cast<double>(counters.control_rejected),
              "outcome", "refused");
  page.family("talvora_relay_dropped_datagrams_total", "counter", "Datagrams dropped, by reason.");
  // Reasons still at zero are written too, so a series does not first appear with its first drop.
  counters.for_each([&](const char* name, std::uint64_t value) {
    if (is_drop(name)) {
      page.sample("talvora_relay_dropped_datagrams_total", static_cast<double>(value), "reason",
                  name);
    }
  });
  return page.text();
}

}  // namespace talvora::relay
