/*
 * Lends out Redis connections and sends commands or scripts over them. A call takes an idle
 * connection or opens one, sends without holding the lock, and returns the connection if an answer
 * arrived. A broken connection is dropped and starts a pause in which calls fail at once instead
 * of each waiting for a timeout. The mutex guards the idle list, the pause, the script hashes and
 * the flag that limits outage messages. Callers see one error, kStateUnavailable, and the details
 * go to stderr.
 */
#include "redis_pool.h"

#include <charconv>
#include <cstdio>
#include <fstream>

#include "socket_address.h"

#include "room_state.h"

namespace talvora::rooms {
namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
timeval to_timeval(std::chrono::milliseconds duration) {
  return timeval{static_cast<time_t>(duration.count() / 1000),
                 static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

// Use `value` only when this returns true: a number outside the range has already been written to
// it by then.
bool parse_int(std::string_view text, int minimum, int maximum, int& value) {
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() &&
         value >= minimum && value <= maximum;
}

}  // namespace

// Cuts the text from the right: first the database, then the port, and what is left is the host. A
// missing port or database leaves the default of RedisAddress in place.
Result<RedisAddress> parse_redis_url(std::string_view url) {
  const Error wrong{"--store: expected memory or redis://HOST:PORT[/DB], got \"" +
                    std::string(url) + "\""};
  constexpr std::string_view kScheme = "redis://";
  if (!url.starts_with(kScheme)) return wrong;
  std::string_view rest = url.substr(kScheme.size());
  RedisAddress address;
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    // A slash with nothing after it is an error, because parse_int refuses empty text.
    if (!parse_int(rest.substr(slash + 1), 0, 1023, address.database)) return wrong;
    rest = rest.substr(0, slash);
  }
  std::string_view port_text;
  // An IPv6 host contains colons itself, so it stands in brackets to set it apart from the port.
  // The brackets are not kept in address.host.
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return wrong;
    address.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (rest.starts_with(':'))
      port_text = rest.substr(1);
    else if (!rest.empty())
      return wrong;
  } else {
    const auto colon = rest.rfind(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  // The @ is refused so that a user name or password cannot be given in the URL; the password
  // comes from its own file.
  if (address.host.empty() || address.host.find_first_of("@/ ") != std::string::npos) return wrong;
  if (!port_text.empty() && !parse_int(port_text, 1, 65535, address.port)) return wrong;
  return address;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  // SocketAddress parses only an address with a port, so a dummy port 1 is added, and brackets if
  // the host has colons. Text it cannot parse counts as not loopback.
  const std::string text = host.find(':') != std::string::npos ? "[" + host + "]:1" : host + ":1";
  auto address = SocketAddress::parse(text);
  return address && address->is_loopback();
}

Result<std::string> read_redis_password(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string password;
  if (!file || !std::getline(file, password)) {
    return Error{"--store-password-file: cannot read \"" + path + "\""};
  }
  // getline removes the newline but leaves the carriage return of a file with Windows line ends,
  // which would make the password wrong.
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  if (password.empty()) return Error{"--store-password-file: \"" + path + "\" is empty"};
  return password;
}

RedisPool::RedisPool(RedisAddress address, std::vector<std::string> scripts, RedisTimeouts timeouts)
    : address_(std::move(address)),
      scripts_(std::move(scripts)),
      timeouts_(timeouts),
      script_hashes_(scripts_.size()) {}

RedisPool::~RedisPool() = default;

// Passes each argument with its length, so spaces and zero bytes arrive unchanged. A null result
// means the connection failed; an error from Redis itself arrives as a reply of type
// REDIS_REPLY_ERROR.
RedisReply RedisPool::send(redisContext* context, const std::vector<std::string>& arguments) {
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  pointers.reserve(arguments.size());
  lengths.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  return RedisReply(static_cast<redisReply*>(redisCommandArgv(
      context, static_cast<int>(arguments.size()), pointers.data(), lengths.data())));
}

// Takes mutex_, so it must be called without holding it. Only the first failure of an outage is
// printed; connect() resets the flag once it succeeds.
void RedisPool::mark_failed(const std::string& why) {
  std::lock_guard lock(mutex_);
  paused_until_ = std::chrono::steady_clock::now() + timeouts_.pause_after_failure;
  // The others most likely broke with this one (Redis restarted or the network went).
  idle_.clear();
  if (!reported_down_) {
    std::fprintf(stderr, "rooms: Redis at %s:%d unreachable: %s\n", address_.host.c_str(),
                 address_.port, why.c_str());
    reported_down_ = true;
  }
}

Result<RedisPool::Context> RedisPool::connect() {
  const timeval connect_timeout = to_timeval(timeouts_.connect);
  Context context(redisConnectWithTimeout(address_.host.c_str(), address_.port, connect_timeout));
  if (!context || context->err != 0) {
    mark_failed(context ? context->errstr : "out of memory");
    return Error{kStateUnavailable};
  }
  // Set before the first command, so the setup steps below are bounded in time too.
  redisSetTimeout(context.get(), to_timeval(timeouts_.command));
  std::vector<std::string> hashes;
  if (!address_.password.empty()) {
    RedisReply authenticated = send(context.get(), {"AUTH", address_.password});
    if (!authenticated || authenticated->type == REDIS_REPLY_ERROR) {
      // Redis's answer names the problem ("WRONGPASS ...") without repeating the password.
      mark_failed(authenticated ? authenticated->str : context->errstr);
      return Error{kStateUnavailable};
    }
  }
  // A new connection starts in database 0, so SELECT is needed only for others.
  if (address_.database != 0) {
    RedisReply selected = send(context.get(), {"SELECT", std::to_string(address_.database)});
    if (!selected || selected->type == REDIS_REPLY_ERROR) {
      mark_failed(selected ? selected->str : context->errstr);
      return Error{kStateUnavailable};
    }
  }
  // Loaded on every connection: a restarted Redis has forgotten them.
  for (const std::string& script : scripts_) {
    RedisReply loaded = send(context.get(), {"SCRIPT", "LOAD", script});
    if (!loaded || loaded->type != REDIS_REPLY_STRING) {
      mark_failed(loaded && loaded->type == REDIS_REPLY_ERROR ? loaded->str : context->errstr);
      return Error{kStateUnavailable};
    }
    hashes.emplace_back(loaded->str, loaded->len);
  }
  std::lock_guard lock(mutex_);
  // Replaced only when all scripts are loaded. A hash depends on the script's text alone, so
  // another connection storing its own list changes no value.
  script_hashes_ = std::move(hashes);
  if (reported_down_) {
    std::fprintf(stderr, "rooms: Redis at %s:%d reachable again\n", address_.host.c_str(),
                 address_.port);
    reported_down_ = false;
  }
  return context;
}

Result<RedisPool::Context> RedisPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() < paused_until_) return Error{kStateUnavailable};
    if (!idle_.empty()) {
      Context context = std::move(idle_.back());
      idle_.pop_back();
      return context;
    }
  }
  // Called after the lock is released: connect() locks mutex_ itself, and a slow connection
  // attempt must not hold up other threads.
  return connect();
}

void RedisPool::give_back(Context context) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(context));
}

Result<RedisReply> RedisPool::command(const std::vector<std::string>& arguments) {
  auto context = take();
  if (!context) return context.error();
  RedisReply reply = send(context->get(), arguments);
  if (!reply) {
    mark_failed((*context)->errstr);
    return Error{kStateUnavailable};
  }
  // A reply of type error still leaves the connection usable, so it goes back before the type is
  // checked. Without a reply it is destroyed instead.
  give_back(std::move(*context));
  if (reply->type == REDIS_REPLY_ERROR) {
    // Names only the command, which keeps its arguments out of the log.
    std::fprintf(stderr, "rooms: Redis refused %s: %s\n", arguments.front().c_str(), reply->str);
    return Error{kStateUnavailable};
  }
  return reply;
}

Result<RedisReply> RedisPool::run_script(std::size_t script,
                                         const std::vector<std::string>& arguments) {
  auto context = take();
  if (!context) return context.error();
  std::string hash;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, because a connect() in another thread may replace the vector.
    hash = script_hashes_.at(script);
  }
  // The "0" says that no key names follow, so the script sees all arguments in ARGV.
  std::vector<std::string> call{"EVALSHA", hash, "0"};
  call.insert(call.end(), arguments.begin(), arguments.end());
  RedisReply reply = send(context->get(), call);
  // Redis can lose its scripts while the connection stays open, for example by SCRIPT FLUSH.
  // NOSCRIPT means nothing ran, so sending again cannot apply a change twice. EVAL takes the same
  // layout with the text in place of the hash, and also caches the script again.
  if (reply && reply->type == REDIS_REPLY_ERROR &&
      std::string_view(reply->str).starts_with("NOSCRIPT")) {
    call[0] = "EVAL";
    call[1] = scripts_.at(script);
    reply = send(context->get(), call);
  }
  // A lost reply does not tell whether the script ran, so it is reported and not sent again.
  if (!reply) {
    mark_failed((*context)->errstr);
    return Error{kStateUnavailable};
  }
  give_back(std::move(*context));
  if (reply->type == REDIS_REPLY_ERROR) {
    std::fprintf(stderr, "rooms: Redis script failed: %s\n", reply->str);
    return Error{kStateUnavailable};
  }
  return reply;
}

}  // namespace talvora::rooms
