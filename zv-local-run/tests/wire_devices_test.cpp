// Reading of the server's device, sync-folder, device-channel and listing records.

#include <gtest/gtest.h>

#include "devices/device_wire.h"
#include "wire_cases.h"

namespace {

using namespace devices;
using wire_test::Case;
using testing_support::json_of;

// Callers name only the record type, as in check_cases<Device>; T cannot be deduced from the case
// list, so it has to be spelled out. The call inside is qualified because this wrapper has the
// same name as the shared one. A table run this way compares only "ok" or the refusal text, so
// what a read puts in the fields needs checks of its own.
template <class T>
void check_cases(std::initializer_list<Case> cases) {
  wire_test::check_cases([](const json::Value& v) { return T::from_value(v); }, cases);
}

// Holds every required key and one unknown key with a nested value, so a successful read also
// shows that unknown keys are skipped. The listing test reuses it as its good first element.
constexpr const char* kDevice =
    R"({"device_id":"d1","client_device_id":"c1","name":"Mac","platform":"macos",)"
    R"("status":"active","created_at":"2026-01-01T00:00:00Z","unknown":{"x":[1]}})";

TEST(WireDevices, DeviceOptionalsAndRequired) {
  auto d = Device::from_value(json_of(kDevice));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "Mac");
  EXPECT_FALSE(d->client_version);
  EXPECT_FALSE(d->last_seen_at);

  // A null last_seen_at counts as absent, while created_at has no default. The array form goes by
  // position, with null in the places of the two optional fields; seven elements are refused by
  // length, where the object form names the missing field.
  check_cases<Device>({
      {R"({"device_id":"d1","client_device_id":"c1","name":"Mac","platform":"macos",)"
       R"("status":"active","last_seen_at":null,"created_at":"t"})",
       "ok"},
      {R"({"device_id":"d1","client_device_id":"c1","name":"Mac","platform":"macos",)"
       R"("status":"active"})",
       "missing field `created_at`"},
      {R"({"device_id":"d1","client_device_id":"c1","name":7,"platform":"macos",)"
       R"("status":"active","created_at":"t"})",
       "invalid type: integer `7`, expected a string"},
      {R"(["d1","c1","Mac","macos",null,"active",null,"t"])", "ok"},
      {R"(["d1","c1","Mac","macos",null,"active",null])",
       "invalid length 7, expected struct Device with 8 elements"},
  });
}

TEST(WireDevices, SyncFolderDefaultsAndKinds) {
  // Four of the ten positions are enough; the rest take their defaults.
  auto f = SyncFolderWire::from_value(json_of(R"(["f","d","p","active"])"));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->open_conflicts);
  EXPECT_FALSE(f->error);
  EXPECT_TRUE(f->user_excludes.empty());

  // The text has no closing brace on purpose: each tail adds its own keys and then closes the
  // object, so with("}") is the smallest valid record.
  const char* head = R"({"sync_folder_id":"f","device_id":"d","project_id":"p","status":"s")";
  auto with = [&](const char* tail) { return std::string(head) + tail; };
  const std::string inputs[] = {
      with("}"),
      with(R"(,"open_conflicts":null})"),
      with(R"(,"open_conflicts":4294967295,"user_excludes":["a","b"]})"),
      with(R"(,"open_conflicts":4294967296})"),
      with(R"(,"open_conflicts":3.0})"),
      with(R"(,"open_conflicts":-1})"),
      with(R"(,"user_excludes":null})"),
      with(R"(,"user_excludes":["a",1]})"),
  };
  // Answers pair with inputs by index and the loop takes its bound from inputs alone, so a new
  // case goes into both arrays at the same place. 4294967295 is the largest u32 and reads; one
  // more is refused, as are 3.0, though whole, and -1. A null open_conflicts is accepted, but
  // user_excludes falls back to empty only when its key is absent.
  const char* expected[] = {
      "ok",
      "ok",
      "ok",
      "invalid value: integer `4294967296`, expected u32",
      "invalid type: floating point `3.0`, expected u32",
      "invalid value: integer `-1`, expected u32",
      "invalid type: null, expected a sequence",
      "invalid type: integer `1`, expected a string",
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    auto r = SyncFolderWire::from_value(json_of(inputs[i]));
    EXPECT_EQ(r ? "ok" : r.error().to_string(), expected[i]) << inputs[i];
  }

  // Three elements leave out a required one and the message gives the full size, 10; eleven are
  // one too many and the message gives the length found.
  check_cases<SyncFolderWire>({
      {R"(["f","d","p"])", "invalid length 3, expected struct SyncFolderWire with 10 elements"},
      {R"(["f","d","p","s",null,null,null,null,null,[],1])",
       "invalid length 11, expected fewer elements in array"},
  });
}

TEST(WireDevices, DeviceChannels) {
  // No field is required, so both the empty object and the empty array read. Four positions exist,
  // and the fifth element of the last case is refused.
  check_cases<DeviceChannels>({
      {R"({})", "ok"},
      {R"([])", "ok"},
      {R"({"recheck_ms":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"session_changes":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"(["i","b",60000,true,1])", "invalid length 5, expected fewer elements in array"},
  });
  auto c = DeviceChannels::from_value(json_of(R"({"interactive_url":"wss://i","recheck_ms":5})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->interactive_url, "wss://i");
  EXPECT_FALSE(c->bulk_url);
  EXPECT_EQ(c->recheck_ms, 5u);
  EXPECT_FALSE(c->session_changes);
}

TEST(WireDevices, ListingAnswers) {
  // In the array form the outer brackets are the record and the inner ones its single field: [[]]
  // is an empty listing, while [] lacks the field. The refusal says "struct Resp", not the C++
  // type name, and the comparison is exact.
  check_cases<FolderListResp>({
      {R"({"folders":[]})", "ok"},
      {R"([[]])", "ok"},
      {R"({})", "missing field `folders`"},
      {R"({"folders":null})", "invalid type: null, expected a sequence"},
      {R"([[],[]])", "invalid length 2, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected struct Resp with 1 element"},
  });
  // Here folders is an unknown key, so its value 7 is not checked.
  check_cases<DeviceListResp>({
      {R"({"devices":[],"folders":7})", "ok"},
      {R"({"folders":[]})", "missing field `devices`"},
  });
}

// One bad element refuses the whole listing; the key path names the element for the log.
TEST(WireDevices, ListingRefusalNamesTheElement) {
  // The good element is in array form and the bad one in object form; one list may mix them.
  // Indexes count from zero, and the path is kept apart from the message.
  auto r = FolderListResp::from_value(json_of(
      R"({"folders":[["f","d","p","s"],{"device_id":"d","project_id":"p","status":"s"}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `sync_folder_id`");
  EXPECT_EQ(r.error().where, "folders[1]");

  std::string listing = R"({"devices":[)";
  // A missing key leaves the path at the element, as above; a value of the wrong type takes it on
  // to the field, here devices[1].device_id.
  listing.append(kDevice).append(R"(,{"device_id":1}]})");
  auto d = DeviceListResp::from_value(json_of(listing));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().where, "devices[1].device_id");
}

}  // namespace
