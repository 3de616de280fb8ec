// The render thread's body: plays the partner's audio from the sample ring on the chosen output
// endpoint through the adaptive playout (steady delay under drift and jitter, see
// AdaptivePlayout), silence until the first decoded audio and wherever the ring runs dry, and
// stops the session when the endpoint goes away. Lines raised while playing go through
// `diagnostics`, printed by whoever drains it (the receive task) and by this thread once it leaves
// its loop.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "adaptive_playout.h"
#include "audio_tap.h"
#include "diagnostic_queue.h"
#include "gain_ramp.h"
#include "platform/audio_system.h"
#include "platform/realtime.h"
#include "result.h"
#include "sample_ring.h"

namespace talvora {

inline constexpr const char* kErrorRenderComInit = "COM init (RX render)";
inline constexpr const char* kErrorRenderActivate = "No se pudo obtener IAudioClient para render";
inline constexpr const char* kErrorRenderInitialize =
    "initialize_client render falló (¿device en uso exclusivo?)";

struct RenderInputs {
  std::string device;  // friendly name, matched exactly
  SampleRingConsumer ring;
  std::shared_ptr<std::atomic<bool>> audio_ready;
  // The session's liveness flag: the thread plays while it is set and clears it on a lost device.
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<platform::RealtimeScheduler> realtime;
  std::shared_ptr<DiagnosticQueue> diagnostics = std::make_shared<DiagnosticQueue>();
  AdaptivePlayoutOptions playout{};
  // Gets every period as it will sound, before the partner level, stamped with when it sounds;
  // none: no copy is made.
  std::shared_ptr<AudioTap> played = nullptr;
  // The level the partner is played at; none: unity.
  std::shared_ptr<const LevelSetting> partner_level = nullptr;
  // Where the playout's figures are published; none: not published.
  std::shared_ptr<PlayoutFigures> playout_figures = nullptr;
};

// "Device '" + name + "' no encontrado"
std::string device_not_found_text(const std::string& device);

// Runs until the session stops or the endpoint is lost (then success); a start-up failure ends
// it with its text.
Status run_render(RenderInputs inputs);

}  // namespace talvora
