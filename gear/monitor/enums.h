/*
 * Supplies the shared vocabulary that components are described with and that the health rules and
 * the wire conversion compare against. Comparison is by exact content, so a spelling here is part
 * of the contract with other services, and changing one turns the old text into an unknown one.
 * The aliases are all std::string, so the compiler accepts a text of one vocabulary where another
 * is expected. The constants are constexpr character arrays, which lets the constexpr table in
 * health.cc point at them.
 */
#pragma once

// The text enumerations of the component model. Each is a plain text so that values from other
// services pass through unchanged; the empty text means "unspecified". The constants below are
// the values this library knows; the wire conversion maps each of them to a fixed number.

#include <string>

namespace gear::monitor {

using LifecyclePhase = std::string;
using HealthStatus = std::string;
using LinkType = std::string;
using MetricType = std::string;
using MetricMeasurement = std::string;
using MetricRateUnit = std::string;
using MetricCategory = std::string;
using MetricDurationUnit = std::string;
using MetricEntity = std::string;
using ComponentType = std::string;

// LifecyclePhase
inline constexpr char kLifecycleInitializing[] = "initializing";
// Passes all three implied probes, and is what a group reports while it has no enabled children.
inline constexpr char kLifecycleRunning[] = "running";
// Fails only the implied readiness probe; liveness still passes during shutdown.
inline constexpr char kLifecycleTerminating[] = "terminating";
// Fails implied liveness and readiness but not startup. A group reports it only when its whole
// enabled subtree does.
inline constexpr char kLifecycleTerminated[] = "terminated";

// HealthStatus
inline constexpr char kHealthHealthy[] = "healthy";
// Severity 200 with default score 0.75. Severities and scores come from the table in health.cc; a
// status added here without a row there counts as unknown, with severity 0.
inline constexpr char kHealthWarning[] = "warning";
inline constexpr char kHealthDegraded[] = "degraded";
inline constexpr char kHealthCritical[] = "critical";
// The most severe status. It has to be reported explicitly: even a score of 0 is translated to
// "critical".
inline constexpr char kHealthDown[] = "down";

// LinkType
inline constexpr char kLinkDashboard[] = "dashboard";
// The same text as kEntityLogs, but the number depends on the vocabulary: 2 as a link type, 32 as
// an entity.
inline constexpr char kLinkLogs[] = "logs";
inline constexpr char kLinkTraces[] = "traces";
inline constexpr char kLinkDocumentation[] = "documentation";
inline constexpr char kLinkRunbook[] = "runbook";
inline constexpr char kLinkSourceCode[] = "source_code";
inline constexpr char kLinkTicket[] = "ticket";
inline constexpr char kLinkAlerting[] = "alerting";
inline constexpr char kLinkExternal[] = "external";

// MetricType
inline constexpr char kMetricTypeGauge[] = "gauge";
inline constexpr char kMetricTypeCounter[] = "counter";
// Names the declared type of a metric. Which kind of value a sample carries is decided separately,
// by whether its MetricValue holds a histogram.
inline constexpr char kMetricTypeHistogram[] = "histogram";

// MetricMeasurement
inline constexpr char kMeasurementCount[] = "count";
inline constexpr char kMeasurementDuration[] = "duration";
inline constexpr char kMeasurementSize[] = "size";
inline constexpr char kMeasurementRatio[] = "ratio";

// MetricRateUnit
inline constexpr char kRatePerSecond[] = "per_second";
// Numbered 2, between per_second (1) and per_hour (3).
inline constexpr char kRatePerMinute[] = "per_minute";
inline constexpr char kRatePerHour[] = "per_hour";

// MetricCategory
inline constexpr char kCategoryUtilization[] = "utilization";
inline constexpr char kCategorySaturation[] = "saturation";
// Shares its text with kEntityErrors; here it converts to 3, there to 80.
inline constexpr char kCategoryErrors[] = "errors";
inline constexpr char kCategoryLatency[] = "latency";
inline constexpr char kCategoryTraffic[] = "traffic";
inline constexpr char kCategoryAvailability[] = "availability";

// MetricDurationUnit
inline constexpr char kDurationNanoseconds[] = "nanoseconds";
inline constexpr char kDurationMicroseconds[] = "microseconds";
inline constexpr char kDurationMilliseconds[] = "milliseconds";
// Numbers rise with the length of the unit, from nanoseconds (1) to hours (6), so seconds is 4.
inline constexpr char kDurationSeconds[] = "seconds";
inline constexpr char kDurationMinutes[] = "minutes";
inline constexpr char kDurationHours[] = "hours";

// MetricEntity
inline constexpr char kEntityRequests[] = "requests";
inline constexpr char kEntityQueries[] = "queries";
// Entity numbers have gaps: queries is 2, flows is 10 and reads is 20. The number therefore cannot
// be worked out from the position in this list, and reordering the constants does not change it.
inline constexpr char kEntityFlows[] = "flows";
inline constexpr char kEntityConnections[] = "connections";
inline constexpr char kEntityPackets[] = "packets";
inline constexpr char kEntityBytes[] = "bytes";
inline constexpr char kEntityReads[] = "reads";
inline constexpr char kEntityWrites[] = "writes";
inline constexpr char kEntityTransactions[] = "transactions";
inline constexpr char kEntityRecords[] = "records";
inline constexpr char kEntityMessages[] = "messages";
inline constexpr char kEntityEvents[] = "events";
inline constexpr char kEntityLogs[] = "logs";
inline constexpr char kEntityTasks[] = "tasks";
inline constexpr char kEntityOperations[] = "operations";
inline constexpr char kEntityBatches[] = "batches";
inline constexpr char kEntityItems[] = "items";
inline constexpr char kEntityData[] = "data";
inline constexpr char kEntityBlocks[] = "blocks";
inline constexpr char kEntityReplicas[] = "replicas";
inline constexpr char kEntitySnapshots[] = "snapshots";
inline constexpr char kEntityThreads[] = "threads";
inline constexpr char kEntityProcesses[] = "processes";
// Distinct from "tasks": this one converts to 62, next to threads and processes, and "tasks" to
// 40.
inline constexpr char kEntityRuntimeTasks[] =
    "runtime_tasks";  // tasks of the runtime (our named threads)
inline constexpr char kEntityLocks[] = "locks";
inline constexpr char kEntitySessions[] = "sessions";
inline constexpr char kEntityUsers[] = "users";
inline constexpr char kEntityClients[] = "clients";
inline constexpr char kEntityErrors[] = "errors";
inline constexpr char kEntitySpans[] = "spans";
inline constexpr char kEntityAlerts[] = "alerts";

// ComponentType
inline constexpr char kTypeGeneric[] = "generic";
// The type a group gets unless WithGroupType() replaces it. Group::Pattern() returns the same word
// but does not follow that option.
inline constexpr char kTypeGroup[] = "group";
// Component types are numbered in bands as well: group is 2, backend starts at 100, receiver at
// 200, cache at 300.
inline constexpr char kTypeBackend[] = "backend";
inline constexpr char kTypeFrontend[] = "frontend";
inline constexpr char kTypeCluster[] = "cluster";
inline constexpr char kTypeNode[] = "node";
inline constexpr char kTypeAgent[] = "agent";
inline constexpr char kTypeCapability[] = "capability";
inline constexpr char kTypeReceiver[] = "receiver";
inline constexpr char kTypeFilter[] = "filter";
inline constexpr char kTypeProcessor[] = "processor";
inline constexpr char kTypePoller[] = "poller";
inline constexpr char kTypeScheduler[] = "scheduler";
inline constexpr char kTypeOrchestrator[] = "orchestrator";
inline constexpr char kTypeSender[] = "sender";
inline constexpr char kTypeProxy[] = "proxy";
// Converts to 208, in the band of receiver and worker; the network device is kTypePhysicalRouter,
// 604.
inline constexpr char kTypeRouter[] = "router";
inline constexpr char kTypeWorker[] = "worker";
inline constexpr char kTypeChannel[] = "channel";
inline constexpr char kTypeBuffer[] = "buffer";
inline constexpr char kTypeSink[] = "sink";
inline constexpr char kTypeConnection[] = "connection";
inline constexpr char kTypeReconciler[] = "reconciler";
inline constexpr char kTypeEventLoop[] = "event_loop";
inline constexpr char kTypeConfigManager[] = "config_manager";
inline constexpr char kTypeSupervisor[] = "supervisor";
inline constexpr char kTypeCache[] = "cache";
inline constexpr char kTypeQueue[] = "queue";
inline constexpr char kTypeDatabase[] = "database";
inline constexpr char kTypeObjectStorage[] = "object_storage";
inline constexpr char kTypeTimeseriesDatabase[] = "timeseries_database";
inline constexpr char kTypeKeyValueStore[] = "key_value_store";
inline constexpr char kTypeDocumentDatabase[] = "document_database";
inline constexpr char kTypeSearchIndex[] = "search_index";
inline constexpr char kTypeStream[] = "stream";
inline constexpr char kTypeMemory[] = "memory";
inline constexpr char kTypeDisk[] = "disk";
inline constexpr char kTypeFilesystem[] = "filesystem";
inline constexpr char kTypeNetwork[] = "network";
inline constexpr char kTypeCpu[] = "cpu";
inline constexpr char kTypeGpu[] = "gpu";
inline constexpr char kTypeServer[] = "server";
inline constexpr char kTypeVm[] = "vm";
inline constexpr char kTypeContainer[] = "container";
inline constexpr char kTypePod[] = "pod";
inline constexpr char kTypeNamespace[] = "namespace";
inline constexpr char kTypeJail[] = "jail";
inline constexpr char kTypeLambda[] = "lambda";
// The underscore matters: "load_balancer" converts to 600, while "LoadBalancer" is unknown and
// falls back to 0 with a warning.
inline constexpr char kTypeLoadBalancer[] = "load_balancer";
inline constexpr char kTypeFirewall[] = "firewall";
inline constexpr char kTypeVpn[] = "vpn";
inline constexpr char kTypeSwitch[] = "switch";
inline constexpr char kTypePhysicalRouter[] = "physical_router";
inline constexpr char kTypeDns[] = "dns";
inline constexpr char kTypeCdn[] = "cdn";
inline constexpr char kTypeExternalApi[] = "external_api";
inline constexpr char kTypeCloudService[] = "cloud_service";
inline constexpr char kTypeSaas[] = "saas";
// Converts to 800; kTypeConfigManager is a separate type with number 216.
inline constexpr char kTypeConfig[] = "config";
inline constexpr char kTypeSchema[] = "schema";
inline constexpr char kTypeCertificate[] = "certificate";
inline constexpr char kTypeCredential[] = "credential";

}  // namespace gear::monitor
