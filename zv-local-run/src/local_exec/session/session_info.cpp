// Looking a session up on the server, reading the answer, and the cache in front of it.

#include "harness/workdirs.h"
#include "json/members.h"
#include "local_exec/local_exec.h"
#include "logging/log.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace info {

namespace asio = boost::asio;
using local_exec::LocalExecError;
using local_exec::SessionInfo;

namespace {

// LocalExec::session_info answers from the cache when it can and otherwise goes through
// fetch_session, which asks the server, has read_session turn the JSON into a SessionInfo and
// stores that in the cache. forget_session_info drops the entry, so the next lookup reaches the
// server again. Empty strings in an answer are read as absent values.
std::optional<std::string> non_empty_string(const json::Value& record, std::string_view key) {
  const std::string* s = json::string_member(record, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

}  // namespace

SessionInfo read_session(const json::Value& answer) {
  const json::Value* inner = answer.find("session");
  // Takes both answer shapes: {"session": {"state": "x"}} is read from the inner object, {"state":
  // "x"} from the answer itself. A "session" member that is not an object is ignored.
  const json::Value& r = (inner && inner->is_object()) ? *inner : answer;
  SessionInfo s;
  s.standalone = workdirs::is_standalone(r);
  if (!s.standalone) s.project_id = r.find("project_id")->as_string();
  s.state = non_empty_string(r, "state");
  s.tool_execution_site = non_empty_string(r, "tool_exec_site");
  s.executing_device_id = non_empty_string(r, "exec_device_id");
  return s;
}

asio::awaitable<std::expected<SessionInfo, LocalExecError>> fetch_session(local_exec::LocalExec& service,
                                                                          std::string session_id) {
  // Ids with this prefix are refused before a request is made.
  if (session_id.starts_with("pending-")) co_return std::unexpected(pending_error());
  auto requesting = service.zorvick()->request(zorvick::Method::Get, "/v1/sessions/" + zorvick::path_segment(session_id));
  auto answer = co_await std::move(requesting);
  if (!answer) {
    // Just a 404 refusal becomes NOT_FOUND, with the server's details kept; other failures keep
    // the mapping of LocalExecError::from.
    if (answer.error().kind() == zorvick::ZvError::Kind::Refused && answer.error().status() == 404) {
      co_return std::unexpected(LocalExecError{"NOT_FOUND", "session not found", answer.error().details()});
    }
    co_return std::unexpected(LocalExecError::from(answer.error()));
  }
  SessionInfo s = read_session(*answer);
  // Reached after a successful answer, so a failed lookup leaves nothing in the cache.
  service.info_cache().put(session_id, s);
  co_return s;
}

}  // namespace info

namespace local_exec {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::pair<SessionInfo, bool>, LocalExecError>> LocalExec::session_info(
    std::string session_id) {
  // The bool tells the caller that the answer came from the cache; maybe_standby asks the server
  // again when a refusal rests on such an answer.
  if (auto cached = info_cache_.get(session_id)) co_return std::make_pair(std::move(*cached), true);
  auto fetching = info::fetch_session(*this, std::move(session_id));
  auto got = co_await std::move(fetching);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::make_pair(std::move(*got), false);
}

void LocalExec::forget_session_info(const std::string& session_id) {
  if (info_cache_.remove(session_id)) {
    logging::debug("local_exec", "session info cache dropped", {{"session_id", session_id}});
  }
}

}  // namespace local_exec
