// veltra-server: the desktop application, or with --agent the background agent.
#include "startup.h"

int main(int argc, char** argv) { return veltra::run_main(argc, argv); }
