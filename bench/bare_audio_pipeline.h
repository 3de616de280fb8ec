// The least a two-sided audio link of the session's shape can cost: per side one thread woken
// every 10 ms that encodes a frame with the link's Opus settings and sends it, one thread that
// receives and decodes into a sample ring, and one thread woken every 10 ms that takes a period
// out; both sides through a bare forwarding relay on loopback. No protocol, no repair, no
// playout control: the floor the real sessions are compared with.
#pragma once

#include <pthread.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "link_frame.h"
#include "opus_codec.h"
#include "platform/linux/realtime_scheduler_linux.h"
#include "platform/udp_socket.h"
#include "sample_ring.h"

namespace talvora::bench {

class BareAudioPipeline {
 public:
  BareAudioPipeline() {
    const auto loopback = *platform::SocketAddress::parse("127.0.0.1:0");
    relay_socket_ = std::move(platform::UdpSocket::bind(loopback)).value();
    relay_address_ = *relay_socket_.local_address();
    for (auto& side : sides_) {
      side = std::make_unique<Side>();
      side->socket = std::move(platform::UdpSocket::bind(loopback)).value();
      side->receiving = std::move(side->socket.duplicate()).value();
      for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
        for (std::size_t i = 0; i < kLinkFrameFrames; ++i) {
          const double t = static_cast<double>(frame * kLinkFrameFrames + i) / 48000.0;
          const auto value = 0.25f * static_cast<float>(std::sin(2 * M_PI * 440.0 * t));
          side->frames[frame * kLinkFrameValues + 2 * i] = value;
          side->frames[frame * kLinkFrameValues + 2 * i + 1] = value;
        }
      }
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
    double total = 0;
    for (auto& side : sides_) {
      for (auto& thread : side->threads) total += thread_cpu_seconds(thread);
    }
    return total;
  }
  std::uint64_t frames_sent() const { return sent_.load(); }
  std::uint64_t frames_played() const { return played_.load(); }

 private:
  static constexpr std::uint32_t kFrames = 100;

  struct Side {
    platform::UdpSocket socket;
    platform::UdpSocket receiving;
    std::vector<float> frames = std::vector<float>(kFrames * kLinkFrameValues);
    std::vector<std::thread> threads;
  };

  static double thread_cpu_seconds(std::thread& thread) {
    clockid_t clock{};
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0.0;
    clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
  }

  static void sleep_until(timespec& next) {
    next.tv_nsec += 10'000'000;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }

  void send(Side& side) {
    platform::RealtimeSchedulerLinux().register_pro_audio_thread();
    auto encoder = std::move(LinkEncoder::create()).value();
    std::array<std::uint8_t, 1500> packet{};
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (std::uint32_t frame = 0; running_.load(std::memory_order_relaxed); ++frame) {
      sleep_until(next);
      const int size = encoder.encode(&side.frames[(frame % kFrames) * kLinkFrameValues], packet);
      if (size <= 0) continue;
      (void)side.socket.send_to({packet.data(), static_cast<std::size_t>(size)}, relay_address_);
      sent_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void receive(Side& side) {
    auto decoder = std::move(LinkDecoder::create()).value();
    auto [producer, consumer] = make_sample_ring();
    side_rings_[&side == sides_[0].get() ? 0 : 1] = std::move(consumer);
    ready_.fetch_add(1);
    std::array<std::uint8_t, 1500> packet{};
    std::vector<float> decoded(kLinkFrameValues * 2);
    while (running_.load(std::memory_order_relaxed)) {
      auto got = side.receiving.receive(packet, std::chrono::milliseconds(20));
      if (!got || !*got) continue;
      const int frames = decoder.decode({packet.data(), **got}, decoded.data(), 960);
      if (frames > 0) producer.push_frames(decoded.data(), static_cast<std::size_t>(frames));
    }
  }

  void play(Side& side) {
    platform::RealtimeSchedulerLinux().register_pro_audio_thread();
    while (ready_.load() < 2 && running_.load()) std::this_thread::yield();
    SampleRingConsumer& ring = side_rings_[&side == sides_[0].get() ? 0 : 1];
    std::vector<float> period(kLinkFrameValues);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (running_.load(std::memory_order_relaxed)) {
      sleep_until(next);
      if (ring.pop_frames(period.data(), kLinkFrameFrames) > 0) {
        played_.fetch_add(1, std::memory_order_relaxed);
      }
    }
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
      if (known == 0 || (known == 1 && !(from == peers[0]))) peers[known++] = from;
      if (known < 2) continue;
      const auto& to = from == peers[0] ? peers[1] : peers[0];
      (void)relay_socket_.send_to({packet.data(), **got}, to);
    }
  }

  std::atomic<bool> running_{true};
  std::atomic<int> ready_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> played_{0};
  platform::UdpSocket relay_socket_;
  platform::SocketAddress relay_address_;
  std::thread relay_;
  std::array<std::unique_ptr<Side>, 2> sides_;
  std::array<SampleRingConsumer, 2> side_rings_;
};

}  // namespace talvora::bench
