// talvora-rooms: the room service. Runs until SIGINT or SIGTERM.
#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "options.h"
#include "relay_control.h"
#include "relay_link.h"
#include "rooms_server.h"

using namespace talvora;

// Exit status 2 means the options or the key file were wrong, 1 that starting or serving failed,
// and 0 that help was printed or serving ended normally.
int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto options = rooms::parse_options(arguments);
  if (!options) {
    std::fprintf(stderr, "talvora-rooms: %s\n", options.error().message.c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(rooms::usage().c_str(), stdout);
    return 0;
  }
  // Has to come before the random source is used. A return of 1 only means libsodium was
  // initialised already, so just negative values are failures.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "talvora-rooms: libsodium failed to initialise\n");
    return 1;
  }

  // Keeps its default value when no file is named; parse_options has then made sure that every
  // relay's control address is loopback.
  relay::ControlKey key;
  if (!options->control_key_file.empty()) {
    auto loaded = relay::ControlKey::load(options->control_key_file);
    if (!loaded) {
      std::fprintf(stderr, "talvora-rooms: %s\n", loaded.error().message.c_str());
      return 2;
    }
    key = std::move(loaded).value();
  }
  // Keeps the order of options->relays, so an index names the same relay in both lists.
  std::vector<SocketAddress> relay_addresses;
  for (const rooms::RelayOption& relay_option : options->relays) {
    relay_addresses.push_back(relay_option.control);
  }
  auto relays = rooms::ControlRelayLink::connect(relay_addresses, key);
  if (!relays) {
    std::fprintf(stderr, "talvora-rooms: %s\n", relays.error().message.c_str());
    return 1;
  }

  // Signals are taken by one waiting thread; every other thread starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // New threads inherit this mask, so it must be set before RoomsServer::start and signal_waiter;
  // otherwise a signal could end the process without stop().
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a socket the peer has closed now fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  rooms::SodiumRandomSource random;
  rooms::SystemTimeSource time;
  auto server = rooms::RoomsServer::start(*options, **relays, random, time);
  if (!server) {
    std::fprintf(stderr, "talvora-rooms: %s\n", server.error().message.c_str());
    return 1;
  }
  rooms::RoomsServer& running = **server;
  std::thread signal_waiter([&running, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    running.stop();
  });

  std::string relay_list;
  for (const rooms::RelayOption& relay_option : options->relays) {
    relay_list += (relay_list.empty() ? "" : ", ") + relay_option.public_address;
  }
  std::printf("talvora-rooms: listening on %s, relays %s, store %s\n", running.base_url().c_str(),
              relay_list.c_str(), options->store.c_str());
  if (running.metrics_port() != 0) {
    std::printf("talvora-rooms: metrics on port %d\n", running.metrics_port());
  }
  // Output to a pipe or file is block-buffered, so without this the lines above could stay unseen
  // while the service runs.
  std::fflush(stdout);
  const bool served = running.serve();
  // Wake the signal thread if serving ended by itself.
  if (!served) pthread_kill(signal_waiter.native_handle(), SIGTERM);
  // The thread uses `running`, so it must end before the server is destroyed.
  signal_waiter.join();
  std::printf("talvora-rooms: stopped\n");
  return served ? 0 : 1;
}
