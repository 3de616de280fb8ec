// An auto-reset event on an eventfd: signalling and waiting are plain system calls, so the audio
// threads and the PulseAudio callbacks can use it without taking a lock or allocating.
#pragma once

#include <chrono>

#include "result.h"

namespace talvora::platform {

class EventSignal {
 public:
  EventSignal();
  ~EventSignal();
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;

  bool valid() const { return descriptor_ >= 0; }
  void signal();
  // True when the event was signalled within `timeout`; the event is reset either way.
  bool wait(std::chrono::milliseconds timeout);

 private:
  int descriptor_ = -1;
};

}  // namespace talvora::platform
