#include "pkg/proxy/client.h"

#include "pkg/proxy/client_control.h"

namespace peerway::proxy {

Identity Client::identity() const {
  Identity id;
  id.Email = Email;
  id.Token = Token;
  id.Version = Version;
  id.Instance = inst;
  id.SiteID = SiteID;
  id.CompanyID = CompanyID;
  return id;
}

gear::errors::Error Client::ccUp(const std::shared_ptr<ClientControl>& c) {
  std::lock_guard lock(mu);
  if (auto err = ctx.Err()) return err;
  if (cc) return gear::errors::Errorf("control service already set");
  cc = c;
  return {};
}

gear::errors::Error Client::ccDown(const ClientControl* c) {
  std::unique_lock lock(mu);
  if (cc == nullptr || cc.get() != c) return gear::errors::Errorf("control service not registered");
  cc.reset();
  if (!ctx.Done()) {
    lock.unlock();
    log.Fatal().Msg("gRPC control stream died");
  }
  return {};
}

std::shared_ptr<ClientControl> Client::Control() const {
  std::lock_guard lock(mu);
  return cc;
}

}  // namespace peerway::proxy
