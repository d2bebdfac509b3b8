// The server's file requests through the real binary: sign-in starts the poller, a request is
// answered from the project's stored working folder, and one for an unknown project is answered
// "no_local_folder".

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "desktop_client.h"
#include "eventually.h"
#include "fake_server.h"
#include "json/parse.h"
#include "store/store.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Desktop;
using testing_support::eventually;
using testing_support::FakeServer;
using testing_support::Reply;
using testing_support::TempDir;

TEST(FileRequestsE2e, SignInStartsThePollerAndAnswersArePosted) {
  TempDir tmp;
  FakeServer server;
  std::filesystem::create_directories(tmp / "data");
  std::filesystem::create_directories(tmp / "home");
  std::filesystem::create_directories(tmp / "proj" / "docs");
  std::ofstream(tmp / "proj" / "a.txt") << "hi";
  {
    auto store = store::Store::open(tmp / "data" / "helper.sqlite3");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put("sync_device:u1", std::string("dev-1")));
    ASSERT_TRUE(store->put("local_exec.workdir.P1", (tmp / "proj").string()));
  }
  server.push("POST", "/machine/v1/file-requests",
              Reply::json(200, R"({"requests":[{"request_id":"r1","op":"list","project_id":"P1"},)"
                               R"({"request_id":"r2","op":"read","project_id":"P2","path":"a.txt"}]})"));
  server.on("POST", "/machine/v1/file-requests", Reply::never());
  server.on("POST", "/machine/v1/file-results", Reply::json(200, "{}"));

  Desktop d(std::map<std::string, std::string>{{"HOME", (tmp / "home").string()}});
  d.init(tmp / "data", server.base_url());
  d.sign_in("tok", "u1");

  auto results = [&] {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path() == "/machine/v1/file-results") out.push_back(r.body);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(eventually([&] { return results().size() == 2; }, 15s));
  auto r = results();
  const std::string listing = std::regex_replace(r[0], std::regex(R"("mtime":"[^"]+")"), R"("mtime":"T")");
  EXPECT_EQ(listing, R"({"request_id":"r1","ok":true,"list":{"path":"","entries":[)"
                     R"({"name":"docs","path":"docs","type":"dir","mtime":"T"},)"
                     R"({"name":"a.txt","path":"a.txt","type":"file","size":2,"mtime":"T"}]}})");
  EXPECT_EQ(r[1], R"({"request_id":"r2","ok":false,"error_code":"no_local_folder"})");
  for (const auto& q : server.requests()) {
    if (q.path() == "/machine/v1/file-requests") {
      EXPECT_EQ(q.body, R"({"wait_seconds":25,"helper_version":"0.1.0","file_ops":["list","read","commits","commit"]})");
    }
  }
}

}  // namespace
