#pragma once

// The agent's capability server: the supervisor's SupervisedService backed by the agent's health
// checker and metrics manager, and the profiling service, on the unix socket named by
// HALVEX_SERVER_SOCKET_PATH. The agent makes it only when that variable is set and runs it on its
// capability task.

#include <memory>

#include "gear/logger/logger.h"
#include "stewd-capability/server.h"

namespace gear::health {
class Checker;
}
namespace gear::metrics {
class Manager;
}

namespace peerway::stewd {

// The server with the agent's SupervisedService and the base PprofService; its socket path comes
// from the environment when it runs.
std::unique_ptr<::stewd::Server> NewCapabilityServer(gear::metrics::Manager& metMan,
                                                     gear::health::Checker& health,
                                                     const gear::logger::Logger& log);

}  // namespace peerway::stewd
