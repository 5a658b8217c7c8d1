#pragma once
// The `upnp` console command: options, exit codes (0 when every port was
// applied on a router; 1 otherwise or on a failure; 2 for bad options).

namespace ostrel {

int upnp_command(int argc, const char* const* argv);

}  // namespace ostrel
