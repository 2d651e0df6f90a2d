/*
 * Writes a knock as a JSON object; one template serves both the ordered and the plain JSON type,
 * and addresses and family are written as text, ports as numbers.
 */
#include "pkg/terminator/door_knock.h"

namespace peerway::terminator {

namespace {
template <typename J>
void knockToJSON(J& j, const DoorKnock& k) {
  j = J::object();
  j["AFI"] = k.AFI.String();
  j["SrcIP"] = k.SrcIP.String();
  j["SrcPort"] = k.SrcPort;
  j["DstIP"] = k.DstIP.String();
  j["DstPort"] = k.DstPort;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const DoorKnock& k) { knockToJSON(j, k); }
void to_json(nlohmann::json& j, const DoorKnock& k) { knockToJSON(j, k); }

}  // namespace peerway::terminator
