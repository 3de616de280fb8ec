// What an audio worker asks of its session: whether it still runs, and (the render thread on a
// lost device) stopping it.
#pragma once

namespace talvora {

class SessionFlag {
 public:
  virtual ~SessionFlag() = default;
  virtual bool alive() const = 0;
  virtual void clear_running() = 0;
};

}  // namespace talvora
