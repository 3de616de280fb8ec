// The least a two-sided audio link of the session's shape can cost: per side one thread that
// waits for the in-memory device's capture packets (the sessions' device) and encodes each with
// the link's Opus settings and sends it, one thread that receives and decodes into a sample ring,
// and one thread that waits for the in-memory endpoint's periods and hands it what the ring holds;
// both sides through a bare forwarding relay on loopback. No protocol, no repair, no playout
// control: the floor the real sessions are compared with, paying for the same simulated device.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "link_frame.h"
#include "linux_machine.h"
#include "opus_codec.h"
#include "platform/linux/realtime_scheduler_linux.h"
#include "platform/memory/memory_platform.h"
#include "platform/udp_socket.h"
#include "sample_ring.h"

namespace talvora::bench {

class BareAudioPipeline {
 public:
  BareAudioPipeline() {
    const auto loopback = *platform::SocketAddress::parse("127.0.0.1:0");
    relay_socket_ = std::move(platform::UdpSocket::bind(loopback)).value();
    relay_address_ = *relay_socket_.local_address();
    // The process's sound, made once, as the sessions' stand-in device plays it.
    auto table = std::make_shared<std::vector<float>>(12000);
    for (std::size_t i = 0; i < table->size(); ++i) {
      (*table)[i] =
          0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
    }
    for (auto& side : sides_) {
      side = std::make_unique<Side>();
      side->socket = std::move(platform::UdpSocket::bind(loopback)).value();
      side->receiving = std::move(side->socket.duplicate()).value();
      std::tie(side->ring_in, side->ring_out) = make_sample_ring();
      side->world.processes->add(kProcess, "player");
      side->endpoint =
          side->world.audio->add_endpoint("Bare", platform::MemoryEndpointOptions{960, 40});
      side->world.audio->play(kProcess,
                              [table](std::uint64_t first, float* out, std::uint32_t frames) {
                                std::size_t at = first % table->size();
                                for (std::uint32_t i = 0; i < frames; ++i) {
                                  out[2 * i] = out[2 * i + 1] = (*table)[at];
                                  if (++at == table->size()) at = 0;
                                }
                              });
    }
    relay_ = std::thread([this] { forward(); });
    for (auto& side : sides_) {
      Side& own = *side;
      own.threads.emplace_back([this, &own] { send(own); });
      own.threads.emplace_back([this, &own] { receive(own); });
      own.threads.emplace_back([this, &own] { play(own); });
    }
  }
  ~BareAudioPipeline() {
    running_ = false;
    for (auto& side : sides_) {
      for (auto& thread : side->threads) thread.join();
    }
    relay_.join();
  }
  BareAudioPipeline(const BareAudioPipeline&) = delete;
  BareAudioPipeline& operator=(const BareAudioPipeline&) = delete;

  // CPU seconds the relay thread has used so far.
  double relay_cpu_seconds() { return thread_cpu_seconds(relay_); }
  // CPU seconds the sides' threads (all but the relay) have used so far.
  double sides_cpu_seconds() {
    // Totals run from each thread's start, setup included, so the cost of an interval is the
    // difference of two readings.
    double total = 0;
    for (auto& side : sides_) {
      for (auto& thread : side->threads) total += thread_cpu_seconds(thread);
    }
    return total;
  }
  std::uint64_t frames_sent() const { return sent_.load(); }
  std::uint64_t frames_played() const { return played_.load(); }

 private:
  static constexpr std::uint32_t kProcess = 100;
  static constexpr auto kWaitLimit = std::chrono::milliseconds(20);

  struct Side {
    platform::UdpSocket socket;
    platform::UdpSocket receiving;
    platform::MemoryPlatform world = platform::make_memory_platform();
    std::string endpoint;
    // Made before the threads start, so that neither end waits for the other.
    SampleRingProducer ring_in;
    SampleRingConsumer ring_out;
    std::vector<std::thread> threads;
  };

  void send(Side& side) {
    platform::RealtimeSchedulerLinux().register_pro_audio_thread();
    auto encoder = std::move(LinkEncoder::create()).value();
    auto capture = std::move(side.world.audio->open_process_capture(kProcess)).value();
    (void)capture->start();
    std::array<std::uint8_t, 1500> packet{};
    while (running_.load(std::memory_order_relaxed)) {
      auto signalled = capture->wait_for_packet(kWaitLimit);
      if (!signalled || !*signalled) continue;
      // One wake-up may cover several queued packets, so all are drained until an error or an
      // empty packet. Each one taken is released, even when it is skipped for having no data or
      // another length than one link frame.
      for (;;) {
        auto next = capture->next_packet();
        if (!next || next->frames == 0) break;
        if (next->data != nullptr && next->frames == kLinkFrameFrames) {
          const int size = encoder.encode(next->data, packet);
          if (size > 0) {
            (void)side.socket.send_to({packet.data(), static_cast<std::size_t>(size)},
                                      relay_address_);
            // Counts encoded packets handed to the socket, whatever the send returned.
            sent_.fetch_add(1, std::memory_order_relaxed);
          }
        }
        (void)capture->release_packet(next->frames);
      }
    }
    (void)capture->stop();
  }

  void receive(Side& side) {
    auto decoder = std::move(LinkDecoder::create()).value();
    std::array<std::uint8_t, 1500> packet{};
    std::vector<float> decoded(kLinkFrameValues * 2);
    while (running_.load(std::memory_order_relaxed)) {
      auto got = side.receiving.receive(packet, std::chrono::milliseconds(20));
      if (!got || !*got) continue;
      const int frames = decoder.decode({packet.data(), **got}, decoded.data(), 960);
      if (frames > 0) side.ring_in.push_frames(decoded.data(), static_cast<std::size_t>(frames));
    }
  }

  void play(Side& side) {
    platform::RealtimeSchedulerLinux().register_pro_audio_thread();
    SampleRingConsumer& ring = side.ring_out;
    auto endpoints = std::move(side.world.audio->list_output_endpoints()).value();
    auto stream = std::move(side.world.audio->open_render_stream(endpoints.front())).value();
    (void)stream->initialize();
    const std::uint32_t buffer_frames = stream->buffer_frames();
    std::vector<float> period(std::size_t{buffer_frames} * 2);
    (void)stream->start();
    while (running_.load(std::memory_order_relaxed)) {
      auto signalled = stream->wait_for_period(kWaitLimit);
      if (!signalled || !*signalled) continue;
      auto padding = stream->padding_frames();
      if (!padding) continue;
      const std::uint32_t free_frames = buffer_frames - std::min(*padding, buffer_frames);
      if (free_frames == 0) continue;
      const std::size_t taken = ring.pop_frames(period.data(), free_frames);
      std::fill(period.begin() + static_cast<std::ptrdiff_t>(2 * taken),
                period.begin() + static_cast<std::ptrdiff_t>(2 * free_frames), 0.0f);
      auto region = stream->get_buffer(free_frames);
      if (!region) continue;
      std::memcpy(*region, period.data(), std::size_t{free_frames} * 2 * sizeof(float));
      (void)stream->release_buffer(free_frames, false);
      if (taken > 0) played_.fetch_add(1, std::memory_order_relaxed);
    }
    (void)stream->stop();
  }

  // Sends each side's datagrams to the other, once both have been heard from.
  void forward() {
    std::array<std::uint8_t, 1500> packet{};
    std::array<platform::SocketAddress, 2> peers{};
    int known = 0;
    while (running_.load(std::memory_order_relaxed)) {
      platform::SocketAddress from;
      auto got = relay_socket_.receive(packet, std::chrono::milliseconds(20), &from);
      if (!got || !*got) continue;
      // Peers are learnt from traffic: the first sender takes slot 0, the first different address
      // slot 1. Datagrams before that are dropped, while the one that reveals the second peer is
      // already forwarded to the first.
      if (known == 0 || (known == 1 && !(from == peers[0]))) peers[known++] = from;
      if (known < 2) continue;
      const auto& to = from == peers[0] ? peers[1] : peers[0];
      (void)relay_socket_.send_to({packet.data(), **got}, to);
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> played_{0};
  platform::UdpSocket relay_socket_;
  platform::SocketAddress relay_address_;
  std::thread relay_;
  std::array<std::unique_ptr<Side>, 2> sides_;
};

}  // namespace talvora::bench
