#include "stewd-capability/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/service_type.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "gear/sync/thread.h"

namespace stewd {

namespace errors = gear::errors;
namespace gsync = gear::sync;

namespace {

// How long running calls may go on after the stop before they are cancelled: a profile taken
// over minutes must not hold up the agent's shutdown.
constexpr auto kStopGrace = std::chrono::seconds(5);

const char* FileKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a socket";
}

// Removes a socket an earlier run left at the path. Nothing else is ever removed: a path that
// names someone's file by mistake must not cost them the file.
errors::Error resetSocketFile(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errors::Errorf("{}: {}", path, std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return errors::Errorf("{} is {}, not a socket; left in place", path, FileKind(st.st_mode));
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::Errorf("{}: {}", path, std::strerror(errno));
  }
  return {};
}

}  // namespace

Server::Server() = default;
Server::~Server() = default;

void Server::RegisterService(std::unique_ptr<grpc::Service> service) {
  services_.push_back(std::move(service));
}

errors::Error Server::Run(const gsync::Context& ctx) {
  std::string path = SocketPath;
  if (path.empty()) {
    const char* env = std::getenv(kSocketPathVariable);
    if (env != nullptr) path = env;
  }
  if (path.empty()) return errors::Errorf("missing {}", kSocketPathVariable);
  if (errors::Error err = resetSocketFile(path)) {
    return errors::Wrapf(err, "failed to reset socket file");
  }
  if (ctx.Done()) return {};

  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  for (const auto& s : services_) builder.RegisterService(s.get());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return errors::Errorf("listen unix {}: the gRPC server did not start", path);
  serving_.Fire();

  // The stop comes from another thread: grpc::Server::Wait returns only after Shutdown, which
  // also removes the socket file.
  gsync::Thread stopper = gsync::Go("capability-stop", [&ctx, &server] {
    ctx.Wait();
    server->Shutdown(std::chrono::system_clock::now() + kStopGrace);
  });
  server->Wait();
  stopper.Join();
  return {};
}

}  // namespace stewd
