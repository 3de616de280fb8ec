// Where the service keeps its rooms and its per-address limits: in this process (the default)
// or in Redis, shared by every instance behind one address. Each call is one atomic step;
// an Error means the state could not be reached (the service answers 503).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "result.h"
#include "room_store.h"

namespace talvora::rooms {

enum class Limit { create, join, request };

struct RoomCounts {
  std::size_t live = 0;     // rooms issued and not ended (reserved ones included)
  std::size_t waiting = 0;  // live rooms with only their creator in
};

class RoomState {
 public:
  virtual ~RoomState() = default;

  // Spends one token of `client` under `limit`; false when it has none left.
  virtual Result<bool> allow(Limit limit, const std::string& client) = 0;
  // As RoomStore: a fresh code and room number on the least-loaded relay not in `skipped`.
  // Only Error{"room limit reached"} and the like when nothing is wrong with the state itself.
  virtual Result<Reservation> reserve(const std::vector<std::size_t>& skipped) = 0;
  virtual Status activate(const Reservation& reservation) = 0;
  virtual Status cancel(const Reservation& reservation) = 0;
  virtual Result<JoinResult> join(const std::string& code) = 0;
  virtual Result<std::optional<int>> peers(const std::string& code) = 0;
  // The relay room to close when this call ended the room; exactly one caller gets it.
  virtual Result<std::optional<RelayRoom>> remove(const std::string& code) = 0;
  // Ends rooms past their deadline; the relay rooms to close, each handed out once.
  virtual Result<std::vector<RelayRoom>> expire() = 0;
  virtual Result<RoomCounts> counts() = 0;
};

// The error every operation answers while the shared state cannot be reached.
inline constexpr const char* kStateUnavailable = "room store unavailable";

}  // namespace talvora::rooms
