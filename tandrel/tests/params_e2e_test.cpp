// Params refusals reach the desktop as "INVALID_ARGUMENT" with the reader's text, for the
// early methods before initialisation and for every family after it.

#include <gtest/gtest.h>

#include "helper_process.h"
#include "temp_dir.h"

namespace {

using testing_support::HelperProcess;

// Drives the built binary over its line protocol and compares whole reply lines, so the error
// envelope is pinned along with the text. A case holds a method, raw JSON params and the expected
// message, and one helper process answers a whole table in turn. The first test sends no
// "helper.init"; the second sends it and reads its reply before the table starts.
struct Case {
  const char* method;
  const char* params;
  const char* message;
};

// Sends one request and reads one line per case, so a reply left unread earlier would shift the
// comparisons after it. Params go in as raw JSON and the message goes unescaped into the expected
// line.
void expect_refusals(HelperProcess& h, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    h.send_line(std::string(R"({"id":1,"method":")") + c.method + R"(","params":)" + c.params + "}");
    EXPECT_EQ(h.read_line(), std::string(R"({"id":1,"error":{"code":"INVALID_ARGUMENT","message":")") + c.message + "\"}}")
        << c.method << " " << c.params;
  }
}

TEST(ParamsE2E, EarlyMethodsReadTheirParamsBeforeInitialisation) {
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  // The value 80.0 is refused for a u64 although it is whole: the form of the number decides.
  expect_refusals(h, {
                         {"upload.scan", "{}", "missing field `path`"},
                         {"upload.scan", "null", "invalid type: null, expected struct P"},
                         {"sync.prescan", R"({"path":"/x","max_files":80.0})", "invalid type: floating point `80.0`, expected u64"},
                         {"session_import.list", R"({"source":5})", "invalid type: integer `5`, expected a string"},
                         {"session_import.pack", "[]", "invalid length 0, expected struct P with 2 elements"},
                     });
}

TEST(ParamsE2E, EveryFamilyReadsItsParamsAfterInitialisation) {
  // Declared before the helper, so it is destroyed after it and the data directory outlives the
  // process object.
  testing_support::TempDir tmp;
  HelperProcess h({TANDREL_BINARY, {}, {"TANDREL_LOG"}});
  h.send_line(R"({"id":0,"method":"helper.init","params":{"data_dir":")" + (tmp / "d").string() +
              R"(","client_device_id":"d","device_name":"n","client_version":"1","legacy_data_dirs":[]}})");
  // Takes the init reply off the stream; otherwise it would be compared with the first refusal
  // below.
  ASSERT_TRUE(h.read_line().has_value());
  // Some cases have the right types and are refused for their values, such as the empty
  // "sync_folder_id" and the direction "up". The repeated "session_id" is refused for 2, its later
  // value.
  expect_refusals(h, {
                         {"harness.models", "{}", "missing field `kind`"},
                         {"local_run.stop", R"({"session_id":1})", "invalid type: integer `1`, expected a string"},
                         {"handoff.export", R"(["s"])", "invalid length 1, expected struct P with 2 elements"},
                         {"sync.now", R"({"sync_folder_id":""})", "sync_folder_id is required"},
                         {"sync.retry", R"({"sync_folder_id":"f","direction":"up"})", "direction must be push or pull"},
                         {"sync.pause", "null", "invalid type: null, expected struct P"},
                         {"local_exec.start", R"({"session_id":"s","x":1,"session_id":2})",
                          "invalid type: integer `2`, expected a string"},
                         {"inventory.sync_selected", "{}", "at least one of add and remove is required"},
                     });
  h.send_line(R"({"id":2,"method":"sync.nope"})");
  EXPECT_EQ(h.read_line(), R"({"id":2,"error":{"code":"METHOD_NOT_FOUND","message":"unknown method sync.nope"}})");
  // A bare family prefix is an unknown method too, and is echoed whole.
  h.send_line(R"({"id":3,"method":"inventory."})");
  EXPECT_EQ(h.read_line(), R"({"id":3,"error":{"code":"METHOD_NOT_FOUND","message":"unknown method inventory."}})");
}

}  // namespace
