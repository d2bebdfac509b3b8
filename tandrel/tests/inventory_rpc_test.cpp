// Server failures as the inventory's method errors, and the readings of server answers that
// every inventory operation shares.

#include <gtest/gtest.h>

#include "inventory/rpc.h"
#include "json/parse.h"
#include "json/write.h"
#include "zorvick/errors.h"

namespace {

using zorvick::ZvError;

// Each kind of error becomes a method error with a fixed code, and rpc() must keep the message
// too. The errors in this table carry no details, so none may appear.
TEST(InventoryRpc, CodesByKind) {
  struct Case {
    ZvError error;
    const char* code;
  };
  // dev_identity_off and unexpected_response both come out as INTERNAL, while a refusal keeps the
  // code the server gave.
  const std::vector<Case> cases{
      {ZvError::not_configured(), "NOT_CONFIGURED"},
      {ZvError::dev_identity_off(), "INTERNAL"},
      {ZvError::not_signed_in(), "UNAUTHENTICATED"},
      {ZvError::network("reset"), "NETWORK"},
      {ZvError::refused(409, "CONFLICT", std::nullopt), "CONFLICT"},
      {ZvError::unexpected_response(), "INTERNAL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inventory::code(c.error), c.code);
    auto e = inventory::rpc(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.error.message());
    EXPECT_FALSE(e.details);
  }
  auto details = *json::parse(R"({"reason":"inventory_sync_disabled","n":1})");
  auto refused = ZvError::refused(403, "FORBIDDEN", details);
  EXPECT_EQ(json::to_string(*inventory::rpc(refused).details), json::to_string(details));
  EXPECT_EQ(inventory::reason(refused), "inventory_sync_disabled");
  // A reason counts only as a string: the number 1 gives none, and neither does an error without
  // details.
  EXPECT_FALSE(inventory::reason(ZvError::refused(403, "F", *json::parse(R"({"reason":1})"))));
  EXPECT_FALSE(inventory::reason(ZvError::network("x")));
}

TEST(InventoryRpc, SyncSwitchOfTheFirstEntryOfThisMachine) {
  struct Case {
    const char* answer;
    bool on;
  };
  // The first entry for m1 decides. In the first answer its "yes" is not a boolean, so the switch
  // is off although the next m1 entry says true. A missing list, or an object in its place, is off
  // too.
  const std::vector<Case> cases{
      {R"({"machines":[{"machine_id":"m1","sync_enabled":"yes"},{"machine_id":"m1","sync_enabled":true}]})", false},
      {R"({"machines":[{"machine_id":"m2","sync_enabled":true},{"machine_id":"m1","sync_enabled":true}]})", true},
      {R"({"machines":[]})", false},
      {R"({"machines":{}})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(inventory::sync_enabled_of(*json::parse(c.answer), "m1"), c.on) << c.answer;
}

}  // namespace
