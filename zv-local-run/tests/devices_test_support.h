// A device registry wired to a loopback fake server and an in-memory store, signed in as "u1",
// with every change it reports collected.
#pragma once

#include <gtest/gtest.h>

#include "eventually.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/devices.h"
#include "fake_server.h"
#include "json/parse.h"
#include "json/write.h"
#include "json_literal.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "store/store.h"
#include "zorvick/client.h"

namespace devices_test {

using testing_support::FakeServer;
using testing_support::json_of;
using testing_support::Reply;

// Polls a condition that another thread makes true, up to a bound.
using testing_support::eventually;

// The %s is a plain marker for device_answer(), not a format string for printf.
inline const char* kDeviceJson =
    R"({"device_id":"%s","client_device_id":"cd-1","name":"Box","platform":"linux","status":"active","created_at":"t"})";

// Replaces the marker with the id as it stands, without JSON escaping, so pass ids that need none.
inline std::string device_answer(const std::string& id) {
  std::string s = kDeviceJson;
  s.replace(s.find("%s"), 2, id);
  return s;
}

// The server is declared first because the constructor needs its base URL. The change hook may run
// on a runtime thread, so changes_ is touched only under m_.
class DevicesFixture : public ::testing::Test {
 protected:
  DevicesFixture() : rt_(2, 1) {
    rt_.start();
    store_ = std::make_shared<store::SharedStore>(std::move(*store::Store::memory()));
    zv_ = std::make_shared<zorvick::Zorvick>(zorvick::Config::create(server_.base_url(), std::nullopt), store_);
    sign_in("u1");
    devices_ = devices::Devices::create(store_, "cd-1", "Box", "linux", "1.2.3");
    devices_->set_on_change([this](devices::DeviceChange c) {
      std::lock_guard lock(m_);
      changes_.push_back(json::to_string(c.serialize()));
    });
  }

  void sign_in(const std::string& user) {
    // One hour ahead in milliseconds, so the credentials do not expire during a test.
    auto far = zorvick::now_ms() + 3'600'000;
    // A failed assertion returns from this helper only; the calling test goes on.
    ASSERT_TRUE(rt::block_on(zv_->set_credentials("tok-" + user, far, user)));
  }
  void sign_out() { rt::block_on(zv_->sign_out()); }

  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(store_->lock()->put(key, value));
  }
  // A failed read and a missing key both come back as nullopt.
  std::optional<std::string> stored(const std::string& key) {
    auto got = store_->lock()->get<std::string>(key);
    return got ? *got : std::nullopt;
  }
  // Returns a copy made under the lock, so a test can compare it while the hook may still add
  // entries.
  std::vector<std::string> changes() {
    std::lock_guard lock(m_);
    return changes_;
  }

  FakeServer server_;
  rt::Runtime rt_;
  std::shared_ptr<store::SharedStore> store_;
  std::shared_ptr<zorvick::Zorvick> zv_;
  std::shared_ptr<devices::Devices> devices_;
  std::mutex m_;
  std::vector<std::string> changes_;
};

}  // namespace devices_test
