#pragma once
// The `notify` console command: keeps this machine connected to the backend
// (status and orders) in the foreground until it is interrupted. On headless
// Linux it runs as the system service "veltra-notify".
// Exit status: 0 after --version or an interrupted run; 2 without
// credentials; 1 when the settings or the websocket token cannot be built.

namespace ostrel {

int notify_command(int argc, const char* const* argv);

}  // namespace ostrel
