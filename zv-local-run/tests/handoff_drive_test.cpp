// The handoff drives against the loopback fake server with a stand-in harness and a manual
// clock: the bounded package download, the request of a transfer, the move here and its
// completion report and time limit, and the move to the cloud with its uploads.

#include <fstream>
#include <future>

#include "encoding/base64.h"
#include "handoff/package_transfer.h"
#include "handoff_test_support.h"
#include "session_format/handoff.h"

namespace {

using namespace devices_test;
using namespace std::chrono_literals;
using handoff::HandoffError;
namespace fs = std::filesystem;
namespace sf = zv_session_format;

using HandoffDrives = handoff_test::HandoffFixture;
using handoff_test::handoff_json;
using handoff_test::FakeHarness;

// The limit is checked in two places. The reply that announces 33554433 bytes sends only "abc", so
// it can only be refused from its Content-Length. The reply without a length must be counted as it
// is read. A body of exactly 33554432 bytes still passes, so the bound is inclusive.
TEST_F(HandoffDrives, ADownloadIsBoundedByItsAnnouncedAndItsActualLength) {
  const std::uint64_t limit = handoff::kMaxPackageBytes;
  struct Case {
    std::string name;
    Reply reply;
    std::string outcome;  // the error's message, or "ok <size>"
  };
  // Sized from the constant, so one more "p" is the smallest body that must fail.
  const std::string body_at_limit(limit, 'p');
  Reply exact = Reply::json(200, body_at_limit);
  std::vector<Case> cases = {
      {"announced one byte over", Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\nabc"),
       "package: download too large"},
      {"read one byte over", Reply::raw_bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body_at_limit + "p"),
       "package: download too large"},
      {"exactly the limit", exact, "ok 33554432"},
      {"refused", Reply::json(404, "{}"), "transfer: download status 404"},
  };
  auto client = handoff::make_package_client();
  ASSERT_TRUE(client);
  for (auto& c : cases) {
    // A pushed reply is used up by one request, so each case gets its own.
    server_.push("GET", "/pkg", c.reply);
    net::HttpRequest req;
    req.method = "GET";
    req.url = server_.base_url() + "/pkg";
    auto got = rt::block_on(handoff::download_package(*client, std::move(req)));
    EXPECT_EQ(got ? "ok " + std::to_string(got->size()) : got.error().message(), c.outcome) << c.name;
  }
  // A null client must come back as an error value, not be dereferenced.
  net::HttpRequest req;
  req.url = server_.base_url() + "/pkg";
  auto none = rt::block_on(handoff::download_package(nullptr, std::move(req)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "transfer: http client");
}

// A path is joined to the server's base URL and gets the bearer token. A full URL is kept as it
// is, with no headers at all, because the token would otherwise go to another host.
TEST_F(HandoffDrives, OnlyAServerPathCarriesTheAccessToken) {
  auto here = rt::block_on(handoff::package_request(*zv_, "GET", "/pkg/1"));
  ASSERT_TRUE(here);
  EXPECT_EQ(here->url, server_.base_url() + "/pkg/1");
  EXPECT_EQ(here->headers, (net::HeaderList{{"Authorization", "Bearer tok-u1"}}));
  auto there = rt::block_on(handoff::package_request(*zv_, "PUT", "https://bucket.example/p?sig=1"));
  ASSERT_TRUE(there);
  EXPECT_EQ(there->url, "https://bucket.example/p?sig=1");
  EXPECT_TRUE(there->headers.empty());
  // Without a session the path form fails with SIGNED_OUT and yields no request, rather than one
  // that lacks its token.
  sign_out();
  auto out = rt::block_on(handoff::package_request(*zv_, "GET", "/pkg/1"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "SIGNED_OUT");
}

TEST_F(HandoffDrives, AFailedTransferIsReportedToTheServerBeforeTheViewFails) {
  server_.on("GET", "/v1/handoffs/H1", Reply::json(200, handoff_json("local", "transferring", R"(,"download_url":"/pkg")")));
  server_.on("GET", "/pkg", Reply::json(404, "{}"));
  // Stays empty if no report arrives, so the comparison below fails in that case too.
  std::optional<std::string> status_at_report;
  // Reads the view's status while the report is being handled. Seeing "transferring" there, with
  // "failed" last in the list of statuses, proves the order of the two steps.
  server_.handle([&](const testing_support::RecordedRequest& r) {
    if (r.path() == "/v1/handoffs/H1:complete") status_at_report = handoffs_->views().back().status;
    return Reply::json(200, "{}");
  });
  drive("local");
  auto completes = to("POST", "/v1/handoffs/H1:complete");
  ASSERT_EQ(completes.size(), 1u);
  EXPECT_EQ(completes[0].body, R"({"handoff_id":"H1","ok":false,"error":"TRANSFER_FAILED"})");
  EXPECT_EQ(status_at_report, "transferring");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"waiting_turn", "transferring", "failed"}));
  EXPECT_EQ(shown_.back().error, "TRANSFER_FAILED");
  // A package that could not be downloaded must not lead to a run being registered here.
  EXPECT_TRUE(to("POST", "/v1/sessions/S1/local-runs").empty());
}

// The limit is met in two steps on the manual clock: 898 s and then 2 s make 900 s, which is
// fifteen minutes. The drive must still be waiting after the first step and must have failed after
// the second.
TEST_F(HandoffDrives, WaitingForThePackageEndsAfterFifteenMinutes) {
  // Ready on the server's side but without an address: still waiting.
  server_.on("GET", "/v1/handoffs/H1", Reply::json(200, handoff_json("local", "transferring")));
  handoffs_->spawn_drive("H1", "S1", "local");
  // The second call for the same handoff must not start another drive. One sleeper, and three
  // polls in all at the end, show that only one is running.
  handoffs_->spawn_drive("H1", "S1", "local");
  // The drive runs on its own, so the clock may move only once it is asleep; otherwise the advance
  // could come before the wait it is meant to end.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(898'000ms);
  ASSERT_TRUE(eventually([&] { return to("GET", "/v1/handoffs/H1").size() == 2 && clock_->sleepers() == 1; }));
  EXPECT_NE(statuses().back(), "failed");
  clock_->advance(2'000ms);
  ASSERT_TRUE(eventually([&] { return !handoffs_->driving("H1"); }));
  statuses();
  EXPECT_EQ(shown_.back().status, "failed");
  EXPECT_EQ(shown_.back().error, "TIMEOUT");
  EXPECT_EQ(to("GET", "/v1/handoffs/H1").size(), 3u) << "one drive polled";
  // Unlike a failed download, running out of time sends no completion report.
  EXPECT_TRUE(to("POST", "/v1/handoffs/H1:complete").empty());
}

// Prepares a move to the cloud that succeeds unless a test changes a reply: a transcript on disk,
// a harness export that points to it, and a server reply for each step except the PUT, which each
// test sets itself.
class HandoffToCloud : public HandoffDrives {
 protected:
  HandoffToCloud() {
    fs::create_directories(tmp_ / "sessions");
    // The file's name is the export's resume_ref plus ".jsonl", and its cwd is the local work
    // folder, which the upload has to replace.
    std::ofstream(tmp_ / "sessions" / "ref-1.jsonl") << R"({"cwd":")" << (tmp_ / "work").string() << R"("})" << "\n";
    harness::SessionExport e;
    e.harness_version = "2.1.310";
    e.resume_ref = "ref-1";
    e.cwd = tmp_ / "work";
    e.session_dir = tmp_ / "sessions";
    harness_->report = e;
    // The pushed reply is given once, then the standing one takes over: the first poll sees
    // "waiting_turn" and later ones "resumed".
    server_.push("GET", "/v1/handoffs/H1", Reply::json(200, handoff_json("cloud", "waiting_turn")));
    server_.on("GET", "/v1/handoffs/H1", Reply::json(200, handoff_json("cloud", "resumed")));
    server_.on("POST", "/v1/handoffs/H1:upload-url",
               Reply::json(200, R"({"upload_url":")" + server_.base_url() + R"(/put/1","package_ref":"pr-1"})"));
    server_.on("POST", "/v1/handoffs/H1:package-ready", Reply::json(200, "{}"));
    server_.on("POST", "/v1/sessions/S1/local-events", Reply::json(200, "{}"));
  }
};

TEST_F(HandoffToCloud, TheTranscriptGoesUpRewrittenAndTheRunEndsOnceTheCloudResumed) {
  // The two events pushed on this run's uplink are what make last_seq 2 in the package-ready body.
  auto uplink = runs_->activate("S1", local_runs::LocalRun{"r-1", 3});
  ASSERT_TRUE(uplink->push("status", json::Object{{"status", "a"}}));
  ASSERT_TRUE(uplink->push("status", json::Object{{"status", "b"}}));
  // Two 503 replies and then a 200 give three PUTs, so a server error is retried, and with the
  // same bytes each time.
  server_.push("PUT", "/put/1", Reply::json(503, "{}"));
  server_.push("PUT", "/put/1", Reply::json(503, "{}"));
  server_.on("PUT", "/put/1", Reply::json(200, "{}"));
  drive("cloud");

  EXPECT_EQ(statuses(), (std::vector<std::string>{"flushing", "transferring", "resumed"}));
  auto puts = to("PUT", "/put/1");
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0].header("Content-Type"), "application/octet-stream");
  // The upload address is a full URL, so the access token must stay off it even though it points
  // at the same fake server.
  EXPECT_EQ(puts[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(puts[2].body, puts[0].body);
  auto bundle = sf::handoff::decode_package(puts[2].body);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->files && bundle->files->size() == 1);
  EXPECT_EQ(*base64_decode((*bundle->files)[0].content_b64), "{\"cwd\":\"/cloud/w\"}\n");
  auto ready = to("POST", "/v1/handoffs/H1:package-ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].body,
            R"({"handoff_id":"H1","package_ref":"pr-1","harness":"claude_code","harness_version":"2.1.310","last_seq":2})");
  EXPECT_EQ(to("POST", "/v1/sessions/S1/local-events").size(), 1u) << "the run's events went up before the package";
  EXPECT_EQ(harness_->calls(), std::vector<std::string>{"stop S1"});
  EXPECT_EQ(runs_->uplink_for("S1"), nullptr);
}

// A 403 ends the upload after one PUT, where a 503 would be retried. An export from another
// harness fails before any PUT. With no active run the move still succeeds, and last_seq is left
// out of the body rather than sent as zero.
TEST_F(HandoffToCloud, WhatEndsTheMoveBeforeThePackageIsReady) {
  struct Case {
    std::string name;
    std::string harness;
    Reply put;
    std::string error;  // code and message of the failed view's error, or "" for a success
    std::size_t puts;
  };
  std::vector<Case> cases = {
      {"a refused upload is not tried again", "claude_code", Reply::json(403, "{}"), "TRANSFER_FAILED", 1},
      {"another harness is not packed", "codex", Reply::json(200, "{}"), "PACKAGE_INVALID", 0},
      {"no run here: no last sequence", "claude_code", Reply::json(200, "{}"), "", 1},
  };
  // The server's record of requests grows over all cases, so each case is judged by the
  // difference: totals of 1, 1 and 2 give 1, 0 and 1.
  std::size_t seen_puts = 0;
  for (auto& c : cases) {
    harness_->report->harness = c.harness;
    server_.push("GET", "/v1/handoffs/H1", Reply::json(200, handoff_json("cloud", "waiting_turn")));
    // Replaces the standing reply of the case before, so the 403 does not carry over.
    server_.on("PUT", "/put/1", c.put);
    // Drops the views of the case before, so that back() below belongs to this drive.
    shown_.clear();
    drive("cloud");
    const std::size_t puts = to("PUT", "/put/1").size();
    EXPECT_EQ(puts - seen_puts, c.puts) << c.name;
    seen_puts = puts;
    if (c.error.empty()) {
      EXPECT_EQ(shown_.back().status, "resumed") << c.name;
      EXPECT_EQ(to("POST", "/v1/handoffs/H1:package-ready").back().body,
                R"({"handoff_id":"H1","package_ref":"pr-1","harness":"claude_code","harness_version":"2.1.310"})");
    } else {
      EXPECT_EQ(shown_.back().status, "failed") << c.name;
      EXPECT_EQ(shown_.back().error, c.error) << c.name;
    }
  }
  // Counted over all three drives: only the one that succeeded announced a package.
  EXPECT_EQ(to("POST", "/v1/handoffs/H1:package-ready").size(), 1u);
}

}  // namespace
