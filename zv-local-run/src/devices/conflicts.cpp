// Conflict listing and resolution calls of the server.

#include "devices/conflicts.h"

#include "json/object_builder.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"

namespace conflicts {

// Speaks to the server's conflict endpoints and condenses conflict records for display elsewhere.
// Each call awaits its request and returns a failed one wrapped as a DevError. The records stay
// raw JSON throughout, so conflict_summaries has to cope with absent keys.
boost::asio::awaitable<devices::DevResult<std::vector<json::Value>>> list_remote(
    std::shared_ptr<zorvick::Zorvick> zv, std::string folder_id, std::optional<std::string> status) {
  std::string path = "/v1/sync/conflicts?sync_folder_id=" + zorvick::query_value(folder_id);
  if (status) path += "&status=" + zorvick::query_value(*status);
  auto get = zv->request(zorvick::Method::Get, std::move(path));
  auto answer = co_await std::move(get);
  if (!answer) co_return std::unexpected(devices::DevError(std::move(answer.error())));
  std::vector<json::Value> out;
  // A missing "conflicts" key, or one that is not an array, leaves the list empty instead of
  // failing. The array is moved out of the answer, which is not used again.
  if (json::Value* list = answer->find("conflicts"); list && list->is_array()) out = std::move(list->as_array());
  co_return out;
}

boost::asio::awaitable<devices::DevResult<json::Value>> post_resolution(std::shared_ptr<zorvick::Zorvick> zv,
                                                                        std::string conflict_id,
                                                                        std::string choice) {
  // Only the id is encoded; the verb is appended afterwards, so id "c1" gives
  // "/v1/sync/conflicts/c1:resolve".
  const std::string base = "/v1/sync/conflicts/" + zorvick::path_segment(conflict_id);
  json::Value resolve_body = json::ObjectBuilder(2).add("conflict_id", conflict_id).add("choice", choice).take();
  auto resolve = zv->request(zorvick::Method::Post, base + ":resolve", std::move(resolve_body));
  auto resolved = co_await std::move(resolve);
  if (!resolved) co_return std::unexpected(devices::DevError(std::move(resolved.error())));

  json::Value ack_body = json::ObjectBuilder(1).add("conflict_id", conflict_id).take();
  auto ack = zv->request(zorvick::Method::Post, base + ":ack", std::move(ack_body));
  auto acked = co_await std::move(ack);
  // By now the resolution has been accepted, so an error from here means only that the
  // acknowledgement failed, and calling again posts the resolution a second time.
  if (!acked) co_return std::unexpected(devices::DevError(std::move(acked.error())));
  co_return std::move(*acked);
}

json::Array conflict_summaries(const std::vector<json::Value>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const json::Value& r : records) {
    json::Object o;
    const json::Value* id = r.find("conflict_id");
    const json::Value* path = r.find("path");
    // A null keeps the key in place, so the output has one entry per record even when a record
    // lacks its id.
    o.push_back("conflict_id", id ? *id : json::Value());
    o.push_back("path", path ? *path : json::Value());
    out.push_back(json::Value(std::move(o)));
  }
  return out;
}

}  // namespace conflicts
