#pragma once

// Shared between the logger's sources: the immutable state behind a Logger value and the
// process-wide object-field settings.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gear/logger/logger.h"

namespace gear::logger::detail {

struct LoggerState {
  WriterPtr w;
  std::string context;  // fixed fields, encoded as `"k":v,"k2":v2` (no braces)
  std::vector<HookPtr> hooks;
  SamplerPtr sampler;
  // The fixed fields one by one (key, encoded `"k":v`), in the order of `context`: a child's
  // field replaces the parent's of the same key in place.
  std::vector<std::pair<std::string, std::string>> fields;
};

// How object fields are written; replaced as a whole by NewLogger with Globals on.
struct ObjectSettings {
  bool flattened = false;
  int flattened_max_len = -1;
  bool indent = false;
  const encoding::json::Codec* codec = nullptr;  // none: the process-wide codec
};

std::shared_ptr<const ObjectSettings> LoadObjectSettings();
void StoreObjectSettings(std::shared_ptr<const ObjectSettings> s);
void StoreGlobal(Logger log);
// The caller hook writes base names (true) or full paths.
void SetCallerBaseName(bool on);

}  // namespace gear::logger::detail
