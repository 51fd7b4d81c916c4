#pragma once
// The application side of the user's browser extension: the shared bridge
// state that records whether the extension holds a live connection. The
// bridge server records connects and disconnects; others only ask.

#include <cstdint>

namespace native_browser_extension {

// True while the extension holds a live connection to the bridge server;
// false otherwise, also while the bridge is not running. Never fails.
bool connected();

// Called by the bridge server: a new connection (its generation number), and
// its end.
void record_connection(std::uint64_t generation);
void record_disconnect();

}  // namespace native_browser_extension
