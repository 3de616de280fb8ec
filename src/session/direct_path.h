// The direct path between the two sessions of a room, beside the relay: learns this side's
// candidate addresses (the relay's answer and the local ones) and hands them to the partner
// through the relay, checks the partner's candidates with probes that carry the room key's MAC,
// moves the audio to the direct path once it is checked both ways, onto both paths the moment the
// peer goes quiet and back to the relay when it stays silent, and keeps this side's place on the
// relay (a proven join whenever the relay sees a new address). Runs on the receive thread: nothing
// here allocates after construction, locks or blocks; time comes in with every call, so tests
// drive it without sleeping.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "link_proof.h"
#include "protocol.h"
#include "session/send_route.h"
#include "socket_address.h"

namespace talvora {

// How the path is chosen; each figure is explained in direct_path.cpp.
struct PathTiming {
  std::int64_t address_request_fast_ns = 250'000'000;
  std::int64_t address_request_ns = 500'000'000;
  std::int64_t proven_join_ns = 5'000'000'000;
  std::int64_t candidates_ns = 1'000'000'000;
  std::int64_t candidates_checked_ns = 5'000'000'000;
  std::int64_t probe_fast_ns = 50'000'000;
  std::int64_t probe_fast_for_ns = 3'000'000'000;
  std::int64_t probe_slow_ns = 500'000'000;
  std::int64_t keep_alive_ns = 20'000'000;
  std::int64_t round_trip_ns = 1'000'000'000;
  std::int64_t direct_suspect_ns = 25'000'000;
  std::int64_t direct_silence_ns = 60'000'000;
  std::int64_t switch_overlap_ns = 200'000'000;
};

// What the session shows: the path in use, its round trip, and what came from strangers.
struct PathFigures {
  std::atomic<bool> direct{false};
  std::atomic<std::uint32_t> direct_rtt_us{0};
  std::atomic<std::uint64_t> strangers{0};  // datagrams from addresses that proved nothing
  std::atomic<bool> relay_answered{false};  // the relay forwarded something: this side is in
  std::atomic<std::int64_t> last_direct_send_ns{0};  // the TX thread's last audio sent direct
};

class PathSender {
 public:
  virtual ~PathSender() = default;
  virtual void send(std::span<const std::uint8_t> bytes, const SocketAddress& to) = 0;
};

struct DirectPathSettings {
  std::uint32_t room = 0;
  SocketAddress relay;
  std::optional<protocol::RoomKey> key;  // none: the relay only, as before the direct path
  bool force_relay = false;              // the DJ's choice: the relay only
  // This side's own addresses (the socket's port on each local interface), at most kMaxCandidates
  // less the one the relay reports.
  std::array<SocketAddress, protocol::kMaxCandidates - 1> local{};
  std::size_t local_count = 0;
  std::uint64_t nonce_seed = 0;  // secret: probe nonces are its keyed hash of a counter
  PathTiming timing{};
};

class DirectPath {
 public:
  DirectPath(const DirectPathSettings& settings, PathSender& sender, SendRoute& route,
             PathFigures& figures);

  // A datagram that came from the relay.
  void on_relay(const protocol::Delivered& delivered, std::int64_t now_ns);
  // A datagram from any other address; true when it is audio to play (from the checked peer).
  bool on_direct(const protocol::Delivered& delivered, const SocketAddress& from,
                 std::int64_t now_ns);
  // Sends what is due and changes the path when it must; the time of its next turn.
  std::int64_t tick(std::int64_t now_ns);

  bool direct() const { return mode_ == Mode::direct; }

 private:
  enum class Mode { relay, direct };
  struct Candidate {
    SocketAddress address;
    std::uint64_t nonce = 0;  // of the last probe sent to it
    std::int64_t sent_ns = 0;
    std::uint64_t previous_nonce = 0;  // the one before: its answer may still be on the way
    std::int64_t previous_sent_ns = 0;
    bool checked = false;  // an answer with that nonce came back from this very address
  };

  bool enabled() const { return settings_.key.has_value(); }
  // Forced to the relay: no candidates, probes or answers, so the partner stays on it too.
  bool direct_allowed() const { return enabled() && !settings_.force_relay; }
  void take_candidates(std::span<const SocketAddress> reported, std::int64_t now_ns);
  void add_candidate(const SocketAddress& address, std::int64_t now_ns);
  Candidate* find(const SocketAddress& address);
  void send_probe(Candidate& candidate, protocol::ProbeType type, std::int64_t now_ns);
  void send_candidates();
  void switch_to(Mode mode, std::int64_t now_ns);
  void fall_back(std::int64_t now_ns);
  void on_relay_audio(std::int64_t now_ns);
  // Since when the peer is quiet: nothing from it, or its audio through the relay alone.
  std::int64_t quiet_since(std::int64_t now_ns) const;
  void publish(std::int64_t now_ns);
  std::uint64_t next_nonce();

  DirectPathSettings settings_;
  PathSender& sender_;
  SendRoute& route_;
  PathFigures& figures_;

  std::optional<SocketAddress> seen_;  // this side as the relay sees it
  std::array<Candidate, protocol::kMaxCandidates> candidates_{};
  std::size_t candidate_count_ = 0;
  std::int64_t candidates_changed_ns_ = 0;

  Mode mode_ = Mode::relay;
  std::optional<std::size_t> peer_;  // the checked candidate audio goes to and comes from
  bool partner_confirmed_ = false;   // a nominating probe came from the peer
  std::int64_t last_peer_rx_ns_ = 0;
  std::int64_t switched_ns_ = 0;
  bool overlap_ = false;
  bool suspect_ = false;  // the peer went quiet for a moment: the audio goes on both paths
  // Audio straight from the peer since the switch to direct: the partner has switched too.
  std::int64_t first_peer_audio_ns_ = 0;
  std::int64_t last_peer_audio_ns_ = 0;
  std::int64_t last_relay_audio_ns_ = 0;  // the partner's audio through the relay

  std::int64_t next_address_request_ns_ = 0;
  std::int64_t next_candidates_ns_ = 0;
  std::int64_t next_proven_join_ns_ = 0;
  std::int64_t next_probe_ns_ = 0;
  std::int64_t next_keep_alive_ns_ = 0;
  std::int64_t next_round_trip_ns_ = 0;
  std::uint64_t nonce_counter_ = 0;
};

}  // namespace talvora
