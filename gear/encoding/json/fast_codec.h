#pragma once

// The fast codec: the same reading and writing rules as the standard codec (generic objects with
// their keys in ascending byte order, a repeated key keeping its last value, numbers as doubles,
// "<", ">" and "&" escaped on output), with documents read by simdjson. Inputs whose reading
// could differ in any detail (invalid UTF-8, lone surrogate escapes, "-0", numbers beyond the
// 64-bit range) are handed to the standard codec, so both codecs always agree.
//
// Its two settings are fixed on: a value's own encoding is taken as compact as it stands, and
// decoded strings are copied out of the input (values never share the input's memory).

#include "gear/encoding/json/codec.h"

namespace gear::encoding::json {

// The fast codec (one instance for the process).
const Codec& FastCodec();

}  // namespace gear::encoding::json
