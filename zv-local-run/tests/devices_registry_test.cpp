// The device registry against the loopback fake server: the registration body, the stored
// device id per user, the registration lock, forced registration, the switched and revoked
// outcomes with their change notices, and revoking a device.

#include <atomic>

#include "devices/dev_error.h"
#include "devices/machine_key.h"
#include "devices_test_support.h"
#include "log_capture.h"
#include "rt/task_set.h"

namespace {

using namespace devices_test;

// Both helpers block the test thread until the coroutine ends, so the store, the request list and
// the collected changes can be asserted on right after the call.
class Registry : public DevicesFixture {
 protected:
  devices::DevResult<std::string> ensure() { return rt::block_on(devices_->ensure_registered(zv_)); }
  // The true argument forces the request. With an id already stored this still posts, while
  // ensure() answers from the store.
  devices::DevResult<std::string> force() { return rt::block_on(devices_->refresh_registration(zv_, true)); }
  // Matches the exact target, so a DELETE on "/v1/devices/..." is not counted. Each comparison
  // adds 0 or 1 to the sum.
  std::size_t posts() {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == "POST" && r.target == "/v1/devices";
    return n;
  }
};

// The fixed digest pins the input format. A change to the separator, the order or the hex case
// would give every computer a new key.
TEST(MachineKey, IsTheSha256OfUuidColonUser) {
  EXPECT_EQ(hardware::key("U", "u1"), "b300c675bed0349bf70d79383b132a7d05887a098c473dba1329dee6d1f13feb");
  // The user is part of the hash, so two accounts on one computer do not share a key.
  EXPECT_NE(hardware::key("U", "u1"), hardware::key("U", "u2"));
}

TEST_F(Registry, BodyKeyOrderAndOneStoredIdPerUser) {
  // Pushed replies are used in the order they were queued: the first registration gets "d-u1", the
  // second "d-u2".
  server_.push("POST", "/v1/devices", Reply::json(201, device_answer("d-u1")));
  server_.push("POST", "/v1/devices", Reply::json(201, device_answer("d-u2")));

  auto id = ensure();
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "d-u1");
  EXPECT_EQ(stored("sync_device:u1"), "d-u1");
  // A stored id is trusted: no second request.
  EXPECT_EQ(ensure().value(), "d-u1");
  ASSERT_EQ(server_.requests().size(), 1u);

  // The key depends on the machine that runs the test. Where no machine UUID can be read, the
  // expected body simply lacks the field, so the fragment starts empty and brings its own leading
  // comma.
  std::string key;
  if (const auto& uuid = hardware::process_machine_uuid()) key = R"(,"hardware_key":")" + hardware::key(*uuid, "u1") + "\"";
  // Compared as text rather than as parsed JSON, so a change in key order or spacing fails here
  // too.
  EXPECT_EQ(server_.requests()[0].body,
            R"({"client_device_id":"cd-1","name":"Box","platform":"linux","client_version":"1.2.3")" + key + "}");
  EXPECT_EQ(server_.requests()[0].header("Idempotency-Key"), std::nullopt);

  // Another user registers on its own; the first user's record stays for its next sign-in.
  sign_in("u2");
  EXPECT_EQ(ensure().value(), "d-u2");
  EXPECT_EQ(stored("sync_device:u2"), "d-u2");
  EXPECT_EQ(stored("sync_device:u1"), "d-u1");
  sign_in("u1");
  // Signing back in finds the id still stored under u1, which is why the count below stays at two
  // posts for three sign-ins.
  EXPECT_EQ(ensure().value(), "d-u1");
  EXPECT_EQ(posts(), 2u);
  EXPECT_TRUE(changes().empty());  // first registrations are no change
}

// Calls the body builder directly, with no request. A user id of spaces counts as blank just like
// an empty one, and the four other fields remain.
TEST_F(Registry, BlankUserIdSendsNoHardwareKey) {
  for (const char* user : {"", "   "}) {
    json::Value body = devices_->register_body(user);
    EXPECT_EQ(body.find("hardware_key"), nullptr) << '"' << user << '"';
    EXPECT_EQ(body.as_object().size(), 4u);
  }
}

TEST_F(Registry, SignedOutSendsNothing) {
  sign_out();
  // The braces run both calls before the loop body starts, so the request check after the loop
  // covers the stored-id path and the forced path together.
  for (auto r : {ensure(), force()}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "SIGNED_OUT");
    EXPECT_EQ(r.error().message(), "not signed in");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(Registry, ConcurrentCallersShareOneRegistration) {
  testing_support::LogCapture logs("info");
  server_.on("POST", "/v1/devices", Reply::json(201, device_answer("d-1")));
  // The tasks write to these two through raw pointers. They are declared before the task set, so
  // they are destroyed after it.
  std::vector<std::string> ids;
  std::mutex ids_m;
  rt::TaskSet tasks;
  {
    // Hold the registration lock so that every caller finds nothing stored and has to wait.
    auto held = rt::block_on(devices_->lock_registration());
    for (int i = 0; i < 6; ++i) {
      // The lambda captures nothing and takes all it needs as parameters. Parameters are copied
      // into the coroutine frame, while captures would live in a temporary closure that is gone
      // before the task finishes.
      tasks.spawn([](std::shared_ptr<devices::Devices> d, std::shared_ptr<zorvick::Zorvick> zv,
                     std::vector<std::string>* out, std::mutex* m) -> boost::asio::awaitable<void> {
        auto registering = d->ensure_registered(zv);
        auto id = co_await std::move(registering);
        // Taken only after the co_await, so the mutex is never held while the coroutine is
        // suspended.
        std::lock_guard lock(*m);
        out->push_back(id ? *id : id.error().code());
      }(devices_, zv_, &ids, &ids_m));
    }
    // False means that 200 ms passed without a single request. The check has to sit inside this
    // block, because the registration lock is released at its closing brace.
    EXPECT_FALSE(server_.wait_requests(1, std::chrono::milliseconds(200)));  // nobody posts past the lock
  }
  rt::block_on(tasks.wait_idle());
  // A caller that failed would have pushed its error code, so six equal ids also prove that no
  // call failed.
  EXPECT_EQ(ids, std::vector<std::string>(6, "d-1"));
  // All six started with nothing stored. For one post to be enough, each caller that gets the lock
  // later must look at the store again before it sends.
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(logs.count("device registered"), 1u);
}

TEST_F(Registry, ForcedRegistrationSwitchesOrKeepsTheId) {
  // Stored up front to show that a forced call posts even though an id is known.
  put("sync_device:u1", "d-old");
  server_.push("POST", "/v1/devices", Reply::json(200, device_answer("d-old")));
  server_.push("POST", "/v1/devices", Reply::json(200, device_answer("d-new")));

  EXPECT_EQ(force().value(), "d-old");  // same id: posted, but no change
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(force().value(), "d-new");
  EXPECT_EQ(stored("sync_device:u1"), "d-new");
  // The list holds one entry after two forced calls. The change carries both ids, so a listener
  // can move its state from the old to the new one.
  EXPECT_EQ(changes(), std::vector<std::string>{R"({"device_id":"d-new","previous_device_id":"d-old","reason":"switched"})"});
  EXPECT_EQ(posts(), 2u);
}

// Every row fails the forced call. What differs is whether the stored id survives: it is dropped,
// with one change notice, only when the refusal names the reason "device_revoked" and an id was
// stored.
TEST_F(Registry, RefusalsAndWhatTheyDoToTheStoredId) {
  struct Case {
    const char* name;
    bool stored_before;
    Reply reply;
    std::string code;
    // Expects both the removal and the notice. It is false for the row with nothing stored, since
    // there is no previous id to report.
    bool forgotten;
  };
  // The rows also cover two shapes of refusal, a code at the top level and one nested under
  // "error". A 200 answer that does not parse as a full device counts as a failure with code
  // UNKNOWN and leaves the old id in place.
  const Case cases[] = {
      {"revoked", true, Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"device_revoked"}})"), "CONFLICT", true},
      {"revoked, nothing stored", false, Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"device_revoked"}})"),
       "CONFLICT", false},
      {"other reason", true, Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"other"}})"), "CONFLICT", false},
      {"no details", true, Reply::json(409, R"({"code":"CONFLICT"})"), "CONFLICT", false},
      {"malformed answer", true, Reply::json(200, R"({"device_id":"d-x"})"), "UNKNOWN", false},
      {"not a device", true, Reply::json(200, "[]"), "UNKNOWN", false},
      {"server error", true, Reply::json(503, R"({"error":{"code":"BUSY"}})"), "BUSY", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The change hook appends to this list under the same mutex. Clearing it keeps one row's
      // notice from being counted in the next.
      std::lock_guard lock(m_);
      changes_.clear();
    }
    // Each row starts without an id. Removing a key that is not there succeeds as well, as in the
    // first round.
    ASSERT_TRUE(store_->lock()->remove("sync_device:u1"));
    if (c.stored_before) put("sync_device:u1", "d-old");
    server_.push("POST", "/v1/devices", c.reply);
    auto r = force();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    if (c.forgotten) {
      EXPECT_EQ(stored("sync_device:u1"), std::nullopt);
      EXPECT_EQ(changes(), std::vector<std::string>{R"({"device_id":null,"previous_device_id":"d-old","reason":"revoked"})"});
      EXPECT_EQ(json::to_string(*r.error().details()), R"({"reason":"device_revoked"})");
    } else {
      // An ordinary refusal must not cost the computer its identity: "d-old" is still there after
      // a 503 or an unreadable answer.
      EXPECT_EQ(stored("sync_device:u1"), c.stored_before ? std::optional<std::string>("d-old") : std::nullopt);
      EXPECT_TRUE(changes().empty());
    }
  }
  // After a revocation the next caller registers anew.
  put("sync_device:u1", "d-old");
  server_.push("POST", "/v1/devices",
               Reply::json(409, R"({"code":"CONFLICT","details":{"reason":"device_revoked"}})"));
  server_.push("POST", "/v1/devices", Reply::json(200, device_answer("d-fresh")));
  EXPECT_FALSE(force());
  // The revocation removed "d-old", so this call has to post and takes the second queued reply.
  // Had the id been kept, it would have returned "d-old" without a request.
  EXPECT_EQ(ensure().value(), "d-fresh");
}

TEST_F(Registry, RevokingThisComputersDeviceForgetsItsId) {
  put("sync_device:u1", "d-mine");
  server_.on("DELETE", "/v1/devices/d-other", Reply::json(204, ""));
  server_.on("DELETE", "/v1/devices/d-mine", Reply::json(204, ""));
  server_.on("DELETE", "/v1/devices/a%2F..%3Fb", Reply::json(404, R"({"code":"NOT_FOUND"})"));

  // Revoking some other device succeeds on the server but leaves the local record alone, because
  // the id differs from the stored one.
  ASSERT_TRUE(rt::block_on(devices_->revoke(zv_, "d-other")));
  EXPECT_EQ(stored("sync_device:u1"), "d-mine");
  EXPECT_TRUE(changes().empty());

  // An id is one path segment, whatever it holds; a refusal changes nothing.
  auto refused = rt::block_on(devices_->revoke(zv_, "a/..?b"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "NOT_FOUND");
  // The slash becomes %2F and the question mark %3F, while the dots stay. Unescaped, "a/..?b"
  // would change the path and start a query.
  EXPECT_EQ(server_.requests().back().target, "/v1/devices/a%2F..%3Fb");

  ASSERT_TRUE(rt::block_on(devices_->revoke(zv_, "d-mine")));
  EXPECT_EQ(stored("sync_device:u1"), std::nullopt);
  // Revoking the own device gives the same notice as a server that refuses a revoked device, so
  // listeners need only one path for both.
  EXPECT_EQ(changes(), std::vector<std::string>{R"({"device_id":null,"previous_device_id":"d-mine","reason":"revoked"})"});
}

TEST_F(Registry, HookIsOptionalAndMayCallBackIn) {
  testing_support::LogCapture logs("info");
  devices_->set_on_change(nullptr);
  // Reports a change directly, without a registration. With no hook set it must still write its
  // log line.
  devices_->changed({std::string("d2"), std::string("d1"), devices::DeviceChange::Reason::Switched});
  EXPECT_EQ(logs.count("registered device changed"), 1u);
  EXPECT_NE(logs.text().find("reason=switched device_id=d2 previous_device_id=d1"), std::string::npos) << logs.text();

  // The hook runs outside the registry's locks: it may replace itself.
  int calls = 0;
  devices_->set_on_change([&](devices::DeviceChange) {
    ++calls;
    devices_->set_on_change([&](devices::DeviceChange) { calls += 10; });
  });
  devices_->changed({std::nullopt, std::string("d1"), devices::DeviceChange::Reason::Revoked});
  devices_->changed({std::nullopt, std::string("d1"), devices::DeviceChange::Reason::Revoked});
  // The first change adds 1 and swaps the hook, the second runs the new hook and adds 10. A swap
  // that did not take effect would give 2.
  EXPECT_EQ(calls, 11);
}

TEST(DevError, CodesTextsAndDetails) {
  using zorvick::ZvError;
  struct Case {
    devices::DevError e;
    std::string code, message;
    std::optional<std::string> details;
  };
  // The ZvError values convert to DevError as the rows are built, so the table checks that
  // conversion along with the codes and texts.
  const Case cases[] = {
      {devices::DevError::folder("not found"), "FOLDER_UNREADABLE", "folder: not found", std::nullopt},
      {ZvError::not_configured(), "NOT_CONFIGURED", "zorvick not configured", std::nullopt},
      {ZvError::dev_identity_off(), "DEV_IDENTITY_OFF", "development identity is only available in debug builds",
       std::nullopt},
      {ZvError::not_signed_in(), "SIGNED_OUT", "not signed in", std::nullopt},
      {ZvError::network("dns"), "NETWORK", "network: dns", std::nullopt},
      {ZvError::refused(409, "CONFLICT", json_of(R"({"reason":"x"})")), "CONFLICT", "zorvick refused (409): CONFLICT",
       R"({"reason":"x"})"},
      {ZvError::unexpected_response(), "UNKNOWN", "unexpected response", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.code(), c.code);
    EXPECT_EQ(c.e.message(), c.message);
    auto d = c.e.details();
    // Details are turned into text only when present, which keeps "no details" distinct from an
    // empty object. Of these rows only the refusal carries any.
    EXPECT_EQ(d ? std::optional<std::string>(json::to_string(*d)) : std::nullopt, c.details) << c.code;
  }
}

}  // namespace
