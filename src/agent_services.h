#pragma once
// The real services of the background agent: router ports over UPnP, the two
// backend channels and the relay watchdog, wired the way the agent runs them.

#include <memory>

#include "agent_service.h"

namespace veltra {

class Config;

// Seconds that stopping all the services may take together.
inline constexpr double SERVICES_STOP_BOUND = 10.0;

// The services for `HeadlessAgent::run`, built from the application's settings.
std::unique_ptr<AgentServices> make_agent_services(const Config& config);
// The same with another bound for their stop (tests).
std::unique_ptr<AgentServices> make_agent_services_within(const Config& config, double stop_bound);

}  // namespace veltra
