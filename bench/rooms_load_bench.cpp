// Load on the room service as the panels make it: rooms waiting for their second DJ whose
// creators poll the status every few seconds, while other rooms are created, joined and deleted.
// Starts its own talvora-relay, a redis-server and two talvora-rooms instances sharing it, all on
// loopback (per-address limits off, since all load comes from one address), spreads every
// phase's requests over both instances, and prints requests per second, latency percentiles,
// errors, codes issued twice and rooms that admitted a third DJ. Then it measures saturation
// throughput again against one in-memory instance, for comparison.
//
//   rooms_load_bench [--rooms 10000] [--interval-ms 3000] [--seconds 30] [--churn 10]
//                    [--saturation-seconds 5] [--saturation-connections 16] [--threads N]
//                    [--no-redis]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "redis_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using talvora::rooms::testing::ChildProcess;

// Each default doubles as the fallback main passes to parse_flag, so an absent flag leaves it
// unchanged. With the defaults the steady phase asks for 10000 polls per 3000 ms, about 3333
// requests per second, plus ten churn cycles of four requests each.
struct Settings {
  int rooms = 10000;
  int interval_ms = 3000;
  int seconds = 30;
  // Zero or less leaves the churn stream out of the steady phase; saturation runs churn cycles
  // regardless.
  int churn_per_second = 10;
  int saturation_seconds = 5;
  int saturation_connections = 16;
  int server_threads = 0;  // 0: the service's default
  bool redis = true;
};

// The status stays 0 until a whole response has arrived, so a caller comparing it with an expected
// code counts a transport failure as an error without a separate check.
struct Answer {
  int status = 0;  // 0: transport failure
  std::string body;
  double micros = 0;
};

// One request on a fresh connection, as a browser does once the server has closed the previous
// one. Reads exactly the announced body.
Answer request(int port, const std::string& method, const std::string& path) {
  Answer answer;
  const auto start = Clock::now();
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return answer;
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The limit applies to each recv, not to the whole exchange: a silent server ends the read loop
  // after five seconds, while one that keeps sending does not run into it.
  timeval timeout{5, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return answer;
  }
  const std::string text = method + " " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: app://localhost\r\n"
                           "Content-Length: 0\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
  // that would end the whole bench. The request is short enough to go out in one call, so a
  // partial send is treated as a failure rather than continued.
  if (::send(socket, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(socket);
    return answer;
  }
  std::string received;
  char buffer[4096];
  // Total bytes expected, header included; npos means the header's end has not been seen yet.
  std::size_t wanted = std::string::npos;
  // An HTTP/1.1 server may keep the connection open after answering, so the loop stops at the
  // computed length instead of waiting for a close, which would add the idle time to the latency.
  // A close, an error or a timeout also ends it, and the checks after the loop sort out which case
  // it was.
  for (;;) {
    const ssize_t size = ::recv(socket, buffer, sizeof buffer, 0);
    if (size <= 0) break;
    received.append(buffer, static_cast<std::size_t>(size));
    const auto header_end = received.find("\r\n\r\n");
    if (header_end == std::string::npos) continue;
    if (wanted == std::string::npos) {
      const auto length_at = received.find("Content-Length: ");
      std::size_t length = 0;
      // The position check keeps a match inside the body from being taken for the header. Without
      // the header the length stays 0 and the response ends at the blank line.
      if (length_at != std::string::npos && length_at < header_end) {
        // The 16 skips the header name, colon and space; from_chars then stops at the carriage
        // return after the digits.
        std::from_chars(received.data() + length_at + 16, received.data() + header_end, length);
      }
      wanted = header_end + 4 + length;
    }
    if (received.size() >= wanted) break;
  }
  ::close(socket);
  // Covers connecting, sending and reading to the last byte, since the clock started before the
  // socket was created.
  answer.micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // Twelve bytes are what "HTTP/1.1 200" takes, so the status digits read next are known to be
  // there. A response cut off before its announced length keeps status 0.
  if (received.size() < 12 || wanted == std::string::npos || received.size() < wanted) {
    return answer;
  }
  // The code begins after the nine characters of "HTTP/1.1 " and atoi stops at the space behind
  // it.
  answer.status = std::atoi(received.c_str() + 9);
  answer.body = received.substr(received.find("\r\n\r\n") + 4);
  return answer;
}

// Latencies and failures of one kind of request.
class Tally {
 public:
  // Called from many client threads at once, hence the lock. A failed request still contributes
  // its latency, so the count column includes the errors.
  void add(const std::string& kind, const Answer& answer, int expected_status) {
    std::lock_guard lock(mutex_);
    Kind& entry = kinds_[kind];
    entry.latencies.push_back(answer.micros);
    if (answer.status != expected_status) {
      ++entry.errors;
      // Only the first three failures of a kind are printed per phase, so a broken service does
      // not flood stderr; print clears the counters and so rearms this.
      if (entry.errors <= 3) {
        std::fprintf(stderr, "  %s: status %d %s\n", kind.c_str(), answer.status,
                     answer.body.c_str());
      }
    }
  }

  // Ends a phase: it reports what was gathered since the last call and then empties the tally.
  // Call it after the phase's threads have joined, or their late requests land in the next phase's
  // table.
  void print(const char* phase, double seconds) {
    std::lock_guard lock(mutex_);
    std::vector<double> all;
    std::size_t errors = 0;
    std::printf("%s (%.1f s)\n", phase, seconds);
    std::printf("  %-8s %9s %9s %9s %9s %9s %7s\n", "request", "count", "req/s", "p50 ms", "p99 ms",
                "max ms", "errors");
    for (auto& [name, kind] : kinds_) {
      line(name.c_str(), kind.latencies, kind.errors, seconds);
      all.insert(all.end(), kind.latencies.begin(), kind.latencies.end());
      errors += kind.errors;
    }
    line("all", all, errors, seconds);
    kinds_.clear();
  }

 private:
  struct Kind {
    std::vector<double> latencies;
    std::size_t errors = 0;
  };

  // Sorts the caller's vector in place, which the percentiles and the maximum taken from the back
  // both depend on. A kind without samples prints nothing.
  static void line(const char* name, std::vector<double>& latencies, std::size_t errors,
                   double seconds) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    // Takes the sample at the rounded-down rank without interpolating: for 100 latencies p50 is
    // index 49 (from 49.5) and p99 is index 98 (from 98.01). Microseconds become milliseconds
    // here.
    auto percentile = [&](double fraction) {
      const auto index =
          static_cast<std::size_t>(fraction * static_cast<double>(latencies.size() - 1));
      return latencies[index] / 1000.0;
    };
    std::printf("  %-8s %9zu %9.0f %9.3f %9.3f %9.3f %7zu\n", name, latencies.size(),
                static_cast<double>(latencies.size()) / seconds, percentile(0.5), percentile(0.99),
                latencies.back() / 1000.0, errors);
  }

  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
};

// Returns an empty string unless the service answered 201, so callers test for empty before
// building a path from the code. The failure itself is already in the tally by then.
std::string create_room(int port, Tally& tally) {
  const Answer created = request(port, "POST", "/rooms");
  tally.add("create", created, 201);
  if (created.status != 201) return {};
  return nlohmann::json::parse(created.body).at("code");
}

// Spreads requests over the instances, as a load balancer would.
class Ports {
 public:
  explicit Ports(std::vector<int> ports) : ports_(std::move(ports)) {}
  // One counter shared by all threads gives strict rotation over the list. Relaxed order is enough
  // because no other data is published through it; the list must not be empty.
  int next() { return ports_[turn_.fetch_add(1, std::memory_order_relaxed) % ports_.size()]; }
  std::size_t size() const { return ports_.size(); }

 private:
  std::vector<int> ports_;
  std::atomic<std::size_t> turn_{0};
};

// Every code handed out in a run: one seen twice was issued twice.
class Codes {
 public:
  void add(const std::string& code) {
    std::lock_guard lock(mutex_);
    if (!seen_.insert(code).second) ++duplicates_;
  }
  // Reads without the lock, so it is meant for after the adding threads have been joined, as at
  // the end of main.
  std::size_t duplicates() const { return duplicates_; }

 private:
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::size_t duplicates_ = 0;
};

// One churn cycle: create on one instance, two DJs join at once through different instances
// (exactly one may get in), delete.
void churn_cycle(Ports& ports, Tally& tally, Codes& codes, std::atomic<int>& over_full) {
  const std::string code = create_room(ports.next(), tally);
  if (code.empty()) return;
  codes.add(code);
  const std::string path = "/rooms/" + code + "/join";
  Answer first, second;
  // Both turns are drawn before the racing thread starts. With two instances, consecutive turns
  // fall on different ones as long as no other client draws a turn in between.
  const int first_port = ports.next(), second_port = ports.next();
  {
    // The jthread joins at the end of this block, so second is complete before it is read below.
    std::jthread racing([&] { second = request(second_port, "POST", path); });
    first = request(first_port, "POST", path);
  }
  // Adds the two comparisons as 0 or 1. Two means the room admitted a third DJ, its creator being
  // the first.
  const int admitted = (first.status == 200) + (second.status == 200);
  if (admitted > 1) ++over_full;
  // One of the two gets in, the other finds the room full.
  tally.add("join", first.status == 200 ? first : second, 200);
  // Takes whichever request the line above did not, so the race's order does not matter. If both
  // got 200, the extra one is also counted as an error here, because 409 was expected.
  tally.add("join-2nd", first.status == 200 ? second : first, 409);
  tally.add("delete", request(ports.next(), "DELETE", "/rooms/" + code), 200);
}

// The value is the argument after the first match. The loop stops one short of the end, so a flag
// given last without a value yields the fallback; text that is not a number yields 0.
int parse_flag(int argc, char** argv, const char* name, int fallback) {
  for (int index = 1; index + 1 < argc; ++index) {
    if (std::strcmp(argv[index], name) == 0) return std::atoi(argv[index + 1]);
  }
  return fallback;
}

bool has_flag(int argc, char** argv, const char* name) {
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], name) == 0) return true;
  }
  return false;
}

// A talvora-rooms instance; its port, or 0 when it did not start.
int start_rooms(std::unique_ptr<ChildProcess>& process, const Settings& settings,
                const std::string& relay_port, const std::string& store) {
  // Port 0 lets the system pick a free one, so several instances run side by side; the real number
  // is read back from the line the service prints.
  std::vector<std::string> arguments = {
      "--listen",        "127.0.0.1:0", "--relay",      "127.0.0.1:" + relay_port,
      "--create-limit",  "0",           "--join-limit", "0",
      "--request-limit", "0",           "--max-rooms",  "1000000",
      "--store",         store};
  if (settings.server_threads > 0) {
    arguments.push_back("--threads");
    arguments.push_back(std::to_string(settings.server_threads));
  }
  process = std::make_unique<ChildProcess>(TALVORA_ROOMS_BINARY, arguments);
  const auto port = process->wait_for(R"(listening on http://127\.0\.0\.1:(\d+))");
  if (!port) {
    std::fprintf(stderr, "room service did not start: %s\n", process->output().c_str());
    return 0;
  }
  return std::stoi(*port);
}

// As fast as it goes: closed-loop clients, mostly status polls, some full room cycles.
void saturate(const Settings& settings, Ports& ports, const std::vector<std::string>& codes,
              Tally& tally, Codes& issued, std::atomic<int>& over_full, const char* label) {
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(settings.saturation_seconds);
  std::vector<std::thread> clients;
  for (int client = 0; client < settings.saturation_connections; ++client) {
    clients.emplace_back([&, client] {
      // Seeding with the client's number gives each client its own sequence of rooms, the same on
      // every run.
      std::mt19937 random(static_cast<unsigned>(client));
      while (Clock::now() < end) {
        // One client in four runs full cycles: with the default 16, clients 0, 4, 8 and 12 churn
        // and the other twelve poll.
        if (client % 4 == 0) {
          churn_cycle(ports, tally, issued, over_full);
        } else {
          const std::string& code = codes[random() % codes.size()];
          tally.add("status", request(ports.next(), "GET", "/rooms/" + code + "/status"), 200);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  char title[160];
  std::snprintf(title, sizeof title, "saturation, %s: %d closed-loop clients", label,
                settings.saturation_connections);
  // Uses the measured time rather than the configured one, because clients finish the request they
  // are in after the end has passed.
  tally.print(title, std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  settings.rooms = parse_flag(argc, argv, "--rooms", settings.rooms);
  settings.interval_ms = parse_flag(argc, argv, "--interval-ms", settings.interval_ms);
  settings.seconds = parse_flag(argc, argv, "--seconds", settings.seconds);
  settings.churn_per_second = parse_flag(argc, argv, "--churn", settings.churn_per_second);
  settings.saturation_seconds =
      parse_flag(argc, argv, "--saturation-seconds", settings.saturation_seconds);
  settings.saturation_connections =
      parse_flag(argc, argv, "--saturation-connections", settings.saturation_connections);
  settings.server_threads = parse_flag(argc, argv, "--threads", settings.server_threads);

  // Started first because every room service instance needs the relay's port on its command line.
  ChildProcess relay(TALVORA_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--stats-interval", "0"});
  const auto relay_port = relay.wait_for(R"(listening on 127\.0\.0\.1:(\d+))");
  if (!relay_port) {
    std::fprintf(stderr, "relay did not start: %s\n", relay.output().c_str());
    return 1;
  }
  settings.redis = !has_flag(argc, argv, "--no-redis");
  std::unique_ptr<talvora::rooms::testing::RedisServer> redis;
  // Declared after the relay and Redis, so the instances are destroyed before the servers they
  // depend on. Without Redis only the first slot is filled.
  std::vector<std::unique_ptr<ChildProcess>> instances(2);
  std::vector<int> ports;
  if (settings.redis) {
    if (!talvora::rooms::testing::RedisServer::available()) {
      std::fprintf(stderr, "redis-server is not installed (or pass --no-redis)\n");
      return 1;
    }
    redis = std::make_unique<talvora::rooms::testing::RedisServer>();
    if (!redis->ready()) {
      std::fprintf(stderr, "redis-server did not start: %s\n", redis->output().c_str());
      return 1;
    }
    for (auto& instance : instances) {
      const int port = start_rooms(instance, settings, *relay_port, redis->url());
      if (port == 0) return 1;
      ports.push_back(port);
    }
  } else {
    const int port = start_rooms(instances[0], settings, *relay_port, "memory");
    if (port == 0) return 1;
    ports.push_back(port);
  }
  Ports spread(ports);
  const char* setup = settings.redis ? "two instances on Redis" : "one in-memory instance";
  std::printf(
      "rooms load, %s: %d waiting rooms polling every %d ms for %d s, %d create+2 joins+delete "
      "per second alongside\n\n",
      setup, settings.rooms, settings.interval_ms, settings.seconds, settings.churn_per_second);
  Tally tally;
  Codes issued;
  std::atomic<int> over_full{0};

  // 1. The waiting rooms, created by 16 clients at once.
  std::vector<std::string> codes(static_cast<std::size_t>(settings.rooms));
  {
    const auto start = Clock::now();
    // Hands each room index to exactly one creator. The codes vector already has its full size, so
    // the threads write separate elements without a lock.
    std::atomic<int> next{0};
    std::vector<std::thread> creators;
    for (int index = 0; index < 16; ++index) {
      creators.emplace_back([&] {
        for (int room = next++; room < settings.rooms; room = next++) {
          codes[static_cast<std::size_t>(room)] = create_room(spread.next(), tally);
          issued.add(codes[static_cast<std::size_t>(room)]);
        }
      });
    }
    for (auto& creator : creators) creator.join();
    tally.print("creating the waiting rooms, 16 clients",
                std::chrono::duration<double>(Clock::now() - start).count());
  }

  // 2. Every waiting room polls its status on its own schedule; a churn stream creates, joins,
  //    polls and deletes rooms alongside.
  {
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(settings.seconds);
    // Each poller makes one request at a time: enough of them that none falls behind.
    const int poller_threads = std::max(8, settings.rooms / 250);
    std::atomic<double> worst_lag_ms{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < poller_threads; ++worker) {
      workers.emplace_back([&, worker] {
        // This worker's rooms, each with its first poll spread over the interval.
        std::vector<std::pair<Clock::time_point, std::size_t>> due;
        // Striding by the thread count deals every room to exactly one worker. With fewer rooms
        // than threads some workers get none, and their loop below ends at once.
        for (std::size_t room = static_cast<std::size_t>(worker); room < codes.size();
             room += static_cast<std::size_t>(poller_threads)) {
          // Multiplying before dividing keeps the fraction: room 5000 of 10000 at 3000 ms starts
          // 1500 ms in. Offsets grow with the room number, so each worker's list begins in due
          // order.
          const auto offset = std::chrono::milliseconds(settings.interval_ms) * room / codes.size();
          due.emplace_back(start + offset, room);
        }
        std::size_t position = 0;
        while (!due.empty()) {
          auto& [when, room] = due[position];
          // The list is walked round-robin and each entry moves on by the same interval, so the
          // current entry is the earliest due. Once it lies past the end, so do the others.
          if (when >= end) break;
          std::this_thread::sleep_until(when);
          // Shows whether the pollers kept to their schedule; a large lag means the service saw a
          // burstier load than the settings describe.
          const double lag = std::chrono::duration<double, std::milli>(Clock::now() - when).count();
          if (lag > worst_lag_ms.load()) worst_lag_ms.store(lag);
          tally.add("status", request(spread.next(), "GET", "/rooms/" + codes[room] + "/status"),
                    200);
          // Counts from the planned time, not from now, so a slow answer does not stretch the
          // interval: a late worker skips sleeping until it has caught up.
          when += std::chrono::milliseconds(settings.interval_ms);
          position = (position + 1) % due.size();
        }
      });
    }
    if (settings.churn_per_second > 0) {
      workers.emplace_back([&] {
        // Ten cycles per second give a period of 100000 microseconds. Cycles run one after another
        // on this single thread, so the rate is reached only while a cycle takes less than its
        // period.
        const auto period = std::chrono::microseconds(1'000'000 / settings.churn_per_second);
        // The second check matters when cycles run late: without it the thread would work off its
        // backlog after the phase should have ended.
        for (auto when = start; when < end && Clock::now() < end; when += period) {
          std::this_thread::sleep_until(when);
          churn_cycle(spread, tally, issued, over_full);
        }
      });
    }
    for (auto& worker : workers) worker.join();
    tally.print("steady load: status polls of the waiting rooms plus churn",
                std::chrono::duration<double>(Clock::now() - start).count());
    std::printf("  (worst poll start lag %.1f ms)\n\n", worst_lag_ms.load());
  }

  // 3. Saturation on the same instances, then on one in-memory instance for comparison.
  if (settings.saturation_seconds > 0) {
    // The waiting rooms from the first phase still serve as poll targets, since churn deletes only
    // the rooms it created itself.
    saturate(settings, spread, codes, tally, issued, over_full, setup);
    if (settings.redis) {
      std::unique_ptr<ChildProcess> memory;
      const int port = start_rooms(memory, settings, *relay_port, "memory");
      if (port == 0) return 1;
      Ports single({port});
      std::vector<std::string> memory_codes(64);
      for (auto& code : memory_codes) code = create_room(port, tally);
      // Flushes the creation figures so that they do not mix with the saturation table that
      // follows.
      tally.print("creating 64 rooms on the in-memory instance", 1);
      saturate(settings, single, memory_codes, tally, issued, over_full, "one in-memory instance");
    }
  }
  std::printf("\ncodes issued twice: %zu; rooms that admitted two joiners: %d\n",
              issued.duplicates(), over_full.load());
  // The exit status reflects only these two invariants; failed requests and slow latencies show up
  // in the tables but do not change it.
  return issued.duplicates() == 0 && over_full == 0 ? 0 : 1;
}
