// Helpers shared by the websocket back end's tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "utils/testing/free_port.h"

namespace ws_test {

// A loopback port for sockets of the type (SOCK_STREAM for the websocket
// back end, SOCK_DGRAM for UDP), reserved for this test process and taken
// where no other test's port-0 bind or outgoing connection can land.
inline uint16_t FreePort(int type = SOCK_STREAM) { return static_cast<uint16_t>(tarni::testing::FreePort(type)); }

}  // namespace ws_test
