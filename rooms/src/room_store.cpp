/*
 * Keeps the books on rooms from reservation to end. reserve() enters a hidden room, activate()
 * makes it visible and starts its deadline, and cancel() takes an unactivated one out again. A
 * room is spread over rooms_, room_ids_, relay_load_, deadlines_ and waiting_, which must change
 * together; that is why set_deadline() does every deadline change and erase() is the single way
 * out.
 */
#include "room_store.h"

#include <algorithm>

namespace talvora::rooms {
namespace {

// A collision among live rooms is rare (36^8 codes, 2^32 numbers); this many in a row means
// the random source is broken, and failing beats looping.
constexpr int kFreshAttempts = 64;

}  // namespace

std::string draw_code(RandomSource& random) {
  std::string code(kCodeLength, 'A');
  for (char& character : code) {
    character =
        kCodeDrawAlphabet[random.uniform(static_cast<std::uint32_t>(kCodeDrawAlphabet.size()))];
  }
  return code;
}

// The length is checked before the copy, so oversized input is turned away cheaply. Characters
// that draw_code() leaves out still pass: "abcd234o" becomes "ABCD234O", while a dash gives
// nullopt.
std::optional<std::string> normalize_code(std::string_view text) {
  if (text.size() != kCodeLength) return std::nullopt;
  std::string code(text);
  for (char& character : code) {
    if (character >= 'a' && character <= 'z') character = static_cast<char>(character - 'a' + 'A');
    if (kCodeAlphabet.find(character) == std::string_view::npos) return std::nullopt;
  }
  return code;
}

RoomStore::RoomStore(std::size_t relay_count, RoomLimits limits, RandomSource& random)
    : limits_(limits), random_(random), relay_load_(relay_count, 0) {}

Result<Reservation> RoomStore::reserve(const std::vector<std::size_t>& skipped) {
  // Rooms not yet activated count here too, so creations still in progress cannot push the total
  // past max_rooms.
  if (rooms_.size() >= limits_.max_rooms) return Error{"room limit reached"};
  std::optional<std::size_t> chosen;
  for (std::size_t index = 0; index < relay_load_.size(); ++index) {
    if (std::find(skipped.begin(), skipped.end(), index) != skipped.end()) continue;
    // Strictly less keeps the earlier relay on a tie: loads 3, 1, 1 choose index 1, and with 1 in
    // `skipped`, index 2.
    if (!chosen || relay_load_[index] < relay_load_[*chosen]) chosen = index;
  }
  if (!chosen) return Error{"relay unavailable"};
  auto code = fresh_code();
  auto room_id = fresh_room_id();
  if (!code || !room_id) return Error{"no free room code"};

  Room room;
  room.relay_room = RelayRoom{*room_id, *chosen};
  rooms_.emplace(*code, room);
  room_ids_.insert(*room_id);
  ++relay_load_[*chosen];
  return Reservation{*code, room.relay_room};
}

void RoomStore::activate(const std::string& code, TimePoint now) {
  auto found = rooms_.find(code);
  if (found == rooms_.end() || found->second.active) return;
  Room& room = found->second;
  room.active = true;
  room.peers = 1;
  ++waiting_;
  room.created = now;
  // With 10 minutes unjoined and 60 in all, the deadline is minute 10; a join at minute 5 moves it
  // to minute 60, counted from `created` and not from the join.
  set_deadline(code, room, now + std::min(limits_.unjoined_lifetime, limits_.max_lifetime));
}

void RoomStore::cancel(const std::string& code) {
  auto found = rooms_.find(code);
  if (found != rooms_.end() && !found->second.active) erase(found);
}

JoinResult RoomStore::join(const std::string& code, TimePoint now) {
  if (visible(code, now) == nullptr) return JoinResult{JoinOutcome::not_found, {}};
  Room& room = rooms_.at(code);
  if (room.peers >= kMembersPerRoom) return JoinResult{JoinOutcome::full, room.relay_room};
  ++room.peers;
  --waiting_;
  // Once both DJs are in, only the overall limit ends the room.
  set_deadline(code, room, room.created + limits_.max_lifetime);
  return JoinResult{JoinOutcome::joined, room.relay_room};
}

std::optional<int> RoomStore::peers(const std::string& code, TimePoint now) const {
  const Room* room = visible(code, now);
  if (room == nullptr) return std::nullopt;
  return room->peers;
}

std::optional<RelayRoom> RoomStore::remove(const std::string& code, TimePoint now) {
  if (visible(code, now) == nullptr) return std::nullopt;
  return erase(rooms_.find(code));
}

std::vector<RelayRoom> RoomStore::expire(TimePoint now) {
  std::vector<RelayRoom> ended;
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    // Copied, because erase() removes the set entry this string lives in.
    const std::string code = deadlines_.begin()->second;
    ended.push_back(erase(rooms_.find(code)));
  }
  return ended;
}

const RoomStore::Room* RoomStore::visible(const std::string& code, TimePoint now) const {
  auto found = rooms_.find(code);
  if (found == rooms_.end()) return nullptr;
  const Room& room = found->second;
  // A room past its deadline is hidden even before expire() has run. remove() then returns nothing
  // and expire() hands out the relay room, so it is reported once.
  if (!room.active || room.deadline <= now) return nullptr;
  return &room;
}

std::optional<std::string> RoomStore::fresh_code() {
  for (int attempt = 0; attempt < kFreshAttempts; ++attempt) {
    std::string code = draw_code(random_);
    if (!rooms_.contains(code)) return code;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> RoomStore::fresh_room_id() {
  for (int attempt = 0; attempt < kFreshAttempts; ++attempt) {
    const std::uint32_t room_id = random_.next_u32();
    // 0 is kept out: it reads as "no room" too easily in logs and clients.
    if (room_id != 0 && !room_ids_.contains(room_id)) return room_id;
  }
  return std::nullopt;
}

void RoomStore::set_deadline(const std::string& code, Room& room, TimePoint deadline) {
  // The old pair has to go before room.deadline changes, since it is looked up by that value. On
  // activation no pair exists yet and this does nothing.
  deadlines_.erase({room.deadline, code});
  room.deadline = deadline;
  deadlines_.insert({deadline, code});
}

// `position` must point at a room. What was derived from the entry is undone before rooms_.erase()
// destroys it.
RelayRoom RoomStore::erase(std::unordered_map<std::string, Room>::iterator position) {
  const RelayRoom relay_room = position->second.relay_room;
  if (position->second.active) deadlines_.erase({position->second.deadline, position->first});
  if (position->second.active && position->second.peers == 1) --waiting_;
  room_ids_.erase(relay_room.room_id);
  --relay_load_[relay_room.relay_index];
  rooms_.erase(position);
  return relay_room;
}

}  // namespace talvora::rooms
