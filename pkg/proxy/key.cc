/*
 * Builds the lookup cache key in a string sized beforehand: 4 covers "pd:" and "/".
 */
#include "pkg/proxy/key.h"

namespace peerway::proxy {

std::string tupProtoDevice(const ctlTuple& t) {
  std::string key;
  key.reserve(4 + t.proto.size() + t.device_ip.size());
  key.append("pd:").append(t.proto).append("/").append(t.device_ip);
  return key;
}

}  // namespace peerway::proxy
