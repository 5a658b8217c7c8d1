#pragma once
// SIGINT/SIGTERM as a flag: long-running console loops look at it between waits.

namespace veltra {

// Installs handlers for SIGINT and SIGTERM that only set the flag (idempotent).
// Returns false where no handler could be installed.
bool install_interrupt_handler();
bool interrupted();
// Clears the flag (tests).
void reset_interrupted();
// Sets the flag as a signal would.
void request_interrupt();

}  // namespace veltra
