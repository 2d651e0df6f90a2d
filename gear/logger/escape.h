#pragma once

// The logger's own JSON text encoder: strings escaped the same way everywhere a record is built
// (keys, values, messages, flattened objects and the kvs summary), and numbers in the shortest
// form that reads back to the same double.

#include <cstdint>
#include <string>
#include <string_view>

namespace gear::logger {

// Appends s as a JSON string: quoted; '"' and '\' escaped; \b \t \n \f \r; other bytes below
// 0x20 and 0x7F as \u00xx (lowercase hex); valid UTF-8 copied; each byte of 0x80 or above that
// does not begin a valid sequence becomes \ufffd; every other byte is copied.
void AppendJSONString(std::string& out, std::string_view s);

void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// Shortest round-trip text; exponent form below 1e-6 and from 1e21 on ("1e-7", "1e+21"). NaN
// and infinities, which JSON cannot hold, become the strings "NaN", "+Inf" and "-Inf".
void AppendFloat(std::string& out, double v);

}  // namespace gear::logger
