#include "session/direct_path.h"

#include <sodium.h>

#include <algorithm>

// The figures of PathTiming, and why:
// - Address requests every 250 ms until the relay first answers, then every 500 ms: the answer
//   is how this side learns that its router gave it a new public port, and the proven join that
//   follows at once puts it back in its place, so the relay path returns well within a second.
//   Two 33-byte requests a second also hold the relay's mapping open far inside any UDP time-out
//   (conntrack forgets an unanswered flow after 30 s, home routers after 30 s to a few minutes).
// - A proven join with the first answer, with every answer that shows a new address, and every
//   5 s besides (the relay's membership refresh, as the plain joins).
// - Candidates to the relay every second while no path is checked (the partner may join, or
//   restart, at any time), every 5 s once one is.
// - Probes every 50 ms for 3 s after the candidates change (both NATs open their mappings in
//   the first round trips), then every 500 ms, so a path that comes back is found within half a
//   second.
// - On the direct path, a nominating probe whenever no audio went to the peer for 20 ms: the
//   partner then hears from this side at least every 20 ms even while no audio is captured, which
//   holds the direct mapping open and makes silence a sign of a cut.
// - The audio on both paths after 25 ms with nothing from the peer: more than two audio packet
//   times (two packets in a row missing, where one late packet is jitter) and more than the 20 ms
//   between keep-alives plus a turn's lateness, so a quiet steady path never trips it. A cut then
//   costs the partner the packets of those 25 ms and the one-way time (2-3 concealed) instead of
//   60 ms' worth; the receive path drops the copies. Direct only again with the first thing heard
//   from the peer: the direct path carries every packet, so no overlap is needed for that way.
// - Back to the relay after 60 ms (6 packet times) with nothing from the peer: three keep-alives
//   or six audio packets in a row missing is a cut, not jitter; the audio is already on the relay
//   since 25 ms, so the wait costs nothing heard and a long jitter spike does not flap the path.
// - A cut one way only: this side may still hear the partner's probes and keep-alives, so only
//   the partner's audio tells that the partner does not hear this side: from its 25 ms step it
//   comes through the relay while it no longer comes straight. Quiet straight audio counts then
//   as quiet from the peer, with the same 25 and 60 ms. The partner's relay copies at a switch or
//   in its own 25 ms step come while the straight audio still flows, so they change nothing; no
//   copy this side sends stops the partner's straight audio, so two sides cannot hold each other
//   on the relay. Before the peer's first straight audio since the switch nothing counts (the
//   partner may switch a probe round later). The way back to direct is the usual check both ways,
//   which a path cut one way cannot pass, so nothing flaps.
// - 200 ms on both paths at each switch to direct: longer than any one-way difference between the
//   two paths, so the first packet of the new path arrives before the last of the old; the
//   receive path drops the copies.

namespace talvora {

namespace {

std::uint32_t micros_between(std::int64_t from_ns, std::int64_t to_ns) {
  const std::int64_t micros = (to_ns - from_ns) / 1000;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(micros, 1, 60'000'000));
}

}  // namespace

DirectPath::DirectPath(const DirectPathSettings& settings, PathSender& sender, SendRoute& route,
                       PathFigures& figures)
    : settings_(settings), sender_(sender), route_(route), figures_(figures) {
  route_.publish(Route{});
}

std::uint64_t DirectPath::next_nonce() {
  // A keyed hash of a counter: unpredictable to anyone without the seed, and no system call.
  std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key{};
  protocol::store_u64(key.data(), settings_.nonce_seed);
  protocol::store_u32(key.data() + 8, settings_.room);
  std::array<std::uint8_t, 8> counter{};
  protocol::store_u64(counter.data(), ++nonce_counter_);
  std::array<std::uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), counter.data(), counter.size(), key.data());
  return protocol::load_u64(out.data());
}

DirectPath::Candidate* DirectPath::find(const SocketAddress& address) {
  for (std::size_t i = 0; i < candidate_count_; ++i) {
    if (candidates_[i].address == address) return &candidates_[i];
  }
  return nullptr;
}

void DirectPath::add_candidate(const SocketAddress& address, std::int64_t now_ns) {
  if (find(address) != nullptr || candidate_count_ == candidates_.size()) return;
  if (address == settings_.relay || address.port == 0) return;
  candidates_[candidate_count_++] = Candidate{address};
  candidates_changed_ns_ = now_ns;
  next_probe_ns_ = now_ns;  // probe the new one at once
}

void DirectPath::take_candidates(std::span<const SocketAddress> reported, std::int64_t now_ns) {
  bool same = true;
  for (const SocketAddress& address : reported) same = same && find(address) != nullptr;
  if (same) return;
  // The partner's addresses changed (a new mapping): the list starts again from them, with the
  // peer audio goes to kept first until it falls silent.
  std::array<Candidate, protocol::kMaxCandidates> kept{};
  std::size_t count = 0;
  if (peer_) kept[count++] = candidates_[*peer_];
  for (const SocketAddress& address : reported) {
    if (count < kept.size() && !(peer_ && kept[0].address == address) &&
        !(address == settings_.relay) && address.port != 0) {
      kept[count++] = Candidate{address};
    }
  }
  candidates_ = kept;
  candidate_count_ = count;
  if (peer_) peer_ = 0;
  candidates_changed_ns_ = now_ns;
  next_probe_ns_ = now_ns;
}

void DirectPath::on_relay(const protocol::Delivered& delivered, std::int64_t now_ns) {
  using Type = protocol::Delivered::Type;
  // The relay answers address requests to anyone; only what it forwards shows this side is in.
  if (delivered.type != Type::address_answer && delivered.type != Type::dropped) {
    figures_.relay_answered.store(true, std::memory_order_relaxed);
  }
  if (!enabled()) return;
  if (delivered.type == Type::address_answer) {
    const bool changed = !seen_ || !(*seen_ == delivered.seen);
    seen_ = delivered.seen;
    // Takes the place back at once from a new address (the relay checks the proof and that it
    // comes from the address it names), and refreshes it like a join otherwise.
    if (changed || now_ns >= next_proven_join_ns_) {
      const auto join = protocol::build_proven_join(settings_.room, protocol::wall_clock_micros(),
                                                    *seen_, *settings_.key);
      sender_.send(join, settings_.relay);
      next_proven_join_ns_ = now_ns + settings_.timing.proven_join_ns;
    }
    if (changed) next_candidates_ns_ = now_ns;
  } else if (delivered.type == Type::audio && direct_allowed()) {
    on_relay_audio(now_ns);
  } else if (delivered.type == Type::candidates && direct_allowed()) {
    take_candidates(std::span(delivered.candidates).first(delivered.candidate_count), now_ns);
  }
}

void DirectPath::on_relay_audio(std::int64_t now_ns) {
  last_relay_audio_ns_ = now_ns;
}

std::int64_t DirectPath::quiet_since(std::int64_t now_ns) const {
  // The relay's audio must still flow: a partner whose audio stops altogether (no capture) right
  // after a relay copy is kept by its keep-alives, as any quiet partner.
  const bool audio_only_through_relay =
      first_peer_audio_ns_ != 0 && last_relay_audio_ns_ > last_peer_audio_ns_ &&
      now_ns - last_relay_audio_ns_ <= settings_.timing.direct_suspect_ns;
  return audio_only_through_relay ? std::min(last_peer_rx_ns_, last_peer_audio_ns_)
                                  : last_peer_rx_ns_;
}

bool DirectPath::on_direct(const protocol::Delivered& delivered, const SocketAddress& from,
                           std::int64_t now_ns) {
  const auto stranger = [this] {
    figures_.strangers.fetch_add(1, std::memory_order_relaxed);
    return false;
  };
  if (!direct_allowed()) return stranger();
  const bool from_peer = peer_ && candidates_[*peer_].address == from;
  if (delivered.type == protocol::Delivered::Type::audio) {
    if (!from_peer) return stranger();
    last_peer_rx_ns_ = now_ns;
    last_peer_audio_ns_ = now_ns;
    if (mode_ == Mode::direct && first_peer_audio_ns_ == 0) first_peer_audio_ns_ = now_ns;
    return true;
  }
  if (delivered.type != protocol::Delivered::Type::probe) return stranger();
  const auto probe = protocol::verify_probe(delivered.probe, settings_.room, *settings_.key);
  if (!probe) return stranger();

  if (probe->type == protocol::ProbeType::answer) {
    Candidate* candidate = find(from);
    // Only an answer to one of this side's last two probes to that very address counts; any
    // other carries the key, so it is the partner's (late, or to an older probe): not a stranger.
    if (candidate == nullptr || probe->echoed == 0) return false;
    std::int64_t sent_ns = 0;
    if (probe->echoed == candidate->nonce) {
      sent_ns = candidate->sent_ns;
      candidate->nonce = 0;
    } else if (probe->echoed == candidate->previous_nonce) {
      sent_ns = candidate->previous_sent_ns;
      candidate->previous_nonce = 0;
    } else {
      return false;
    }
    candidate->checked = true;
    figures_.direct_rtt_us.store(micros_between(sent_ns, now_ns), std::memory_order_relaxed);
    if (!peer_) peer_ = static_cast<std::size_t>(candidate - candidates_.data());
    if (peer_ && candidates_[*peer_].address == from) last_peer_rx_ns_ = now_ns;
    return false;
  }
  // A probe proves the key, not the address; it is answered, and the address is worth a probe
  // of this side's own (the partner's NAT may show it an address nobody reported).
  const auto answer = protocol::build_probe(
      protocol::Probe{protocol::ProbeType::answer, settings_.room, protocol::wall_clock_micros(),
                      next_nonce(), probe->nonce},
      *settings_.key);
  sender_.send(answer, from);
  add_candidate(from, now_ns);
  if (probe->type == protocol::ProbeType::nominate && from_peer) {
    partner_confirmed_ = true;
    last_peer_rx_ns_ = now_ns;
  }
  return false;
}

void DirectPath::send_probe(Candidate& candidate, protocol::ProbeType type, std::int64_t now_ns) {
  candidate.previous_nonce = candidate.nonce;
  candidate.previous_sent_ns = candidate.sent_ns;
  candidate.nonce = next_nonce();
  candidate.sent_ns = now_ns;
  const auto probe = protocol::build_probe(
      protocol::Probe{type, settings_.room, protocol::wall_clock_micros(), candidate.nonce, 0},
      *settings_.key);
  sender_.send(probe, candidate.address);
}

void DirectPath::send_candidates() {
  std::array<SocketAddress, protocol::kMaxCandidates> own{};
  std::size_t count = 0;
  if (seen_) own[count++] = *seen_;
  for (std::size_t i = 0; i < settings_.local_count; ++i) own[count++] = settings_.local[i];
  std::array<std::uint8_t, protocol::kRelayHeaderSize + protocol::kMaxCandidatesBody> datagram{};
  const std::size_t size =
      protocol::write_candidates(datagram.data(), settings_.room, std::span(own).first(count));
  if (size != 0) sender_.send(std::span(datagram).first(size), settings_.relay);
}

void DirectPath::switch_to(Mode mode, std::int64_t now_ns) {
  mode_ = mode;
  switched_ns_ = now_ns;
  overlap_ = true;
  first_peer_audio_ns_ = 0;
  figures_.direct.store(mode == Mode::direct, std::memory_order_relaxed);
  publish(now_ns);
}

void DirectPath::publish(std::int64_t now_ns) {
  Route route;
  route.relay = mode_ == Mode::relay || overlap_ || suspect_;
  route.direct = peer_.has_value() && (mode_ == Mode::direct || overlap_);
  if (peer_) route.peer = candidates_[*peer_].address;
  if (overlap_ && now_ns - switched_ns_ >= settings_.timing.switch_overlap_ns) {
    overlap_ = false;
    route.relay = mode_ == Mode::relay || suspect_;
    route.direct = mode_ == Mode::direct;
  }
  route_.publish(route);
}

void DirectPath::fall_back(std::int64_t now_ns) {
  // Checked again from the start: the first address to answer becomes the peer.
  // Nothing more goes straight: the relay has carried the audio since the peer went quiet.
  partner_confirmed_ = false;
  suspect_ = false;
  peer_.reset();
  switch_to(Mode::relay, now_ns);
  for (std::size_t i = 0; i < candidate_count_; ++i) candidates_[i].checked = false;
  next_probe_ns_ = now_ns;
  candidates_changed_ns_ = now_ns;  // look for the path again at the fast rate
}

std::int64_t DirectPath::tick(std::int64_t now_ns) {
  if (!enabled()) return now_ns + settings_.timing.address_request_ns;
  const PathTiming& timing = settings_.timing;
  const bool answered = seen_.has_value();
  if (now_ns >= next_address_request_ns_) {
    const auto request = protocol::build_address_request(settings_.room);
    sender_.send(request, settings_.relay);
    next_address_request_ns_ =
        now_ns + (answered ? timing.address_request_ns : timing.address_request_fast_ns);
  }
  if (now_ns >= next_candidates_ns_ && direct_allowed()) {
    send_candidates();
    next_candidates_ns_ = now_ns + (peer_ ? timing.candidates_checked_ns : timing.candidates_ns);
  }

  if (!direct_allowed()) return std::max(next_address_request_ns_, now_ns + 1'000'000);

  const std::int64_t quiet_since = this->quiet_since(now_ns);
  if (mode_ == Mode::direct && now_ns - quiet_since > timing.direct_silence_ns) {
    fall_back(now_ns);
  } else if (mode_ == Mode::relay && peer_ && partner_confirmed_ &&
             now_ns - last_peer_rx_ns_ <= timing.direct_silence_ns) {
    switch_to(Mode::direct, now_ns);
  } else if (const bool suspect =
                 mode_ == Mode::direct && now_ns - quiet_since > timing.direct_suspect_ns;
             suspect != suspect_ || overlap_) {
    suspect_ = suspect;
    publish(now_ns);
  }

  if (mode_ == Mode::direct) {
    const std::int64_t last_audio = figures_.last_direct_send_ns.load(std::memory_order_relaxed);
    // Also once a round-trip interval while audio flows both ways, to keep `rtt_ms` current.
    if (now_ns >= next_keep_alive_ns_ &&
        (now_ns - last_audio >= timing.keep_alive_ns || now_ns >= next_round_trip_ns_)) {
      send_probe(candidates_[*peer_], protocol::ProbeType::nominate, now_ns);
      next_keep_alive_ns_ = now_ns + timing.keep_alive_ns;
      next_round_trip_ns_ = now_ns + timing.round_trip_ns;
    }
  } else if (now_ns >= next_probe_ns_ && candidate_count_ > 0) {
    for (std::size_t i = 0; i < candidate_count_; ++i) {
      Candidate& candidate = candidates_[i];
      send_probe(candidate,
                 candidate.checked ? protocol::ProbeType::nominate : protocol::ProbeType::probe,
                 now_ns);
    }
    const bool fast = now_ns - candidates_changed_ns_ < timing.probe_fast_for_ns;
    next_probe_ns_ = now_ns + (fast ? timing.probe_fast_ns : timing.probe_slow_ns);
  }

  std::int64_t next = std::min(next_address_request_ns_, next_candidates_ns_);
  if (mode_ == Mode::direct) {
    const std::int64_t quiet_ns = suspect_ ? timing.direct_silence_ns : timing.direct_suspect_ns;
    next = std::min({next, next_keep_alive_ns_, this->quiet_since(now_ns) + quiet_ns + 1});
  } else if (candidate_count_ > 0) {
    next = std::min(next, next_probe_ns_);
  }
  if (overlap_) next = std::min(next, switched_ns_ + timing.switch_overlap_ns);
  return std::max(next, now_ns + 1'000'000);
}

}  // namespace talvora
