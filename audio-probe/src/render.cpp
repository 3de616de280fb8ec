/*
 * Runs one playback thread from device lookup to stream stop. Set-up opens the endpoint, sizes the
 * buffers and starts the stream; a failure there returns its error before the loop begins. The
 * loop then waits for the device's signal, asks how much room is free, fills that many frames from
 * the ring or with silence, offers them to the tap, applies the partner level and copies them into
 * the device buffer. The shared running flag ends the loop from outside, and this thread clears it
 * itself when the device is lost.
 */
#include "render.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diagnostic_log.h"
#include "platform/audio_thread_scope.h"
#include "platform/pro_audio_scope.h"

namespace talvora {

namespace {

// Bounds each wait for the device, so a cleared running flag is noticed even when no signal comes.
constexpr std::chrono::milliseconds kWaitLimit{20};

// Endpoints are tried in list order and the first equal name wins. An unreadable name met before
// the match ends the search with an error, since that endpoint might be the one asked for.
Result<platform::OutputEndpoint> find_endpoint(platform::AudioSystem& audio,
                                               const std::string& device) {
  auto endpoints = audio.list_output_endpoints();
  if (!endpoints) return endpoints.error();
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.friendly_name) {
      return Error{"the name of audio endpoint " + endpoint.id + " could not be read"};
    }
    if (*endpoint.friendly_name == device) return endpoint;
  }
  return Error{device_not_found_text(device)};
}

}  // namespace

std::string device_not_found_text(const std::string& device) {
  return "Device '" + device + "' no encontrado";
}

Status run_render(RenderInputs inputs) {
  auto& audio = *inputs.audio;
  std::atomic<bool>& running = *inputs.running;
  // Declared ahead of the stream, so it is destroyed after it: the thread's audio set-up outlasts
  // the objects that use it.
  const platform::AudioThreadScope thread_scope(audio);
  if (!thread_scope.status()) return Error{kErrorRenderComInit};
  const platform::ProAudioScope pro_audio(*inputs.realtime);

  auto endpoint = find_endpoint(audio, inputs.device);
  if (!endpoint) return endpoint.error();
  auto opened = audio.open_render_stream(*endpoint);
  if (!opened) return Error{kErrorRenderActivate};
  std::unique_ptr<platform::RenderStream> stream = std::move(opened).value();
  if (!stream->initialize()) return Error{kErrorRenderInitialize};

  const std::uint32_t buffer_frames = stream->buffer_frames();
  // Room for the whole device buffer in stereo, 960 floats for 480 frames. free_frames never
  // exceeds buffer_frames, so the loop needs no resizing.
  std::vector<float> frames(std::size_t{buffer_frames} * 2, 0.0f);
  auto created = AdaptivePlayout::create(buffer_frames, inputs.playout);
  if (!created) return created.error();
  AdaptivePlayout& playout = **created;
  DiagnosticQueue& diagnostics = *inputs.diagnostics;
  // Stands in when no partner level is given; declared before the ramp, so it outlives it.
  const LevelSetting unity;
  GainRamp partner_gain(inputs.partner_level ? *inputs.partner_level : unity);
  if (auto started = stream->start(); !started) return started.error();
  const std::int64_t latency_ns = stream->output_latency().count();
  print_diagnostic(stdout,
                   "RX render: '%s' abierto (WASAPI shared mode, buf=%uframes, period=%uframes)\n",
                   inputs.device.c_str(), buffer_frames, stream->period_frames());
  if (inputs.playout_figures) inputs.playout_figures->buffer_frames.store(buffer_frames);

  // Clearing the flag stops this loop and tells whoever shares it that the session is over. The
  // message goes through the queue because this runs on the playing thread.
  const auto lose_device = [&] {
    diagnostics.post(DiagnosticStream::err, "RX render: device desconectado\n");
    running.store(false, std::memory_order_release);
  };
  while (running.load(std::memory_order_acquire)) {
    // An error other than a lost device counts as not woken: the padding is still queried below,
    // but nothing is written in this round.
    auto signalled = stream->wait_for_period(kWaitLimit);
    if (!signalled && signalled.error().device_invalidated) {
      lose_device();
      break;
    }
    const bool woken = signalled && *signalled;

    // Asked after a time-out too: a lost endpoint may never signal again.
    auto padding = stream->padding_frames();
    if (!padding) {
      if (padding.error().device_invalidated) {
        lose_device();
        break;
      }
      diagnostics.post(DiagnosticStream::err, "RX render: get_available error: %s\n",
                       padding.error().message.c_str());
      continue;
    }
    if (!woken) continue;
    // The min keeps the unsigned subtraction from wrapping: a buffer of 960 with 480 queued leaves
    // 480 free, and a padding above 960 leaves 0.
    const std::uint32_t free_frames = buffer_frames - std::min(*padding, buffer_frames);
    if (free_frames == 0) continue;

    const std::int64_t now_ns = steady_now_ns();
    // Until the flag is set the playout is not called at all, so the silence before the first
    // audio does not pass through its control.
    if (inputs.audio_ready->load(std::memory_order_acquire)) {
      playout.fill(inputs.ring, frames.data(), free_frames, now_ns);
    } else {
      std::memset(frames.data(), 0, std::size_t{free_frames} * 2 * sizeof(float));
    }
    // With a buffer of 960 frames and 480 free, 480 are still queued, so at 48 kHz the stamp is
    // now plus 10 ms plus the device latency.
    if (inputs.played) {
      // These frames sound once the ones queued ahead of them have played, and the device's own
      // delay later.
      inputs.played->offer(frames.data(), free_frames,
                           now_ns + frames_to_ns(buffer_frames - free_frames) + latency_ns);
    }
    partner_gain.apply(frames.data(), free_frames);
    if (PlayoutFigures* figures = inputs.playout_figures.get()) {
      figures->target_frames.store(playout.controller().target_frames(), std::memory_order_relaxed);
      figures->dry_runs.store(playout.dry_runs(), std::memory_order_relaxed);
      figures->cut_frames.store(playout.cut_frames(), std::memory_order_relaxed);
      figures->skipped_frames.store(playout.skipped_frames(), std::memory_order_relaxed);
      figures->concealed_frames.store(inputs.ring.concealed_frames(), std::memory_order_relaxed);
      figures->stand_ins.store(inputs.ring.stand_ins(), std::memory_order_relaxed);
    }

    // Asked for only once the samples are ready, so the device buffer is held just for the copy.
    auto region = stream->get_buffer(free_frames);
    if (!region && region.error().device_invalidated) {
      lose_device();
      break;
    }
    if (!region) {
      diagnostics.post(DiagnosticStream::err, "RX render: write error: %s\n",
                       region.error().message.c_str());
      continue;
    }
    std::memcpy(*region, frames.data(), std::size_t{free_frames} * 2 * sizeof(float));
    if (auto released = stream->release_buffer(free_frames, false); !released) {
      if (released.error().device_invalidated) {
        lose_device();
        break;
      }
      diagnostics.post(DiagnosticStream::err, "RX render: write error: %s\n",
                       released.error().message.c_str());
    }
  }

  (void)stream->stop();
  diagnostics.drain();  // out of the loop: what nobody printed yet comes before the stop line
  print_diagnostic_text(stdout, "RX render: detenido.\n");
  return {};
}

}  // namespace talvora
