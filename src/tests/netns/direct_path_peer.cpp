// One DJ's session on the in-memory platform (a sine captured, the partner played into memory), for
// the network namespace tests: runs for --seconds and prints a line of figures every 100 ms.
// --open-room opens the room on the relay (as the room service would) and exits. With
// --control-key-file the room is opened with that key and the session's room key is derived from
// it, as the room service hands it out.
//
//   direct_path_peer --relay IP:PORT --room N [--key HEX | --control-key-file PATH]
//                    [--seconds S] [--open-room] [--force-relay]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "commands/session_commands.h"
#include "link_proof.h"
#include "platform/memory/memory_platform.h"
#include "relay_control.h"
#include "runtime/async_runtime.h"
#include "session/session_workers.h"
#include "tests/audio_test_support.h"

int main(int argc, char** argv) {
  using namespace talvora;
  std::string relay;
  std::string key_text;
  std::string control_key_file;
  std::uint32_t room = 0;
  int seconds = 5;
  bool open_room = false;
  bool force_relay = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (option == "--relay") relay = value, ++i;
    if (option == "--room") room = static_cast<std::uint32_t>(std::stoul(value)), ++i;
    if (option == "--key") key_text = value, ++i;
    if (option == "--control-key-file") control_key_file = value, ++i;
    if (option == "--seconds") seconds = std::stoi(value), ++i;
    if (option == "--open-room") open_room = true;
    if (option == "--force-relay") force_relay = true;
  }
  const auto relay_address = SocketAddress::parse(relay);
  if (!relay_address || room == 0) {
    std::fprintf(stderr, "usage: direct_path_peer --relay IP:PORT --room N [--key HEX]\n");
    return 2;
  }
  relay::ControlKey control_key;
  if (!control_key_file.empty()) {
    auto loaded = relay::ControlKey::load(control_key_file);
    if (!loaded) return 2;
    control_key = std::move(loaded).value();
  }
  if (open_room) {
    auto client = relay::ControlClient::connect(*relay_address, control_key);
    if (!client) return 1;
    const Status opened = (*client)->open_room(room);
    if (!opened) std::fprintf(stderr, "open: %s\n", opened.error().message.c_str());
    return opened ? 0 : 1;
  }
  DirectPathOptions direct;
  direct.force_relay = force_relay;
  if (!key_text.empty()) direct.room_key = protocol::parse_room_key_hex(key_text);
  if (control_key.configured())
    direct.room_key = protocol::derive_room_key(control_key.bytes(), room);

  platform::MemoryPlatform world = platform::make_memory_platform();
  world.processes->add(100, "rekordbox.exe");
  world.audio->add_endpoint("Out");
  world.audio->play(100, testing_support::sine(440.0, 0.25f));
  auto state = std::make_shared<AppState>();
  AsyncRuntime runtime{2};
  SessionEnvironment environment{make_audio_session_workers(), world.platform(),
                                 &runtime.context()};
  if (auto started = start_b2b(relay, room, "Out", *state, environment, std::nullopt, direct);
      !started) {
    std::fprintf(stderr, "start_b2b: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (int tick = 0; tick < seconds * 10; ++tick) {
    std::this_thread::sleep_until(begin + std::chrono::milliseconds(100 * (tick + 1)));
    const SessionStats stats = get_stats(*state);
    std::printf("t=%d path=%s rx=%llu plc=%llu strangers=%llu rtt=%.2f\n", (tick + 1) * 100,
                stats.path.c_str(), static_cast<unsigned long long>(stats.rx_frames),
                static_cast<unsigned long long>(stats.plc),
                static_cast<unsigned long long>(stats.strangers), stats.rtt_ms);
    std::fflush(stdout);
  }
  end_session(*state);
  return 0;
}
