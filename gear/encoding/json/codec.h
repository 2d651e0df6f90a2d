#pragma once

// The JSON codec interface and the process-wide standard codec.
//
// Values are nlohmann::ordered_json: objects keep the order their keys were added in, so a record
// converted with to_json keeps its field order, while objects produced by Unmarshal (and maps
// converted from std::map) come in ascending byte order of their keys. The standard codec writes
// like the most common JSON encoders of the cloud side: "<", ">" and "&" escaped as \u003c, \u003e
// and \u0026 (unless disabled on an Encoder), U+2028/U+2029 escaped, invalid UTF-8 replaced by
// \ufffd, numbers in their shortest round-trip form (2.0 is written 2; plain notation for
// magnitudes in [1e-6, 1e21), exponent form such as 1e+21 and 1e-07 outside), and it decodes every
// JSON number of a generic value into a double. NaN and infinities cannot be written (an error).
// Reading is forgiving about text (invalid UTF-8 and lone surrogate escapes become U+FFFD; of a
// repeated key the last value wins) and strict about syntax: malformed input is an Error, never an
// exception. Values nested deeper than 1000 levels are refused both ways.

#include <nlohmann/json.hpp>

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "gear/errors/errors.h"

namespace gear::encoding::json {

using Value = nlohmann::ordered_json;

// Writes one value per Encode call, each followed by "\n".
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual errors::Error Encode(const Value& v) = 0;
  virtual void SetEscapeHTML(bool on) = 0;
  virtual void SetIndent(std::string_view prefix, std::string_view indent) = 0;
};

// Reads a stream of JSON values, one per Decode call.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Bytes read from the stream but not consumed by Decode yet.
  virtual std::string Buffered() const = 0;
  // kEOF (see gear/errors) at the end of the stream; "unexpected EOF" when it ends inside a value.
  // After a syntax error the stream has lost its framing and every later call returns that error.
  virtual errors::Error Decode(Value* out) = 0;
  // Accepted for interface compatibility: generic values have no unknown fields.
  virtual void DisallowUnknownFields() = 0;
  // True when another value follows before the end of the stream or of the enclosing array.
  virtual bool More() = 0;
  // Numbers are decoded into their exact text form instead of doubles: a string Value holding the
  // number's text (so marshalling it again writes it quoted).
  virtual void UseNumber() = 0;
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual errors::Result<std::string> Marshal(const Value& v) const = 0;
  virtual errors::Result<std::string> MarshalIndent(const Value& v, std::string_view prefix,
                                                    std::string_view indent) const = 0;
  virtual errors::Error Unmarshal(std::string_view data, Value* out) const = 0;
  virtual std::unique_ptr<Encoder> NewEncoder(std::ostream& out) const = 0;
  virtual std::unique_ptr<Decoder> NewDecoder(std::istream& in) const = 0;

  // Convenience for any type with a to_json conversion (structs, maps, vectors).
  template <typename T>
  errors::Result<std::string> MarshalValue(const T& v) const {
    return Marshal(Value(v));
  }
};

// The standard codec (one instance for the process).
const Codec& StdCodec();

// The process-wide codec: the standard codec unless replaced at start-up (before any thread logs).
const Codec& DefaultCodec();
void SetDefaultCodec(const Codec& codec);

}  // namespace gear::encoding::json
