/*
 * Runs the room state as Redis scripts: each method turns its inputs into strings, runs one script
 * through pool_ and decodes the reply by its type and elements. A room is reserved first, then
 * activated or cancelled; joins, removal and expiry act on it after that. Relays travel to Redis
 * by name and come back as positions in settings_.relay_names. An error from the pool is passed on
 * as it is. The one lock here, random_mutex_, covers the random source and is not held during a
 * Redis call.
 */
#include "redis_room_state.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "redis_scripts.h"

namespace talvora::rooms {
namespace {

namespace scripts = redis_scripts;

// As RoomStore: a collision is rare, this many in a row means the random source is broken.
constexpr int kFreshAttempts = 64;
// Bounds the work of one expire script, because Redis serves no other command while a script runs.
constexpr std::size_t kExpireBatch = 500;

// Scripts read whole milliseconds; a fraction is cut off, so 1.9 ms becomes "1".
std::string milliseconds(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// The view points into the reply, so it must not outlive the RedisReply that owns it. A nil or
// non-string reply gives an empty view.
std::string_view text_of(const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING) return {};
  return {reply->str, reply->len};
}

// A reply of the wrong shape gives empty text, so callers can compare outcomes without checking
// first: for {'limit'}, index 1 yields "". The reply itself must not be null.
std::string_view element_text(const redisReply* reply, std::size_t index) {
  if (reply->type != REDIS_REPLY_ARRAY || index >= reply->elements) return {};
  return text_of(reply->element[index]);
}

// The name becomes part of the bucket key in Redis, so instances must agree on it, and changing
// one starts fresh buckets.
std::string limit_name(Limit limit) {
  switch (limit) {
    case Limit::create:
      return "create";
    case Limit::join:
      return "join";
    case Limit::request:
      break;
  }
  return "request";
}

}  // namespace

// settings_ is declared before pool_ and so is set first, which lets the pool read the timeouts
// from it after the parameter was moved from. The random source is kept by reference and must
// outlive this object.
RedisRoomState::RedisRoomState(RedisAddress address, RedisStateSettings settings,
                               RandomSource& random)
    : settings_(std::move(settings)),
      pool_(std::move(address), scripts::all(), settings_.timeouts),
      random_(random) {}

Status RedisRoomState::ping() {
  auto reply = pool_.command({"PING"});
  if (!reply) return reply.error();
  return {};
}

// The index holds for this instance alone, as another may list the same relays in a different
// order; that is why Redis stores names.
std::optional<std::size_t> RedisRoomState::relay_index(std::string_view name) const {
  const auto found = std::find(settings_.relay_names.begin(), settings_.relay_names.end(), name);
  if (found == settings_.relay_names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - settings_.relay_names.begin());
}

// Turns the strings a script returned into a RelayRoom. Text without leading digits, or a number
// above 4294967295, fails to parse and gives nullopt, just as an unlisted relay does.
std::optional<RelayRoom> RedisRoomState::relay_room(const redisReply* relay,
                                                    const redisReply* id) const {
  const auto index = relay_index(text_of(relay));
  const std::string_view id_text = text_of(id);
  std::uint32_t room_id = 0;
  const auto parsed = std::from_chars(id_text.data(), id_text.data() + id_text.size(), room_id);
  if (!index || parsed.ec != std::errc()) {
    // Another instance was given a relay this one does not know.
    std::fprintf(stderr, "rooms: Redis holds a room on unknown relay %.*s\n",
                 static_cast<int>(text_of(relay).size()), text_of(relay).data());
    return std::nullopt;
  }
  return RelayRoom{room_id, *index};
}

Result<bool> RedisRoomState::allow(Limit limit, const std::string& client) {
  const RateLimit& rate = limit == Limit::create ? settings_.limits.create
                          : limit == Limit::join ? settings_.limits.join
                                                 : settings_.limits.request;
  // Zero or less switches the limit off. It must return here, because the script divides by the
  // rate. With a rate of 30 a bucket regains one token every 2000 ms (2000 * 30 / 60000 = 1), up
  // to the burst.
  if (rate.per_minute <= 0) return true;
  auto reply = pool_.run_script(scripts::allow,
                                {"talvora:limit:" + limit_name(limit) + ":" + client,
                                 std::to_string(rate.per_minute), std::to_string(rate.burst)});
  if (!reply) return reply.error();
  return (*reply)->type == REDIS_REPLY_INTEGER && (*reply)->integer == 1;
}

// `skipped` holds positions in relay_names. The first two arguments are blanks for the code and
// room number, filled in on each attempt; the relay names must follow the five fixed arguments,
// since the script reads them from ARGV[6] on.
Result<Reservation> RedisRoomState::reserve(const std::vector<std::size_t>& skipped) {
  std::vector<std::string> arguments{"", "", std::to_string(settings_.rooms.max_rooms),
                                     std::to_string(settings_.reservation_lease.count()),
                                     std::to_string(settings_.key_grace.count())};
  for (std::size_t index = 0; index < settings_.relay_names.size(); ++index) {
    if (std::find(skipped.begin(), skipped.end(), index) == skipped.end()) {
      arguments.push_back(settings_.relay_names[index]);
    }
  }
  // Only the fixed arguments are there, so no relay is left to choose and Redis need not be asked.
  if (arguments.size() == 5) return Error{"relay unavailable"};
  for (int attempt = 0; attempt < kFreshAttempts; ++attempt) {
    std::uint32_t room_id = 0;
    {
      // Request threads share the random source. The lock ends before the script runs, so a slow
      // Redis does not hold up other draws.
      std::lock_guard lock(random_mutex_);
      arguments[0] = draw_code(random_);
      // 0 is kept out, as in RoomStore.
      while (room_id == 0) room_id = random_.next_u32();
    }
    arguments[1] = std::to_string(room_id);
    auto reply = pool_.run_script(scripts::reserve, arguments);
    if (!reply) return reply.error();
    const std::string_view outcome = element_text(reply->get(), 0);
    if (outcome == "limit") return Error{"room limit reached"};
    if (outcome == "none") return Error{"relay unavailable"};
    // Either the code or the room number is in use, and the script wrote nothing; both are drawn
    // again.
    if (outcome == "taken") continue;
    const auto index = relay_index(element_text(reply->get(), 1));
    if (outcome != "ok" || !index) return Error{kStateUnavailable};
    return Reservation{arguments[0], RelayRoom{room_id, *index}};
  }
  return Error{"no free room code"};
}

// The script answers 0 when the reservation was already swept or activated, or its code now
// belongs to another room number. That is an error here, so the caller must not hand the room out.
Status RedisRoomState::activate(const Reservation& reservation) {
  auto reply = pool_.run_script(
      scripts::activate,
      {reservation.code, std::to_string(reservation.relay_room.room_id),
       milliseconds(settings_.rooms.unjoined_lifetime), milliseconds(settings_.rooms.max_lifetime),
       std::to_string(settings_.key_grace.count())});
  if (!reply) return reply.error();
  if ((*reply)->type != REDIS_REPLY_INTEGER || (*reply)->integer != 1) {
    return Error{kStateUnavailable};
  }
  return {};
}

// The script's 0, for a reservation already gone or activated, is not an error; only a failed call
// is.
Status RedisRoomState::cancel(const Reservation& reservation) {
  auto reply = pool_.run_script(scripts::cancel,
                                {reservation.code, std::to_string(reservation.relay_room.room_id)});
  if (!reply) return reply.error();
  return {};
}

Result<JoinResult> RedisRoomState::join(const std::string& code) {
  auto reply = pool_.run_script(scripts::join, {code, milliseconds(settings_.rooms.max_lifetime),
                                                std::to_string(settings_.key_grace.count())});
  if (!reply) return reply.error();
  const redisReply* answer = reply->get();
  const std::string_view outcome = element_text(answer, 0);
  // Elements 1 and 2 are read only after this check, since {'missing'} has neither.
  if (outcome != "joined" && outcome != "full") return JoinResult{JoinOutcome::not_found, {}};
  const auto room = relay_room(answer->element[1], answer->element[2]);
  if (!room) return Error{kStateUnavailable};
  return JoinResult{outcome == "joined" ? JoinOutcome::joined : JoinOutcome::full, *room};
}

// The script answers 0 for an unknown code, a reservation not yet activated and a room past its
// deadline. All become an empty optional, so a value present is at least 1.
Result<std::optional<int>> RedisRoomState::peers(const std::string& code) {
  auto reply = pool_.run_script(scripts::peers, {code});
  if (!reply) return reply.error();
  if ((*reply)->type != REDIS_REPLY_INTEGER || (*reply)->integer <= 0) {
    return std::optional<int>{};
  }
  return std::optional<int>{static_cast<int>((*reply)->integer)};
}

Result<std::optional<RelayRoom>> RedisRoomState::remove(const std::string& code) {
  auto reply = pool_.run_script(scripts::remove, {code});
  if (!reply) return reply.error();
  const redisReply* answer = reply->get();
  // An empty array means that this call ended no room; otherwise the relay name comes first, then
  // the room number.
  if (answer->type != REDIS_REPLY_ARRAY || answer->elements != 2) {
    return std::optional<RelayRoom>{};
  }
  return relay_room(answer->element[0], answer->element[1]);
}

// Takes due rooms out of Redis batch by batch. The script deletes what it returns, so a room is
// handed to one caller only, who has to close it at its relay.
Result<std::vector<RelayRoom>> RedisRoomState::expire() {
  std::vector<RelayRoom> ended;
  for (;;) {
    auto reply = pool_.run_script(scripts::expire, {std::to_string(kExpireBatch)});
    if (!reply) {
      if (ended.empty()) return reply.error();
      return ended;  // these were taken out of Redis: this instance must close them
    }
    const redisReply* answer = reply->get();
    if (answer->type != REDIS_REPLY_ARRAY) return ended;
    // Replies are flat pairs of relay and id. Writing index + 1 on the left avoids the unsigned
    // wrap that elements - 1 would give on an empty reply.
    for (std::size_t index = 0; index + 1 < answer->elements; index += 2) {
      if (auto room = relay_room(answer->element[index], answer->element[index + 1])) {
        ended.push_back(*room);
      }
    }
    // Each room takes two elements, so fewer than 1000 means the batch was not full. With 1200
    // rooms due, the replies hold 1000, 1000 and 400 elements, and the third ends the loop.
    if (answer->elements < 2 * kExpireBatch) return ended;
  }
}

Result<RoomCounts> RedisRoomState::counts() {
  auto reply = pool_.run_script(scripts::counts, {});
  if (!reply) return reply.error();
  const redisReply* answer = reply->get();
  // The first number counts every entry with a deadline, reservations included; the second counts
  // rooms with one DJ in.
  if (answer->type != REDIS_REPLY_ARRAY || answer->elements != 2) return Error{kStateUnavailable};
  return RoomCounts{static_cast<std::size_t>(answer->element[0]->integer),
                    static_cast<std::size_t>(answer->element[1]->integer)};
}

}  // namespace talvora::rooms
