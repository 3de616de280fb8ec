// Blocking connections to one Redis server, shared by the threads that answer requests (never
// the I/O threads: the server hands answers to its worker pool). hiredis's synchronous API
// with socket timeouts: a call costs one round trip on a connection of its own, and a Redis
// that stops answering costs a caller the timeout at most. After a failure, calls fail at once
// for a short pause; the next call after it reconnects, so the pool heals by itself.
#pragma once

#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace talvora::rooms {

struct RedisAddress {
  std::string host;
  int port = 6379;
  int database = 0;
  std::string password;  // sent with AUTH on every new connection when not empty
};

// "redis://HOST:PORT[/DB]"; HOST may be a name, an IPv4 or an [IPv6] address. A password is
// never part of the address (command lines are visible to every user of the machine).
Result<RedisAddress> parse_redis_url(std::string_view url);

// "localhost", 127.0.0.0/8 or ::1: a Redis only this machine reaches.
bool is_loopback_host(const std::string& host);

// The first line of `path` (a trailing CR/LF dropped): the Redis password.
Result<std::string> read_redis_password(const std::string& path);

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

struct RedisTimeouts {
  std::chrono::milliseconds connect{500};
  std::chrono::milliseconds command{1000};
  std::chrono::milliseconds pause_after_failure{250};
};

class RedisPool {
 public:
  // `scripts` are loaded on every new connection; run_script(i, ...) runs scripts[i].
  RedisPool(RedisAddress address, std::vector<std::string> scripts, RedisTimeouts timeouts = {});
  ~RedisPool();
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // One command; an Error when Redis could not be reached or answered with an error.
  Result<RedisReply> command(const std::vector<std::string>& arguments);
  Result<RedisReply> run_script(std::size_t script, const std::vector<std::string>& arguments);

 private:
  struct ContextDeleter {
    void operator()(redisContext* context) const { redisFree(context); }
  };
  using Context = std::unique_ptr<redisContext, ContextDeleter>;

  Result<Context> take();
  void give_back(Context context);
  Result<Context> connect();
  void mark_failed(const std::string& why);
  static RedisReply send(redisContext* context, const std::vector<std::string>& arguments);

  RedisAddress address_;
  std::vector<std::string> scripts_;
  RedisTimeouts timeouts_;

  std::mutex mutex_;
  std::vector<Context> idle_;
  std::vector<std::string> script_hashes_;
  std::chrono::steady_clock::time_point paused_until_{};
  bool reported_down_ = false;
};

}  // namespace talvora::rooms
