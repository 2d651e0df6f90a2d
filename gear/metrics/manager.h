#pragma once

// The metrics manager: the process's metric registry, two registration views of it, metric
// records registered from their declarations, and the exposition handler.
//
// The service view prefixes every name with the service name ("peerway-agent" gives
// "peerway_agent_") and adds the service labels ("service" and the configured ones); the global
// view adds only "service". A record registered plainly gets one metric per member; records
// registered with labels share one labelled family per member, each instance holding the child
// for its own label values. Names are the prefix, the record type's name without a trailing
// "Metrics" in snake case, "_", and the member's name in snake case.
//
// One manager lives for the life of the process (the agent's), another one in the capability
// server. Every member may be called from any thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gear/errors/errors.h"
#include "gear/http/handler.h"
#include "gear/metrics/collector.h"
#include "gear/metrics/metric.h"
#include "gear/metrics/record.h"

namespace gear::logger {
class Logger;
}

namespace gear::metrics {

struct ManagerOptions;
using Option = std::function<void(ManagerOptions&)>;

Option WithServiceName(std::string name);
Option WithLogger(const logger::Logger& log);
// Replaces the service labels ("service" is always added to them).
Option WithLabels(Labels labels);

// The snake-case form of an identifier: AcceptedConnsTotal → accepted_conns_total,
// HTTPServer → http_server, Rx2Bytes → rx_2_bytes.
std::string ToSnakeCase(std::string_view s);

// Splits a bucket list ("0.5,1,2") into upper bounds; empty text gives no buckets.
errors::Result<std::vector<double>> ParseBuckets(std::string_view text);

// The counter family `desc` registered on `reg` (or the equal one registered there before), as a
// handle with no label fixed.
errors::Result<CounterVec> RegisterCounterVec(Registerer& reg, Desc desc);

// The exposition handler over `g` (see ServeExposition). Registers its error counter
// "promhttp_metric_handler_errors_total" (by cause, both causes at zero) on `errorsView`; when that
// fails the failure is logged and the handler counts nothing.
http::Handler NewExpositionHandler(std::shared_ptr<const Gatherer> g, Registerer& errorsView,
                                   const logger::Logger& log);

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- service view ----
  errors::Error Register(std::shared_ptr<Collector> c);
  void MustRegister(const std::vector<std::shared_ptr<Collector>>& cs);
  bool Unregister(const Collector& c);
  errors::Result<std::shared_ptr<Collector>> RegisterOrGet(std::shared_ptr<Collector> c);

  template <MetricRecord T>
  errors::Error RegisterStruct(T* record, const std::vector<std::string>& label_names = {}) {
    return registerStruct(false, "registerStruct", RecordInfoOf<T>(), record, label_names);
  }
  template <MetricRecord T>
  void MustRegisterStruct(T* record, const std::vector<std::string>& label_names = {}) {
    must(RegisterStruct(record, label_names));
  }
  template <MetricRecord T>
  errors::Error RegisterLabeledStruct(T* record, const Labels& labels) {
    return registerLabeledStruct(false, "registerLabeledStruct", RecordInfoOf<T>(), record,
                                 labels);
  }
  template <MetricRecord T>
  void MustRegisterLabeledStruct(T* record, const Labels& labels) {
    must(RegisterLabeledStruct(record, labels));
  }
  template <MetricRecord T>
  errors::Error UnregisterStruct(T* record) {
    return unregisterStruct(false, RecordInfoOf<T>(), record);
  }
  template <MetricRecord T>
  errors::Error UnregisterLabeledStruct(T* record, const Labels& labels) {
    return unregisterLabeledStruct(false, RecordInfoOf<T>(), record, labels);
  }

  // ---- global view ----
  errors::Error RegisterGlobal(std::shared_ptr<Collector> c);
  void MustRegisterGlobal(const std::vector<std::shared_ptr<Collector>>& cs);
  bool UnregisterGlobal(const Collector& c);
  errors::Result<std::shared_ptr<Collector>> RegisterOrGetGlobal(std::shared_ptr<Collector> c);

  template <MetricRecord T>
  errors::Error RegisterStructGlobal(T* record, const std::vector<std::string>& label_names = {}) {
    return registerStruct(true, "registerStruct", RecordInfoOf<T>(), record, label_names);
  }
  template <MetricRecord T>
  void MustRegisterStructGlobal(T* record, const std::vector<std::string>& label_names = {}) {
    must(RegisterStructGlobal(record, label_names));
  }
  template <MetricRecord T>
  errors::Error RegisterLabeledStructGlobal(T* record, const Labels& labels) {
    return registerLabeledStruct(true, "registerLabeledStruct", RecordInfoOf<T>(), record,
                                 labels);
  }
  template <MetricRecord T>
  void MustRegisterLabeledStructGlobal(T* record, const Labels& labels) {
    must(RegisterLabeledStructGlobal(record, labels));
  }
  template <MetricRecord T>
  errors::Error UnregisterStructGlobal(T* record) {
    return unregisterStruct(true, RecordInfoOf<T>(), record);
  }
  template <MetricRecord T>
  errors::Error UnregisterLabeledStructGlobal(T* record, const Labels& labels) {
    return unregisterLabeledStruct(true, RecordInfoOf<T>(), record, labels);
  }

  // ---- exposition ----
  // The text exposition of everything registered through either view; gzip when the request
  // accepts it; 500 "An error has occurred while serving metrics:..." on a gathering failure.
  // The first call registers promhttp_metric_handler_errors_total on the global view.
  http::Handler Handler();
  // The same as a router handler function.
  http::HandlerFunc HandlerFunc();
  // The registry everything is gathered from.
  std::shared_ptr<Registry> Gatherer() const;

  const std::string& ServiceName() const;

 private:
  friend std::unique_ptr<Manager> NewManager(const std::vector<Option>& opts);
  struct Impl;
  explicit Manager(std::unique_ptr<Impl> impl);

  void must(const errors::Error& err);
  errors::Error registerStruct(bool global, std::string_view op, const RecordInfo& info,
                               void* record, const std::vector<std::string>& label_names);
  errors::Error registerLabeledStruct(bool global, std::string_view op, const RecordInfo& info,
                                      void* record, const Labels& labels);
  errors::Error unregisterStruct(bool global, const RecordInfo& info, void* record);
  errors::Error unregisterLabeledStruct(bool global, const RecordInfo& info, void* record,
                                        const Labels& labels);

  std::unique_ptr<Impl> impl_;
};

// Never fails: an internal failure aborts through CheckNoErr ("Unexpected error: %s").
std::unique_ptr<Manager> NewManager(const std::vector<Option>& opts = {});

}  // namespace gear::metrics
