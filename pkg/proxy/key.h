#pragma once

// Keys of the control channel's lookup cache.
//
// A request and its answer name the same router, so the key is computed the same way from
// either, through the read-only view ctlTuple. Only the protocol and the router's address make
// the key: a router reconnecting from another port, or to another local address, shares it.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvex/peerway/v202203beta2/proxy.pb.h"

namespace peerway::proxy {

// Protocol, device address and port, proxy address and port of a request or an answer.
struct ctlTuple {
  std::string_view proto;
  std::string_view device_ip;
  std::uint32_t device_port = 0;
  std::string_view proxy_ip;
  std::uint32_t proxy_port = 0;

  template <typename Msg>  // ControlRequest or ControlResponse; the view borrows msg's strings
  static ctlTuple Of(const Msg& msg) {
    return {msg.proto(), msg.device_ip(), msg.device_port(), msg.proxy_ip(), msg.proxy_port()};
  }
};

// "pd:" + protocol + "/" + device address, e.g. pd:BGP/192.0.2.7.
std::string tupProtoDevice(const ctlTuple& t);

// The key function the cache uses.
inline constexpr std::string (*tup2key)(const ctlTuple&) = &tupProtoDevice;

}  // namespace peerway::proxy
