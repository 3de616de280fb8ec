/*
 * Turns the command line into a checked Options value, or into the first error found. A loop over
 * the arguments stores the values and checks plain numbers at once. Rules that involve addresses
 * or several options wait until the loop is done, since options may come in any order. Those later
 * checks decide where encryption, a control key or a Redis password is required, and they fill in
 * the default relay and origin. The help text takes its defaults from the same Options struct, so
 * the two cannot drift apart.
 */
#include "options.h"

#include "redis_pool.h"
#include "room_store.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace talvora::rooms {
namespace {

// Used only when no --relay is given. Its loopback address lets the service start without a
// control key.
constexpr std::string_view kDefaultRelay = "127.0.0.1:40000";

// Accepts the text only if all of it is a number within the inclusive range. from_chars stops at
// the first character it cannot use, so "12x" parses as 12 but leaves the end pointer at the x and
// is refused. Leading spaces and a plus sign are refused too.
template <typename Number>
Result<Number> parse_number(std::string_view name, std::string_view text, Number minimum,
                            Number maximum) {
  Number value{};
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range test is written as a negated "inside" so that NaN, which from_chars accepts for
  // doubles and which compares false with everything, is refused as well.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() ||
      !(value >= minimum && value <= maximum)) {
    return Error{std::string(name) + ": expected a number from " + std::to_string(minimum) +
                 " to " + std::to_string(maximum) + ", got \"" + std::string(text) + "\""};
  }
  return value;
}

Result<RelayOption> parse_relay(std::string_view text) {
  // CONTROL[=PUBLIC]: the address clients are told may differ from the one control reaches.
  const auto equals = text.find('=');
  // Without an equals sign `equals` is npos, and substr then yields the whole text.
  const std::string_view control_text = text.substr(0, equals);
  auto control = SocketAddress::parse(control_text);
  // Port 0 parses as an address but cannot be sent to, so it is refused for control.
  if (!control || control->port == 0) {
    return Error{"--relay: expected IP:PORT[=PUBLIC_IP:PORT], got \"" + std::string(text) + "\""};
  }
  RelayOption option{*control, std::string(control_text)};
  if (equals != std::string_view::npos) {
    const std::string_view public_text = text.substr(equals + 1);
    auto public_address = SocketAddress::parse(public_text);
    if (!public_address) {
      return Error{"--relay: expected IP:PORT[=PUBLIC_IP:PORT], got \"" + std::string(text) + "\""};
    }
    // Clients get the parsed address written out again, not the text as typed, so both branches
    // hand out the same notation.
    option.public_address = public_address->to_string();
  } else {
    option.public_address = control->to_string();
  }
  return option;
}

}  // namespace

std::string usage() {
  // Defaults are whole numbers; printed without a fraction.
  auto number = [](double value) { return std::to_string(static_cast<long long>(value)); };
  // A default-constructed Options is what parse_options starts from, so these are the values
  // really in force.
  const Options defaults;
  return R"(Usage: talvora-rooms [options]
The room service: creates rooms with )" +
         std::to_string(kCodeLength) + R"(-character codes and hands out a relay address and room
number to the two DJs of a room. Without --cert/--key it speaks plain HTTP, allowed only on a
loopback address.

  --listen HOST:PORT        address to serve on (default )" +
         defaults.listen_text + R"(; port 0 picks a free one)
  --relay IP:PORT[=PUB]     a relay to hand out; repeat for several (default )" +
         std::string(kDefaultRelay) + R"().
                            Control datagrams go to IP:PORT; clients are told PUB when given
  --control-key-file PATH   shared secret with the relays (at least 32 bytes); required unless
                            every relay is on a loopback address
  --cert PATH               TLS certificate chain (PEM); with --key, serves HTTPS
  --key PATH                TLS private key (PEM)
  --allow-origin ORIGIN     a page origin allowed to call the service (e.g. app://localhost);
                            repeat for several; default: any origin ("*")
  --max-rooms N             live rooms at most (default )" +
         number(defaults.max_rooms) + R"()
  --create-limit N          room creations per minute per client address (default )" +
         number(defaults.create_per_minute) + R"(; 0 = off)
  --join-limit N            join attempts per minute per client address (default )" +
         number(defaults.join_per_minute) + R"(; 0 = off)
  --request-limit N         requests per second per client address (default )" +
         number(defaults.requests_per_second) + R"(; 0 = off)
  --threads N               threads answering requests (default )" +
         number(defaults.threads) + R"(); connections wait for
                            their bytes without holding one
  --keep-alive N            requests per connection before it is closed (default )" +
         number(defaults.keep_alive_requests) + R"()
  --connections-per-address N
                            connections open at once per client address (default )" +
         number(defaults.connections_per_address) + R"()
  --store memory|redis://HOST:PORT[/DB]
                            where rooms and limits are kept (default )" +
         defaults.store + R"(); with Redis,
                            any number of instances act as one service
  --store-password-file PATH
                            a file whose first line is the Redis password; required
                            unless Redis is on a loopback address
  --waiting-lifetime S      seconds a room waits for its second DJ (default )" +
         number(defaults.waiting_lifetime_seconds) + R"()
  --room-lifetime S         seconds a room lives at most (default )" +
         number(defaults.room_lifetime_seconds) + R"()
  --metrics HOST:PORT       serve Prometheus metrics over plain HTTP there (loopback or a
                            private address); default: off
  --help                    show this text
)";
}

// A single-valued option given twice keeps its last value, while --relay and --allow-origin
// collect all of theirs.
Result<Options> parse_options(const std::vector<std::string_view>& arguments) {
  Options options;
  std::vector<std::string> relay_texts;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view name = arguments[index];
    if (name == "--help" || name == "-h") {
      options.help = true;
      // Help takes no value, so it must be handled before the next argument is demanded as one.
      // The loop goes on, and a mistake in another argument can still turn the result into an
      // error.
      continue;
    }
    // Past this point each option needs a value, so a last argument standing alone is an error
    // whatever its name.
    if (index + 1 >= arguments.size()) {
      if (name.starts_with("--")) return Error{std::string(name) + ": missing value"};
      return Error{"unknown argument \"" + std::string(name) + "\" (see --help)"};
    }
    // Steps over the value, so the loop's own increment lands on the next option name.
    const std::string_view value = arguments[++index];
    if (name == "--listen") {
      options.listen_text = std::string(value);
    } else if (name == "--relay") {
      relay_texts.emplace_back(value);
    } else if (name == "--control-key-file") {
      options.control_key_file = std::string(value);
    } else if (name == "--cert") {
      options.cert_file = std::string(value);
    } else if (name == "--key") {
      options.key_file = std::string(value);
    } else if (name == "--allow-origin") {
      options.allowed_origins.emplace_back(value);
    } else if (name == "--max-rooms") {
      auto number = parse_number<std::size_t>(name, value, 1, 10'000'000);
      if (!number) return number.error();
      options.max_rooms = *number;
    } else if (name == "--create-limit" || name == "--join-limit" || name == "--request-limit") {
      // Zero is allowed because it switches a limit off. Fractions work too: --create-limit 0.5
      // means one room every two minutes once the burst is spent.
      auto number = parse_number<double>(name, value, 0, 1'000'000);
      if (!number) return number.error();
      double& target = name == "--create-limit" ? options.create_per_minute
                       : name == "--join-limit" ? options.join_per_minute
                                                : options.requests_per_second;
      target = *number;
    } else if (name == "--threads") {
      auto number = parse_number<std::size_t>(name, value, 1, 4096);
      if (!number) return number.error();
      options.threads = *number;
    } else if (name == "--connections-per-address") {
      auto number = parse_number<std::size_t>(name, value, 1, 100'000);
      if (!number) return number.error();
      options.connections_per_address = *number;
    } else if (name == "--keep-alive") {
      auto number = parse_number<std::size_t>(name, value, 1, 1000);
      if (!number) return number.error();
      options.keep_alive_requests = *number;
    } else if (name == "--store") {
      options.store = std::string(value);
    } else if (name == "--store-password-file") {
      options.store_password_file = std::string(value);
    } else if (name == "--waiting-lifetime" || name == "--room-lifetime") {
      // The upper bound is one week, 604800 seconds. The lower bound keeps lifetimes above zero
      // while still allowing very short ones.
      auto number = parse_number<double>(name, value, 0.1, 7 * 24 * 3600);
      if (!number) return number.error();
      (name == "--waiting-lifetime" ? options.waiting_lifetime_seconds
                                    : options.room_lifetime_seconds) = *number;
    } else if (name == "--metrics") {
      options.metrics_text = std::string(value);
    } else {
      return Error{"unknown option \"" + std::string(name) + "\" (see --help)"};
    }
  }
  // Returns before the checks below, so help works with an otherwise incomplete command line. The
  // listen address and relays are not filled in then, and the caller must not start a server from
  // this result.
  if (options.help) return options;

  auto listen = SocketAddress::parse(options.listen_text);
  if (!listen) {
    return Error{"--listen: expected IP:PORT, got \"" + options.listen_text + "\""};
  }
  options.listen = *listen;

  // Added only after the loop: as an initial value it would stay in the list beside the relays the
  // user named.
  if (relay_texts.empty()) relay_texts.emplace_back(kDefaultRelay);
  for (const std::string& text : relay_texts) {
    auto relay_option = parse_relay(text);
    if (!relay_option) return relay_option.error();
    options.relays.push_back(*relay_option);
  }

  // The URL is parsed here to report mistakes at startup and to learn the host. The result is
  // dropped, and options.store keeps the text.
  if (options.store != "memory") {
    auto redis = parse_redis_url(options.store);
    if (!redis) return redis.error();
    // Only the presence of a file name is checked; its content is read elsewhere, by
    // read_redis_password.
    if (options.store_password_file.empty() && !is_loopback_host(redis->host)) {
      return Error{"Redis at " + redis->host +
                   " is not on a loopback address: give --store-password-file (a file holding "
                   "the password Redis requires)"};
    }
  }
  if (!options.metrics_text.empty()) {
    auto metrics = SocketAddress::parse(options.metrics_text);
    if (!metrics) {
      return Error{"--metrics: expected IP:PORT, got \"" + options.metrics_text + "\""};
    }
    options.metrics = *metrics;
  }

  // The two are unequal exactly when one is given without the other.
  if (options.cert_file.empty() != options.key_file.empty()) {
    return Error{"--cert and --key go together"};
  }
  // After the check above, an empty cert_file means there is no key either, so testing one of them
  // is enough to know that HTTPS is off.
  if (options.cert_file.empty() && !options.listen.is_loopback()) {
    return Error{"refusing to serve plain HTTP on " + options.listen_text +
                 ", which is not a loopback address: give --cert and --key for HTTPS"};
  }
  if (options.control_key_file.empty()) {
    for (const RelayOption& relay_option : options.relays) {
      // The control address counts here, not the public one, because control datagrams go there.
      // One relay outside loopback is enough to require the key.
      if (!relay_option.control.is_loopback()) {
        return Error{"relay " + relay_option.control.to_string() +
                     " is not on a loopback address: give --control-key-file (the secret the "
                     "relays are started with)"};
      }
    }
  }
  for (const std::string& origin : options.allowed_origins) {
    // A single origin contains none of these characters. Commas and spaces separate list entries,
    // and a line break would end a header line.
    if (origin.empty() || origin.find_first_of("\r\n ,") != std::string::npos) {
      return Error{"--allow-origin: not an origin: \"" + origin + "\""};
    }
  }
  // Filled in last so that the wildcard never joins origins the user listed, which would open the
  // service to all pages.
  if (options.allowed_origins.empty()) options.allowed_origins.emplace_back("*");
  return options;
}

}  // namespace talvora::rooms
