// What the relay did with every datagram it received. Written by the forwarding thread only.
#pragma once

#include <cstdint>

namespace talvora::relay {

struct RelayCounters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;  // audio, ping and pong passed to the other member
  std::uint64_t joins = 0;      // accepted joins (new members and refreshes)
  std::uint64_t leaves = 0;     // accepted leaves
  std::uint64_t expired_members = 0;
  std::uint64_t control_accepted = 0;
  std::uint64_t address_answers = 0;  // "which address do you see?" answered
  std::uint64_t moved_members = 0;    // a proven join moved a member to its new address
  // Dropped, by reason.
  std::uint64_t oversize = 0;          // larger than the largest link datagram
  std::uint64_t bad_magic = 0;         // neither "TLVR" nor "TLVC"
  std::uint64_t bad_kind = 0;          // kind outside 1..8
  std::uint64_t bad_size = 0;          // wrong size for its kind, or a malformed audio header
  std::uint64_t unknown_room = 0;      // room not open (issued) on this relay
  std::uint64_t not_member = 0;        // leave, audio, ping or pong from an address not in the room
  std::uint64_t third_member = 0;      // join to a room whose two places are taken
  std::uint64_t no_partner = 0;        // the other place of the room is empty
  std::uint64_t member_over_rate = 0;  // a member sending more than a session ever does
  std::uint64_t rate_limited = 0;      // from a source over its budget of rejected datagrams
  std::uint64_t control_rejected = 0;  // malformed, unauthenticated, stale, replayed, not a request
  std::uint64_t rooms_full = 0;        // open requests refused because max_rooms are open
  std::uint64_t proof_rejected = 0;    // proven join with a wrong MAC, address or time, or replayed

  std::uint64_t dropped() const {
    return oversize + bad_magic + bad_kind + bad_size + unknown_room + not_member + third_member +
           no_partner + member_over_rate + rate_limited + control_rejected + rooms_full +
           proof_rejected;
  }

  // Calls visit(name, value) for every counter, in a fixed order (for the stats line).
  template <typename Visit>
  void for_each(Visit&& visit) const {
    visit("received", received);
    visit("forwarded", forwarded);
    visit("joins", joins);
    visit("leaves", leaves);
    visit("expired_members", expired_members);
    visit("control_accepted", control_accepted);
    visit("address_answers", address_answers);
    visit("moved_members", moved_members);
    visit("oversize", oversize);
    visit("bad_magic", bad_magic);
    visit("bad_kind", bad_kind);
    visit("bad_size", bad_size);
    visit("unknown_room", unknown_room);
    visit("not_member", not_member);
    visit("third_member", third_member);
    visit("no_partner", no_partner);
    visit("member_over_rate", member_over_rate);
    visit("rate_limited", rate_limited);
    visit("control_rejected", control_rejected);
    visit("rooms_full", rooms_full);
    visit("proof_rejected", proof_rejected);
  }
};

}  // namespace talvora::relay
