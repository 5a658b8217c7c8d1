// The window role's module: the executable loads it only when it opens a
// window, so that the background agent never maps the desktop libraries.
#include "ostrel/service_stop.h"
#include "ui/app_controller.h"

#ifdef _WIN32
#define VELTRA_EXPORT __declspec(dllexport)
#else
#define VELTRA_EXPORT __attribute__((visibility("default")))
#endif

extern "C" VELTRA_EXPORT int veltra_desktop_main(int argc, char** argv) {
  // A service the window's stop left behind must not meet the process-wide
  // clean-up that follows this return.
  return ostrel::exit_after_releases(veltra::ui::run_desktop(argc, argv));
}
