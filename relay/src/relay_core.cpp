/*
 * Turns each received datagram into one decision: drop, forward or reply. handle() checks the
 * size, sends control datagrams to handle_control() and parses the rest, then finds the room and
 * acts on the kind. Joins fill the member places that later forwarding looks up by sender address.
 * Expiry happens on use, in live_room() and member_live(), while sweep() catches rooms and members
 * that no datagram touches. Malformed or unauthenticated control requests, failed proofs and plain
 * joins to unknown rooms are charged to the two limiters, which handle_join() consults before
 * giving out a place.
 */
#include "relay_core.h"

#include <algorithm>

#include "control_message.h"
#include "link_proof.h"
#include "protocol.h"

namespace talvora::relay {

namespace {

std::uint64_t distance(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

// Both limiters and the nonce memory get seeds of their own derived from seed, so a collision in
// one table need not repeat in the others. The host limiter allows kHostJunkFactor times the
// budget of a single port, since it adds up the ports of a host.
RelayCore::RelayCore(const RelayLimits& limits, ControlKey key, RelayEvents* events,
                     std::uint64_t seed, std::uint64_t started_wall_us)
    : limits_(limits),
      key_(std::move(key)),
      events_(events),
      rooms_(limits.max_rooms, seed),
      port_limiter_(SourceLimiter::Key::host_and_port, limits.tracked_sources, limits.junk_burst,
                    limits.junk_per_second, mix_hash(seed, 0x5eed)),
      host_limiter_(SourceLimiter::Key::host, limits.tracked_sources,
                    limits.junk_burst * kHostJunkFactor, limits.junk_per_second * kHostJunkFactor,
                    mix_hash(seed, 0x4057)),
      nonces_(limits.remembered_nonces, mix_hash(seed, 0x0ce)) {
  closing_.reserve(limits.max_rooms);
  nonces_.raise_floor(started_wall_us);
}

Decision RelayCore::handle(std::span<const std::uint8_t> datagram, const SocketAddress& from,
                           Clock now, std::span<std::uint8_t> reply_buffer) {
  ++counters_.received;
  if (datagram.size() > kLargestDatagram) {
    ++counters_.oversize;
    return {};
  }
  if (is_control_datagram(datagram)) return handle_control(datagram, from, now, reply_buffer);
  protocol::RelayDatagramFault fault{};
  const auto parsed = protocol::parse_relay_datagram(datagram, &fault);
  if (!parsed) {
    switch (fault) {
      case protocol::RelayDatagramFault::bad_magic:
        ++counters_.bad_magic;
        break;
      case protocol::RelayDatagramFault::bad_size:
        ++counters_.bad_size;
        break;
      case protocol::RelayDatagramFault::bad_kind:
        ++counters_.bad_kind;
        break;
    }
    return {};
  }
  Room* room = live_room(parsed->room, now);
  if (room == nullptr) {
    ++counters_.unknown_room;
    // Guessing room numbers costs the guesser its budget; other kinds cannot gain anything.
    if (parsed->kind == protocol::Kind::join) charge_junk(from, now);
    return {};
  }
  if (parsed->kind == protocol::Kind::join) return handle_join(*room, from, now);
  if (parsed->kind == protocol::Kind::proven_join) {
    return handle_proven_join(*room, datagram, from, now);
  }
  if (parsed->kind == protocol::Kind::address_request) {
    // Answered for any source of an open room (a member whose mapping changed is not one yet);
    // the answer is smaller than the request, so nobody is flooded through it.
    ++counters_.address_answers;
    const auto answer = protocol::build_address_answer(from);
    std::copy(answer.begin(), answer.end(), reply_buffer.begin());
    Decision decision;
    decision.action = Decision::Action::reply;
    decision.destination = from;
    decision.payload = reply_buffer.first(answer.size());
    return decision;
  }

  // kMembersPerRoom is one past the last index and stands for no match.
  std::size_t sender = kMembersPerRoom;
  for (std::size_t i = 0; i < kMembersPerRoom; ++i) {
    if (member_live(room->members[i], now) && room->members[i].endpoint == from) sender = i;
  }
  if (sender == kMembersPerRoom) {
    ++counters_.not_member;
    return {};
  }
  if (parsed->kind == protocol::Kind::leave) {
    room->members[sender].present = false;
    ++counters_.leaves;
    return {};
  }
  // With two places the sender is 0 or 1, so 1 - 0 gives 1 and 1 - 1 gives 0.
  Member& partner = room->members[1 - sender];
  if (!member_live(partner, now)) {
    ++counters_.no_partner;
    return {};
  }
  Member& member = room->members[sender];
  // Forwarding refreshes last_seen_us but not last_join_us, so traffic alone does not keep a
  // membership alive; a client has to repeat its join. handle_proven_join() uses last_seen_us to
  // pick the quieter member.
  member.last_seen_us = now.steady_us;
  constexpr std::uint64_t kSecondUs = 1'000'000;
  // Costs are in microseconds: a datagram's share of a second at the allowed rate. The || stops at
  // the first refusal, so a datagram over the count budget costs no bytes, while one over the byte
  // budget has already used its datagram share.
  if (!member.datagrams.take(now.steady_us, kSecondUs / kMemberDatagramsPerSecond,
                             kMemberDatagramBurst * kSecondUs / kMemberDatagramsPerSecond) ||
      !member.bytes.take(now.steady_us, datagram.size() * kSecondUs / kMemberBytesPerSecond,
                         kMemberByteBurst * kSecondUs / kMemberBytesPerSecond)) {
    ++counters_.member_over_rate;
    return {};
  }
  ++counters_.forwarded;
  Decision decision;
  decision.action = Decision::Action::forward;
  decision.destination = partner.endpoint;
  decision.payload = parsed->body;
  return decision;
}

Decision RelayCore::handle_join(Room& room, const SocketAddress& from, Clock now) {
  Member* free_place = nullptr;
  // The scan goes on after finding a free place because the sender may already hold the second
  // one; stopping early would seat it twice.
  for (Member& member : room.members) {
    if (!member_live(member, now)) {
      if (free_place == nullptr) free_place = &member;
      continue;
    }
    if (member.endpoint == from) {
      member.last_join_us = now.steady_us;
      member.last_seen_us = now.steady_us;
      ++counters_.joins;
      return {};
    }
  }
  if (free_place == nullptr) {
    ++counters_.third_member;
    return {};
  }
  // Only a new member is tested here. A refresh returned above, so a source over its junk budget
  // keeps the place it has.
  if (junk_blocked(from, now)) {
    ++counters_.rate_limited;
    return {};
  }
  *free_place = Member{};
  free_place->endpoint = from;
  free_place->last_join_us = now.steady_us;
  free_place->last_seen_us = now.steady_us;
  free_place->present = true;
  ++counters_.joins;
  return {};
}

Decision RelayCore::handle_proven_join(Room& room, std::span<const std::uint8_t> datagram,
                                       const SocketAddress& from, Clock now) {
  // Without the shared secret the relay cannot know the room key: a plain join, as before.
  if (!key_.configured()) return handle_join(room, from, now);
  const protocol::RoomKey room_key = protocol::derive_room_key(key_.bytes(), room.id);
  const auto claim = protocol::verify_proven_join(datagram, room_key);
  // The claim names the address it was made for, so a copy sent from elsewhere proves nothing.
  if (!claim || claim->seen != from ||
      distance(claim->time_us, now.wall_us) > kControlClockToleranceMicros) {
    ++counters_.proof_rejected;
    charge_junk(from, now);
    return {};
  }
  Member* place = nullptr;
  for (Member& member : room.members) {
    if (member_live(member, now) && member.endpoint == from) place = &member;
  }
  if (place == nullptr) {
    for (Member& member : room.members) {
      // A free place beats a live member chosen earlier in the loop: with place 0 live and place 1
      // empty, place ends as the second.
      if (!member_live(member, now)) {
        place = &member;
        break;
      }
      // Both places taken: the member that moved is the one whose old address went quiet.
      if (place == nullptr || member.last_seen_us < place->last_seen_us) place = &member;
    }
  }
  // An expired or departed place holds its proof_time_us until it is overwritten, so reusing it
  // also needs a newer proof. An equal time is refused as well.
  if (claim->time_us <= place->proof_time_us) {
    ++counters_.proof_rejected;  // an older proof, replayed
    return {};
  }
  // A refresh from the same address skips the wipe and keeps the member's rate budgets; a new
  // address starts with fresh ones.
  if (!place->present || !(place->endpoint == from)) {
    if (place->present) ++counters_.moved_members;
    *place = Member{};
    place->endpoint = from;
    place->present = true;
  }
  place->last_join_us = now.steady_us;
  place->last_seen_us = now.steady_us;
  place->proof_time_us = claim->time_us;
  ++counters_.joins;
  return {};
}

Decision RelayCore::handle_control(std::span<const std::uint8_t> datagram,
                                   const SocketAddress& from, Clock now,
                                   std::span<std::uint8_t> reply_buffer) {
  // No budget check here: checking a MAC costs less than receiving the datagram, and a block
  // keyed on a forgeable source address would let anyone cut the room service off.
  const auto request = parse_control_datagram(datagram);
  bool accepted =
      request.has_value() && is_control_request(request->op) && reply_buffer.size() >= kControlSize;
  if (accepted && key_.configured()) {
    accepted = distance(request->time_us, now.wall_us) <= kControlClockToleranceMicros &&
               control_mac_valid(datagram, key_);
  } else if (accepted) {
    accepted = from.is_loopback();
  }
  if (!accepted) {
    ++counters_.control_rejected;
    charge_junk(from, now);
    return {};
  }
  // A repeated request skips the changes but still gets an ack, which covers a sender whose first
  // ack was lost.
  const bool applied_before = nonces_.contains(request->nonce);
  if (!applied_before && nonces_.below_floor(request->time_us)) {
    // Possibly a request whose nonce was forgotten: refused, as a replay would be.
    ++counters_.control_rejected;
    return {};
  }
  ++counters_.control_accepted;
  if (!applied_before) {
    if (request->op == ControlOp::open_room) {
      // Opening a room that is already live changes nothing and keeps its opened_us, so it does
      // not extend the lifetime.
      if (live_room(request->room, now) == nullptr) {
        // Returning before remember() leaves the nonce unused, so the same request can still
        // succeed if a room closes while its time is acceptable.
        if (rooms_.insert(request->room, now.steady_us) == nullptr) {
          // No ack: the room service reports the relay as unavailable for this room.
          ++counters_.rooms_full;
          return {};
        }
        if (events_ != nullptr) events_->room_opened(request->room);
      }
    } else if (rooms_.find(request->room) != nullptr) {
      close_room(request->room, RoomCloseReason::request);
    }
    nonces_.remember(request->nonce, request->time_us);
  }
  const ControlMessage ack{ack_op_for(request->op), request->room, now.wall_us, request->nonce};
  const ControlDatagram reply = build_control_datagram(ack, key_);
  std::copy(reply.begin(), reply.end(), reply_buffer.begin());
  Decision decision;
  decision.action = Decision::Action::reply;
  decision.destination = from;
  decision.payload = reply_buffer.first(kControlSize);
  return decision;
}

Room* RelayCore::live_room(std::uint32_t id, Clock now) {
  Room* room = rooms_.find(id);
  if (room != nullptr && now.steady_us - room->opened_us >= kRoomLifetimeMicros) {
    close_room(id, RoomCloseReason::lifetime);
    return nullptr;
  }
  return room;
}

// Clearing present makes each expiry count once, however often the place is checked afterwards.
bool RelayCore::member_live(Member& member, Clock now) {
  if (!member.present) return false;
  if (now.steady_us - member.last_join_us < kMemberLifetimeMicros) return true;
  member.present = false;
  ++counters_.expired_members;
  return false;
}

void RelayCore::charge_junk(const SocketAddress& from, Clock now) {
  // The port's state is read before this datagram is charged to it, so the one that tips it into
  // blocked still counts against the host.
  if (!port_limiter_.blocked(from, now.steady_us)) host_limiter_.charge(from, now.steady_us);
  port_limiter_.charge(from, now.steady_us);
}

bool RelayCore::junk_blocked(const SocketAddress& from, Clock now) const {
  return port_limiter_.blocked(from, now.steady_us) || host_limiter_.blocked(from, now.steady_us);
}

void RelayCore::close_room(std::uint32_t id, RoomCloseReason reason) {
  // The event fires only if erase() removed something, so a room is not reported closed twice for
  // one opening.
  if (rooms_.erase(id) && events_ != nullptr) events_->room_closed(id, reason);
}

void RelayCore::sweep(Clock now) {
  closing_.clear();
  rooms_.for_each([&](Room& room) {
    if (now.steady_us - room.opened_us >= kRoomLifetimeMicros) {
      // Ids are collected and closed after the walk, because erasing inside for_each would change
      // the table being walked.
      closing_.push_back(room.id);
      return;
    }
    for (Member& member : room.members) member_live(member, now);
  });
  for (std::uint32_t id : closing_) close_room(id, RoomCloseReason::lifetime);
}

std::size_t RelayCore::members() const {
  // Counts the present flags without testing age, so a member past its lifetime is included until
  // a lookup or sweep() clears it.
  std::size_t count = 0;
  rooms_.for_each([&](const Room& room) {
    for (const Member& member : room.members) count += member.present ? 1 : 0;
  });
  return count;
}

}  // namespace talvora::relay
