// The control channel between the room service and a relay, as one include:
//   ControlKey      the shared secret (--control-key-file), or none for loopback-only control
//   ControlMessage  build/parse/verify the 58-byte open, close and ack datagrams
//   ControlClient   send a request to a relay and wait for its ack, with retries
//   SocketAddress   numeric "IP:PORT" parsing and the loopback test (the common library's)
// The wire format is described in docs/relay-control.md.
#pragma once

#include "control_client.h"
#include "control_key.h"
#include "control_message.h"
#include "socket_address.h"
