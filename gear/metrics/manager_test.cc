#include "gear/metrics/manager.h"

#include <gtest/gtest.h>

namespace gear::metrics {
namespace {

struct AgentMetrics {
  Gauge Active;
  Counter SessionsTotal;
};
GEAR_METRIC_RECORD(AgentMetrics, (Active, help("Agent is running")),
                   (SessionsTotal, help("Sessions started")));

TEST(ManagerTest, Compiles) {
  auto m = NewManager({WithServiceName("peerway-agent")});
  AgentMetrics a;
  m->MustRegisterStruct(&a);
  a.Active.Set(1);
  EXPECT_EQ(a.Active.Value(), 1);
}

}  // namespace
}  // namespace gear::metrics
