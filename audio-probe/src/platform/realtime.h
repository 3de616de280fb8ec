// Scheduling of the dedicated audio threads and the process-wide timer resolution.
#pragma once

namespace talvora::platform {

class RealtimeScheduler {
 public:
  virtual ~RealtimeScheduler() = default;
  // Asks for real-time scheduling of the calling thread; on refusal falls back to the highest
  // ordinary priority. Writes one "RT: " diagnostic line either way. True when registered.
  virtual bool register_pro_audio_thread() = 0;
  // Ends a registration of the calling thread that succeeded (ProAudioScope calls it as the
  // thread leaves its audio work); a no-op where registration lasts as long as the thread.
  virtual void unregister_pro_audio_thread() {}
  // Raise and restore the system timer resolution (no-ops where the platform has none).
  virtual void begin_timer_resolution() = 0;
  virtual void end_timer_resolution() = 0;
};

}  // namespace talvora::platform
