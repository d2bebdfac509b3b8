// Starting and stopping session-change discovery on the local exec service: one task at a time,
// a new one after a stop, and a stop that empties the listed roles even without a task.

#include <gtest/gtest.h>

#include "device_mux/notify_source.h"
#include "devices/devices.h"
#include "exec_channel_support.h"
#include "local_exec/local_exec.h"

namespace exec_channel_test {
namespace {

class DiscoveryControl : public ChannelFixture {
 protected:
  DiscoveryControl() {
    local_exec::LocalExecOptions o;
    o.home = dir_.path();
    o.shell = "/bin/sh";
    o.channel = opt_;
    o.preview_restart = dir_.path() / "previews";
    service_ = local_exec::LocalExec::create(zorvick_, devices::Devices::create(store_, "cd-1", "Box", "linux", "1.2.3"),
                                             store_, dir_.path() / "chats", o, false);
  }
  ~DiscoveryControl() override { service_->stop_discovery(); }
  std::shared_ptr<discovery::Discovery> start() {
    return service_->start_discovery_with(std::make_shared<device_mux::CurrentDeviceMux>(clock_), {});
  }
  void list_roles() {
    std::lock_guard lock(service_->listed_roles()->m);
    service_->listed_roles()->roles = {{"x", {"dispatch"}}};
  }
  bool roles_empty() {
    std::lock_guard lock(service_->listed_roles()->m);
    return service_->listed_roles()->roles.empty();
  }

  std::shared_ptr<local_exec::LocalExec> service_;
};

TEST_F(DiscoveryControl, OneTaskAtATimeAndANewOneAfterAStop) {
  list_roles();
  service_->stop_discovery();  // nothing running: the listed roles go all the same
  EXPECT_TRUE(roles_empty());

  auto first = start();
  ASSERT_TRUE(first);
  EXPECT_FALSE(start()) << "a second start while one runs changes nothing";
  EXPECT_EQ(first->config.wait_seconds, 25);
  EXPECT_EQ(first->config.fallback_interval, std::chrono::seconds(60));

  list_roles();
  service_->stop_discovery();
  EXPECT_TRUE(roles_empty());
  EXPECT_TRUE(start()) << "after a stop a new task runs";
}

}  // namespace
}  // namespace exec_channel_test
