#pragma once

// The gRPC server a capability program offers its host supervisor on a unix socket. The
// supervisor passes the socket's path in HALVEX_SERVER_SOCKET_PATH; the program registers its
// services and runs the server on one task until its context ends, then the server stops
// gracefully and the socket file goes with it. Run is called once, from one thread.

#include <memory>
#include <string>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/sync/context.h"
#include "gear/sync/signal.h"

namespace grpc {
class Service;
}

namespace stewd {

inline constexpr char kSocketPathVariable[] = "HALVEX_SERVER_SOCKET_PATH";

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service to serve; before Run only.
  void RegisterService(std::unique_ptr<grpc::Service> service);

  // Serves plaintext gRPC on the unix socket until ctx ends, then stops accepting, gives running
  // calls a few seconds to finish (longer ones are cancelled), removes the socket and returns
  // success; also when ctx ended before serving began. A socket left at the path by an earlier
  // run is replaced; any other kind of file there is left alone and Run fails.
  gear::errors::Error Run(const gear::sync::Context& ctx);

  // Fires once the socket accepts connections.
  const gear::sync::Signal& ServingForTest() const { return serving_; }

  // Empty: taken from HALVEX_SERVER_SOCKET_PATH when Run starts.
  std::string SocketPath;

 private:
  std::vector<std::unique_ptr<grpc::Service>> services_;
  gear::sync::Signal serving_;
};

}  // namespace stewd
