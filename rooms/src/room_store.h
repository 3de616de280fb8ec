// The live rooms: codes, numbers, members, deadlines and the load of each relay. Pure logic:
// no sockets, no threads, no clock of its own (every call takes `now`). Not thread-safe; the
// service serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "clock.h"
#include "random_source.h"
#include "result.h"
#include "service_limits.h"

namespace talvora::rooms {

inline constexpr std::size_t kCodeLength = 8;
// Any code of these characters is accepted.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// New codes leave out the characters that read alike (0/O, 1/I/L): DJs read codes to each other.
inline constexpr std::string_view kCodeDrawAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr int kMembersPerRoom = 2;

struct RoomLimits {
  Clock::duration unjoined_lifetime = defaults::kWaitingLifetime;
  Clock::duration max_lifetime = defaults::kRoomLifetime;
  std::size_t max_rooms = defaults::kMaxRooms;
};

// A room that exists on a relay (or is about to): what the relay must be told when it ends.
struct RelayRoom {
  std::uint32_t room_id = 0;
  std::size_t relay_index = 0;
};

struct Reservation {
  std::string code;
  RelayRoom relay_room;
};

enum class JoinOutcome { joined, not_found, full };

struct JoinResult {
  JoinOutcome outcome = JoinOutcome::not_found;
  RelayRoom relay_room{};
};

// A new code of kCodeDrawAlphabet, not checked against live rooms.
std::string draw_code(RandomSource& random);

// Upper-cases a code and checks it is kCodeLength characters of the alphabet.
std::optional<std::string> normalize_code(std::string_view text);

class RoomStore {
 public:
  RoomStore(std::size_t relay_count, RoomLimits limits, RandomSource& random);

  // Picks a fresh code and room number on the least-loaded relay that is not in `skipped`
  // (ties go to the lower index). The room counts as load and as taken, but nobody can see it
  // until activate(); cancel() gives it back.
  Result<Reservation> reserve(const std::vector<std::size_t>& skipped);
  // Makes a reserved room visible with its creator as the first member; its clocks start now.
  void activate(const std::string& code, TimePoint now);
  void cancel(const std::string& code);

  JoinResult join(const std::string& code, TimePoint now);
  std::optional<int> peers(const std::string& code, TimePoint now) const;
  // Ends a room at once; the relay room to close, if the room was live.
  std::optional<RelayRoom> remove(const std::string& code, TimePoint now);
  // Ends every room whose deadline has come; the relay rooms to close.
  std::vector<RelayRoom> expire(TimePoint now);

  std::size_t live_rooms() const { return rooms_.size(); }
  // Live rooms with only their creator in.
  std::size_t waiting_rooms() const { return waiting_; }
  std::size_t relay_load(std::size_t relay_index) const { return relay_load_.at(relay_index); }

 private:
  struct Room {
    RelayRoom relay_room;
    int peers = 0;
    bool active = false;
    TimePoint created{};
    TimePoint deadline{};
  };

  // The room behind a code when it is active and its deadline has not come.
  const Room* visible(const std::string& code, TimePoint now) const;
  std::optional<std::string> fresh_code();
  std::optional<std::uint32_t> fresh_room_id();
  void set_deadline(const std::string& code, Room& room, TimePoint deadline);
  RelayRoom erase(std::unordered_map<std::string, Room>::iterator position);

  RoomLimits limits_;
  RandomSource& random_;
  std::unordered_map<std::string, Room> rooms_;
  std::unordered_set<std::uint32_t> room_ids_;
  std::vector<std::size_t> relay_load_;
  std::set<std::pair<TimePoint, std::string>> deadlines_;
  std::size_t waiting_ = 0;
};

}  // namespace talvora::rooms
