// Device and sync-folder rows, this computer's device, device changes and path labels.

#include <gtest/gtest.h>

#include "devices/device_change.h"
#include "devices/device_rows.h"
#include "devices/path_label.h"
#include "json/write.h"

namespace {

using devices::DeviceChange;
using devices::DeviceRow;
using devices::SyncFolderRow;
using json::to_string;

// Checks the exact JSON text of device rows, sync-folder rows, the local device and device
// changes, and the labels cut from folder paths. Each test builds its values in memory and
// compares the whole output, so key order and explicit nulls are part of what is checked. device()
// derives the name from the id and fixes the remaining fields, leaving a test to vary the id, the
// client id and the last-seen time.
devices::Device device(std::string id, std::string client_id,
                       std::optional<std::string> last_seen) {
  return devices::Device{id, client_id, "Mac " + id, "macos", "1.0", "active", last_seen,
                         "2026-01-01T00:00:00Z"};
}

TEST(DeviceRows, CurrentMatchesTheClientIdExactly) {
  // The second client id differs from "abc" in case alone, so its row must not be current. Its
  // missing last-seen time has to appear as null, not as an absent key.
  const std::vector<DeviceRow> rows = {
      DeviceRow::from_device(device("d1", "abc", "2026-01-02T00:00:00Z"), "abc"),
      DeviceRow::from_device(device("d2", "ABC", std::nullopt), "abc"),
  };
  EXPECT_EQ(to_string(DeviceRow::list_to_value(rows)),
            R"([{"deviceId":"d1","name":"Mac d1","platform":"macos","status":"active",)"
            R"("lastSeenAt":"2026-01-02T00:00:00Z","current":true},)"
            R"({"deviceId":"d2","name":"Mac d2","platform":"macos","status":"active",)"
            R"("lastSeenAt":null,"current":false}])");
  EXPECT_EQ(to_string(DeviceRow::list_to_value({})), "[]");
}

TEST(DeviceRows, LocalDevice) {
  EXPECT_EQ(to_string(devices::LocalDevice{"My Mac", "macos", std::nullopt}.serialize()),
            R"({"name":"My Mac","platform":"macos","deviceId":null})");
  EXPECT_EQ(to_string(devices::LocalDevice{"My Mac", "macos", "d1"}.serialize()),
            R"({"name":"My Mac","platform":"macos","deviceId":"d1"})");
}

TEST(DeviceRows, FolderRowFromServerRecord) {
  // The six empty initializers leave everything after the status unset. The row still writes all
  // its keys: the conflict count becomes 0, the excludes an empty array, and the others null.
  devices::SyncFolderWire bare{"f1", "d1", "p1", "active", {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(to_string(SyncFolderRow::from_wire(bare, std::nullopt).serialize()),
            R"({"syncFolderId":"f1","deviceId":"d1","projectId":"p1","status":"active",)"
            R"("error":null,"openConflicts":0,"lastSyncedAt":null,"localLabel":null,)"
            R"("pauseReason":null,"displayName":null,"userExcludes":[]})");

  // The local path is not part of the server record; it is passed beside it and reaches the row
  // only as its short label.
  devices::SyncFolderWire full{"f2",     "d1",         "p2",          "paused",
                               "boom",   3u,           "2026-01-03T00:00:00Z", "user",
                               "My app", {"node_modules", "*.log"}};
  EXPECT_EQ(to_string(SyncFolderRow::list_to_value(
                {SyncFolderRow::from_wire(full, std::string("/home/work/code/app"))})),
            R"([{"syncFolderId":"f2","deviceId":"d1","projectId":"p2","status":"paused",)"
            R"("error":"boom","openConflicts":3,"lastSyncedAt":"2026-01-03T00:00:00Z",)"
            R"("localLabel":"code/app","pauseReason":"user","displayName":"My app",)"
            R"("userExcludes":["node_modules","*.log"]}])");
}

TEST(DeviceRows, PathLabel) {
  struct Case {
    const char* path;
    const char* label;
  };
  // A label is the last two non-empty parts joined by "/". Both slash kinds separate parts, and
  // repeated or trailing ones add none: "/home/work\\code//app" splits into home, work, code, app
  // and gives "code/app". With one part the label is that part, and with none it is empty.
  const Case cases[] = {
      {"/home/work/code/app", "code/app"}, {"/home/work/code/app/", "code/app"},
      {"C:\\Users\\me\\code\\app", "code/app"}, {"/home/work\\code//app", "code/app"},
      {"app", "app"},   {"/app/", "app"}, {"", ""}, {"///", ""}, {"a/b", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(devices::path_label(c.path), c.label) << c.path;
}

TEST(DeviceRows, DeviceChange) {
  EXPECT_EQ(to_string(DeviceChange{std::nullopt, "old", DeviceChange::Reason::Revoked}.serialize()),
            R"({"device_id":null,"previous_device_id":"old","reason":"revoked"})");
  const DeviceChange nothing_stored{std::nullopt, std::nullopt, DeviceChange::Reason::Revoked};
  EXPECT_EQ(to_string(nothing_stored.serialize()),
            R"({"device_id":null,"previous_device_id":null,"reason":"revoked"})");
  EXPECT_EQ(to_string(DeviceChange{"new", "old", DeviceChange::Reason::Switched}.serialize()),
            R"({"device_id":"new","previous_device_id":"old","reason":"switched"})");
}

}  // namespace
