// The sync folder's server calls: the channel ticket, conflict, skipped-path and cursor reports.

#include "sync_live/sync_remote.h"

#include <fmt/format.h>

#include <limits>

#include "json/members.h"
#include "logging/log.h"
#include "sync_engine/filter_rules_version.h"
#include "sync_live/open_channel_code.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace handoff {

namespace asio = boost::asio;
using sync_engine::SyncError;
using sync_skipped::SkippedPath;

namespace {

// Makes one folder's sync calls to the server and turns what goes wrong into short text codes for
// the sync engine. Each call sorts its answer three ways: none at all, a 2xx status, or a refusal
// whose code is read from the body. Skipped-path and cursor reports both end in update_folder;
// cursor reports pass through update_cursor first and may be sent again in a reduced form. The
// calls share just the folder id and the client, so none has to come before another.
constexpr std::string_view kLog = "sync";

// Every failure here has the OpenChannel kind, even one from a conflict or cursor report; only the
// text tells them apart.
SyncError failure(std::string text) { return SyncError{SyncError::Kind::OpenChannel, std::move(text), std::nullopt}; }

// The refusal's code: "code", else (when allowed) "error"."code", else "UNKNOWN".
std::string refusal_code(const json::Value& body, bool look_in_error) {
  // A top-level code wins over a nested one. For a body of {"error":{"code":"X"}} the answer is
  // "X" when look_in_error is set and "UNKNOWN" when it is not.
  if (auto c = json::string_member(body, "code")) return *c;
  if (look_in_error) {
    if (const json::Value* e = body.find("error")) {
      if (auto c = json::string_member(*e, "code")) return *c;
    }
  }
  return "UNKNOWN";
}

// Status 409 with code "UNKNOWN" gives "409:UNKNOWN". A folder update that got no answer has
// status 0 and reads "0:NETWORK".
std::string status_text(std::uint16_t status, std::string_view code) { return fmt::format("{}:{}", status, code); }

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string client_failure_code(const zorvick::ZvError& e) {
  switch (e.kind()) {
    case zorvick::ZvError::Kind::NotConfigured: return "NOT_CONFIGURED";
    case zorvick::ZvError::Kind::NotSignedIn: return "SIGNED_OUT";
    case zorvick::ZvError::Kind::Network: return "NETWORK";
    default: return "UNKNOWN";
  }
}

std::expected<sync_engine::ChannelTicket, SyncError> read_ticket(const json::Value& body, const std::string& base) {
  auto url = json::string_member(body, "channel_url");
  auto ticket = json::string_member(body, "ticket");
  // The URL and the ticket are the only required members; everything read below has a fallback.
  if (!url || !ticket) return std::unexpected(failure("DECODE"));
  sync_engine::ChannelTicket t;
  // A URL starting with "/" is relative to the configured base and is joined to it; any other is
  // taken whole.
  t.channel_url = url->starts_with("/") ? base + *url : *url;
  t.ticket = std::move(*ticket);
  if (const json::Value* ex = body.find("user_excludes"); ex && ex->is_array()) {
    for (const json::Value& e : ex->as_array()) {
      if (e.is_string()) t.user_excludes.push_back(e.as_string());
    }
  }
  auto version = json::string_member(body, "filter_rules_version");
  // Computed from the excludes when the server names no version, so the excludes must be read
  // first.
  t.filter_rules_version = version ? std::move(*version) : sync_engine::filter_rules_version(t.user_excludes);
  // A value above 4294967295 is ignored, not cut down: the cast would turn 4294967296 into 0.
  if (auto p = json::u64_member(body, "filter_rules_preferred"); p && *p <= std::numeric_limits<std::uint32_t>::max()) {
    t.filter_rules_preferred = static_cast<std::uint32_t>(*p);
  }
  t.initial_upload = json::true_member(body, "initial_upload");
  return t;
}

}  // namespace

ZvSyncRemote::ZvSyncRemote(std::string sync_folder_id, std::shared_ptr<zorvick::Zorvick> zorvick)
    : sync_folder_id_(std::move(sync_folder_id)), zorvick_(std::move(zorvick)) {}

std::string ZvSyncRemote::folder_path() const { return "/v1/sync/folders/" + zorvick::path_segment(sync_folder_id_); }

// Asks for a channel ticket. The text of a refusal matters beyond the log, because
// SyncOnce::until_attached compares the error's reason to decide whether to try again.
asio::awaitable<std::expected<sync_engine::ChannelTicket, SyncError>> ZvSyncRemote::open_channel() {
  json::Object body;
  body.push_back("sync_folder_id", sync_folder_id_);
  auto sending = zorvick_->send(zorvick::Method::Post, folder_path() + "/channel", json::Value(std::move(body)),
                                {{"Idempotency-Key", zorvick::idempotency_key()}});
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(failure(client_failure_code(answer.error())));
  if (success(answer->status)) {
    const auto& config = zorvick_->config();
    co_return read_ticket(answer->body, config ? config->base : std::string());
  }
  std::string code = refusal_code(answer->body, true);
  std::optional<std::string> reason;
  // The reason is optional detail beside the code; both go into open_channel_code, which picks the
  // final text.
  if (auto details = zorvick::error_details(answer->body)) {
    if (const std::string* r = json::string_member(*details, "reason")) reason = *r;
  }
  logging::info(kLog, "OpenFileChannel refused",
                {{"status", answer->status}, {"code", code}, {"reason", reason.value_or("")}});
  co_return std::unexpected(failure(sync_live::open_channel_code(code, reason)));
}

// Having no token is an empty result, not an error, so the caller has to handle the absence of a
// header value.
asio::awaitable<std::optional<std::string>> ZvSyncRemote::authorization() {
  auto asking = zorvick_->quovanta_token();
  auto token = co_await std::move(asking);
  if (!token) co_return std::nullopt;
  co_return "Bearer " + token->access_token;
}

asio::awaitable<std::expected<void, SyncError>> ZvSyncRemote::report_conflict(const sync_engine::ConflictInfo& info) {
  auto sending = zorvick_->send(zorvick::Method::Post, "/v1/sync/conflicts", info.report_body(sync_folder_id_),
                                {{"Idempotency-Key", zorvick::idempotency_key()}});
  auto answer = co_await std::move(sending);
  // Unlike open_channel, a missing answer is NETWORK here whatever the client's own error was.
  if (!answer) co_return std::unexpected(failure("NETWORK"));
  if (success(answer->status)) co_return std::expected<void, SyncError>{};
  co_return std::unexpected(failure(status_text(answer->status, refusal_code(answer->body, false))));
}

// The one place that patches the folder. Status 0 marks a request that got no answer, so callers
// testing for 400 or 409 cannot mistake it for a refusal.
asio::awaitable<std::expected<json::Value, ZvSyncRemote::Refusal>> ZvSyncRemote::update_folder(json::Value body) {
  auto sending = zorvick_->send(zorvick::Method::Patch, folder_path(), std::move(body), {});
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(Refusal{0, "NETWORK"});
  if (success(answer->status)) co_return std::move(answer->body);
  co_return std::unexpected(Refusal{answer->status, refusal_code(answer->body, true)});
}

asio::awaitable<std::expected<void, SyncError>> ZvSyncRemote::report_skipped(std::vector<SkippedPath> paths) {
  json::Object o;
  o.push_back("sync_folder_id", sync_folder_id_);
  json::Value body(std::move(o));
  // The list is wrapped in a filled optional even when it is empty, so put_field can tell an empty
  // report from no report.
  sync_skipped::put_field(body, std::optional<std::vector<SkippedPath>>(std::move(paths)));
  auto updating = update_folder(std::move(body));
  auto r = co_await std::move(updating);
  if (!r) co_return std::unexpected(failure(status_text(r.error().status, r.error().code)));
  co_return std::expected<void, SyncError>{};
}

// Sends the cursor with the skipped paths, and once more without them if the server answers 400.
// Other refusals, and a 400 when no paths were given, are returned unchanged.
asio::awaitable<std::expected<json::Value, ZvSyncRemote::Refusal>> ZvSyncRemote::update_cursor(
    json::Value body, const std::optional<std::vector<SkippedPath>>& skipped) {
  // A copy, so that the original body stays free of the skipped paths for the second try.
  json::Value with = body;
  sync_skipped::put_field(with, skipped);
  auto updating = update_folder(std::move(with));
  auto r = co_await std::move(updating);
  if (r || r.error().status != 400 || !skipped) co_return r;
  logging::warn(kLog, "skipped paths refused by the server, reporting the cursor without them",
                {{"code", r.error().code}});
  auto again = update_folder(std::move(body));
  co_return co_await std::move(again);
}

// Returns true when the server holds the folder as paused for a reason other than a conflict. The
// cursor goes out with the status "syncing" first, then on a 409 without any status. As each step
// may repeat itself without the skipped paths, one report can take up to four requests.
asio::awaitable<std::expected<bool, SyncError>> ZvSyncRemote::report_cursor(std::string cursor,
                                                                           std::optional<std::vector<SkippedPath>> skipped) {
  json::Object first;
  first.push_back("sync_folder_id", sync_folder_id_);
  // Copied, not moved, because the resend after a 409 needs the cursor again.
  first.push_back("cursor", cursor);
  first.push_back("status", "syncing");
  auto updating = update_cursor(json::Value(std::move(first)), skipped);
  auto r = co_await std::move(updating);
  if (!r && r.error().status == 409) {
    json::Object second;
    second.push_back("sync_folder_id", sync_folder_id_);
    second.push_back("cursor", std::move(cursor));
    auto again = update_cursor(json::Value(std::move(second)), skipped);
    r = co_await std::move(again);
  }
  if (!r) co_return std::unexpected(failure(status_text(r.error().status, r.error().code)));
  // Judged on whichever answer succeeded last: "paused" with reason "conflict" gives false,
  // "paused" with another reason or none gives true.
  co_return json::string_or(*r, "status") == "paused" && json::string_or(*r, "pause_reason") != "conflict";
}

}  // namespace handoff
