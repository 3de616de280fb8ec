// talvora-relay: passes each room member's audio, pings and pongs to the other member of its
// room, for rooms the room service opened over the control channel.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "metrics/metrics_server.h"
#include "relay_metrics.h"
#include "relay_server.h"

namespace {

using talvora::relay::RelayServer;
using talvora::relay::RelayServerOptions;

constexpr const char* kDefaultListen = "127.0.0.1:40000";

// Set by the signal handler and handed to run(), which is how a signal ends the program in order,
// with the final counters logged.
std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores to it");

// Does nothing but a lock-free store, because a handler can interrupt the program at almost any
// point and may not allocate, lock or print.
void request_stop(int) {
  stop_requested.store(true);
}

// The defaults passed as arguments come from freshly constructed RelayLimits and
// RelayServerOptions, so the text follows those structs. The stats interval's 60 is literal text.
void print_usage(std::FILE* out) {
  const talvora::relay::RelayLimits limits;
  std::fprintf(out,
               "Usage: talvora-relay [options]\n"
               "Forwards link datagrams between the two members of each room the room service "
               "opened.\n\n"
               "  --listen HOST:PORT         UDP address for clients and control (default %s;\n"
               "                             port 0 picks a free port, printed at start)\n"
               "  --control-key-file PATH    shared secret (at least 32 bytes) authenticating the\n"
               "                             room service; without it control is accepted from\n"
               "                             loopback addresses only\n"
               "  --max-rooms N              rooms open at once (default %zu)\n"
               "  --reject-burst N           rejected datagrams a source address may send at once\n"
               "                             before it is blocked from joining (default %u)\n"
               "  --reject-rate N            ... and per second after that (default %u)\n"
               "  --tracked-sources N        source addresses remembered for that (default %zu)\n"
               "  --socket-buffer BYTES      socket receive/send buffer to ask for (default %d)\n"
               "  --stats-interval SECONDS   counters to stderr every SECONDS, 0 for never "
               "(default 60)\n"
               "  --metrics HOST:PORT        serve Prometheus metrics over plain HTTP there\n"
               "                             (loopback or a private address); default: off\n"
               "  --help                     this text\n",
               kDefaultListen, limits.max_rooms, limits.junk_burst, limits.junk_per_second,
               limits.tracked_sources, RelayServerOptions{}.socket_buffer_bytes);
}

// Accepts text only if from_chars uses all of it and the value lies within both limits, inclusive.
// For --max-rooms, "12" gives 12, while "12x" stops early, "" and "-1" do not parse and "0" is
// below the minimum. On failure out keeps its old value.
template <typename Number>
bool parse_number(std::string_view text, Number& out, Number minimum, Number maximum) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return false;
  if (value < minimum || value > maximum) return false;
  out = value;
  return true;
}

// Exit status 2 marks a bad command line; start and run failures in main return 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "talvora-relay: %s\n\n", message.c_str());
  print_usage(stderr);
  return 2;
}

}  // namespace

// Options are parsed completely before the server is created, then the signal handlers and the
// metrics server are set up in that order, and run() holds the thread until it ends.
int main(int argc, char** argv) {
  RelayServerOptions options;
  std::string listen = kDefaultListen;
  std::string key_file;
  std::string metrics_address;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      print_usage(stdout);
      return 0;
    }
    static constexpr std::string_view kOptions[] = {
        "--listen",        "--control-key-file", "--max-rooms",
        "--reject-burst",  "--reject-rate",      "--tracked-sources",
        "--socket-buffer", "--stats-interval",   "--metrics"};
    // Both --max-rooms=5 and --max-rooms 5 are accepted. Without an equals sign find gives npos,
    // and substr(0, npos) is the whole argument.
    const auto equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    // Checked before a value is taken, so a mistyped option at the end is reported as unknown and
    // not as missing its value.
    if (std::find(std::begin(kOptions), std::end(kOptions), name) == std::end(kOptions)) {
      return usage_error("unknown option " + std::string(name));
    }
    std::string_view value;
    if (arg.starts_with("--") && equals != std::string_view::npos) {
      // "--listen=" yields an empty value here rather than taking the next argument.
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    } else if (i + 1 < argc) {
      // Advancing i keeps the loop from reading the value as an option. The next argument is taken
      // even when it starts with dashes.
      value = argv[++i];
    } else {
      return usage_error("missing value for " + std::string(arg));
    }
    bool ok = true;
    unsigned seconds = 0;
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--metrics") {
      metrics_address = value;
    } else if (arg == "--control-key-file") {
      key_file = value;
    } else if (arg == "--max-rooms") {
      ok = parse_number<std::size_t>(value, options.limits.max_rooms, 1, 1u << 24);
    } else if (arg == "--reject-burst") {
      ok = parse_number<std::uint32_t>(value, options.limits.junk_burst, 1, 1'000'000);
    } else if (arg == "--reject-rate") {
      ok = parse_number<std::uint32_t>(value, options.limits.junk_per_second, 1, 1'000'000);
    } else if (arg == "--tracked-sources") {
      ok = parse_number<std::size_t>(value, options.limits.tracked_sources, 4, 1u << 24);
    } else if (arg == "--socket-buffer") {
      ok = parse_number<int>(value, options.socket_buffer_bytes, 4096, 1 << 30);
    } else if (arg == "--stats-interval") {
      ok = parse_number<unsigned>(value, seconds, 0, 86400);
      options.stats_interval = std::chrono::seconds(seconds);
    }
    if (!ok) return usage_error("invalid value for " + std::string(arg));
  }

  // Parsed after the loop, so the default passes through the same check and a repeated --listen
  // counts only with its last value.
  auto address = talvora::SocketAddress::parse(listen);
  if (!address) return usage_error(address.error().message);
  options.listen = *address;
  if (!key_file.empty()) {
    auto key = talvora::relay::ControlKey::load(key_file);
    if (!key) {
      std::fprintf(stderr, "talvora-relay: %s\n", key.error().message.c_str());
      return 1;
    }
    options.key = std::move(*key);
  }
  // Read now because the next step moves options, and the key with it, into create().
  const bool authenticated = options.key.configured();
  // Snapshots are asked for only when a metrics page will read them.
  options.publish_snapshots = !metrics_address.empty();

  auto server = RelayServer::create(std::move(options));
  if (!server) {
    std::fprintf(stderr, "talvora-relay: %s\n", server.error().message.c_str());
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a signal interrupts the receive at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a connection or pipe whose reader has gone would otherwise end the process; now it
  // fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::fprintf(stderr, "relay: listening on %s, control %s\n",
               (*server)->local_address().to_string().c_str(),
               authenticated ? "authenticated by the key file" : "from loopback addresses only");
  // Declared after server so that it is destroyed first: its callback holds a reference to the
  // relay.
  std::unique_ptr<talvora::metrics::MetricsServer> metrics;
  if (!metrics_address.empty()) {
    RelayServer& relay = **server;
    auto started = talvora::metrics::MetricsServer::start(
        metrics_address, [&relay] { return talvora::relay::metrics_page(relay.snapshot()); });
    if (!started) {
      std::fprintf(stderr, "talvora-relay: %s\n", started.error().message.c_str());
      return 1;
    }
    metrics = std::move(*started);
    std::fprintf(stderr, "relay: metrics on port %d\n", metrics->port());
  }
  auto result = (*server)->run(stop_requested);
  // Ends the page callback's use of the relay before the counters are logged, on failed runs too.
  metrics.reset();
  (*server)->log_counters();
  if (!result) {
    std::fprintf(stderr, "talvora-relay: %s\n", result.error().message.c_str());
    return 1;
  }
  std::fprintf(stderr, "relay: stopped\n");
  return 0;
}
