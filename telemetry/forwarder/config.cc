/*
 * Turns TOML text into a Config by walking the root's sections and writing values through typed
 * pointers. LoadConfigData picks the section, Fill matches a key to a Setting by name, and
 * SetValue checks the node's type against the pointer before storing. For a plugin section, a
 * factory from Plugins first makes the instance, whose own Settings supply the targets. The first
 * error ends the load, and what was stored before it stays in the Config.
 */
#include "telemetry/forwarder/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include <algorithm>
#include <optional>

#include "gear/duration/duration.h"

namespace telemetry::forwarder {
namespace {

using gear::errors::Error;
using gear::errors::Errorf;

// toml++ records where a parsed node begins, counting lines from 1. A table opened by a header has
// the header's line.
std::string Where(const toml::node& n) { return fmt::format("line {}", n.source().begin.line); }

// The pointer type held by the target decides which TOML type is accepted. Only a duration takes
// two: interval = 5 means 5 seconds, while interval = "5s" goes through ParseDuration.
Error SetValue(std::string_view section, std::string_view key, const toml::node& n,
               const SettingTarget& target) {
  auto wrong = [&](std::string_view want) {
    return Errorf("{}: {}: setting \"{}\" must be {}", section, Where(n), key, want);
  };
  if (auto* b = std::get_if<bool*>(&target)) {
    if (!n.is_boolean()) return wrong("a boolean");
    **b = n.as_boolean()->get();
  } else if (auto* i = std::get_if<std::int64_t*>(&target)) {
    if (!n.is_integer()) return wrong("an integer");
    **i = n.as_integer()->get();
  } else if (auto* s = std::get_if<std::string*>(&target)) {
    if (!n.is_string()) return wrong("a string");
    **s = n.as_string()->get();
  } else if (auto* list = std::get_if<std::vector<std::string>*>(&target)) {
    const toml::array* a = n.as_array();
    if (a == nullptr) return wrong("a list of strings");
    (*list)->clear();
    for (const toml::node& item : *a) {
      if (!item.is_string()) return wrong("a list of strings");
      (*list)->push_back(item.as_string()->get());
    }
  } else if (auto* d = std::get_if<Duration*>(&target)) {
    if (n.is_integer()) {
      **d = std::chrono::seconds(n.as_integer()->get());
    } else if (n.is_string()) {
      auto parsed = ParseDuration(n.as_string()->get());
      if (!parsed.ok())
        return Errorf("{}: {}: setting \"{}\": {}", section, Where(n), key, parsed.err());
      **d = *parsed;
    } else {
      return wrong("a duration");
    }
  } else if (auto* m = std::get_if<StringMap*>(&target)) {
    const toml::table* t = n.as_table();
    if (t == nullptr) return wrong("a table of strings");
    // Entries are added, or replace those with the same key. Unlike the list above, the map is not
    // cleared first, so a second load adds to the tags of the first.
    for (const auto& [k, v] : *t) {
      if (!v.is_string()) return wrong("a table of strings");
      (**m)[std::string(k.str())] = v.as_string()->get();
    }
  }
  return {};
}

// Fills the settings from a table; keys that no setting takes are refused.
Error Fill(std::string_view section, const toml::table& t, const std::vector<Setting>& settings) {
  // Unknown keys are collected so that one error can name them all. A bad value under a known key
  // returns at once, so it is reported in preference to them.
  std::vector<std::string> unused;
  for (const auto& [k, v] : t) {
    auto it = std::find_if(settings.begin(), settings.end(),
                           [&](const Setting& s) { return s.name == k.str(); });
    if (it == settings.end()) {
      unused.push_back(std::string(k.str()));
      continue;
    }
    if (Error e = SetValue(section, k.str(), v, it->target)) return e;
  }
  if (!unused.empty()) {
    return Errorf("{}: {}: configuration specified the fields {}, but they were not used", section,
                  Where(t), unused);
  }
  return {};
}

// The returned pointers lead into a, so the list may be used only while a exists.
std::vector<Setting> AgentSettings(AgentConfig& a) {
  return {{"interval", &a.interval},
          {"round_interval", &a.round_interval},
          {"metric_batch_size", &a.metric_batch_size},
          {"metric_buffer_limit", &a.metric_buffer_limit},
          {"flush_buffer_when_full", &a.flush_buffer_when_full},
          {"collection_jitter", &a.collection_jitter},
          {"flush_interval", &a.flush_interval},
          {"flush_jitter", &a.flush_jitter},
          {"precision", &a.precision},
          {"hostname", &a.hostname},
          {"omit_hostname", &a.omit_hostname}};
}

// Each plugin section is an array of tables ([[inputs.x]]) or one table ([inputs.x]).
template <typename F>
Error ForEachInstance(std::string_view section, const toml::node& n, F&& f) {
  if (const toml::table* t = n.as_table()) return f(*t);
  // f runs once per element, in the order of the text, and the first error skips the remaining
  // ones. An empty array succeeds without a call.
  if (const toml::array* a = n.as_array()) {
    for (const toml::node& item : *a) {
      const toml::table* t = item.as_table();
      if (t == nullptr) return Errorf("{}: {}: expected a table", section, Where(item));
      if (Error e = f(*t)) return e;
    }
    return {};
  }
  return Errorf("{}: {}: expected a table", section, Where(n));
}

}  // namespace

gear::errors::Result<Duration> ParseDuration(std::string_view text) {
  // No sign: a negative interval or jitter means nothing here.
  std::optional<std::chrono::nanoseconds> d;
  // The empty check must come first, because front() on an empty view is undefined. "-1s" and
  // "+1s" never reach the parser, and d stays empty, which gives the error below.
  if (text.empty() || (text.front() != '-' && text.front() != '+')) d = gear::duration::Parse(text);
  if (!d) return Errorf("invalid duration \"{}\"", text);
  return std::chrono::duration_cast<Duration>(*d);
}

Error Config::LoadConfigData(std::string_view text, const Plugins& plugins) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Errorf("error parsing data: line {}: {}", e.source().begin.line, e.description());
  }
  // toml++ tables iterate in key order, so plugins are created by name and not by their place in
  // the text. Instances of one name keep the order of the text.
  for (const auto& [key, node] : root) {
    std::string_view k = key.str();
    const toml::table* t = node.as_table();
    if (t == nullptr) return Errorf("{}: unexpected top-level setting \"{}\"", Where(node), k);
    if (k == "global_tags") {
      if (Error e = SetValue("global_tags", k, node, &Tags)) return e;
    } else if (k == "agent") {
      if (Error e = Fill("agent", *t, AgentSettings(Agent))) return e;
    } else if (k == "inputs") {
      for (const auto& [name, instances] : *t) {
        std::string section = fmt::format("inputs.{}", name.str());
        auto make = plugins.inputs.find(name.str());
        if (make == plugins.inputs.end()) {
          return Errorf("{}: undefined but requested input: {}", Where(instances), name.str());
        }
        Error e = ForEachInstance(section, instances, [&](const toml::table& settings) {
          // The factory is called for each instance, so two [[inputs.x]] sections get their own
          // plugin and settings.
          RunningInput in{std::string(name.str()), make->second()};
          std::vector<Setting> all = in.plugin->Settings();
          // Fill takes the first setting whose name matches, so a plugin's own "interval" would
          // win over this one. The targets added here point into the local in, so Fill must be
          // done before in is moved into Inputs.
          all.push_back({"interval", &in.interval});
          all.push_back({"tagexclude", &in.tagexclude});
          if (Error e = Fill(section, settings, all)) return e;
          Inputs.push_back(std::move(in));
          return Error{};
        });
        if (e) return e;
      }
    } else if (k == "outputs") {
      for (const auto& [name, instances] : *t) {
        std::string section = fmt::format("outputs.{}", name.str());
        auto make = plugins.outputs.find(name.str());
        // This check precedes the filter, so an unknown output name is refused even when the
        // filter would leave it out. The settings of a filtered-out output, however, are not
        // looked at.
        if (make == plugins.outputs.end()) {
          return Errorf("{}: undefined but requested output: {}", Where(instances), name.str());
        }
        if (!OutputFilters.empty() && std::find(OutputFilters.begin(), OutputFilters.end(),
                                                name.str()) == OutputFilters.end()) {
          continue;
        }
        Error e = ForEachInstance(section, instances, [&](const toml::table& settings) {
          RunningOutput out{std::string(name.str()), make->second()};
          if (Error e = Fill(section, settings, out.plugin->Settings())) return e;
          Outputs.push_back(std::move(out));
          return Error{};
        });
        if (e) return e;
      }
    } else {
      return Errorf("{}: unsupported config section \"{}\"", Where(node), k);
    }
  }
  return {};
}

}  // namespace telemetry::forwarder
