// Promotion of an item to the workspace: an MCP server by its portable configuration, any
// other item by its folder, packed, uploaded to the address the server gives and confirmed.

#include "inventory/inventory.h"
#include "inventory/rpc.h"
#include "json/members.h"
#include "local_exec/fileops/archive.h"
#include "net/http_client.h"
#include "rt/runtime.h"
#include "zorvick/client.h"
#include "zorvick/request_path.h"
#include "zv_helper/promote.h"

namespace inventory {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tandrel::RpcError;

namespace {

// 64 * 1024 * 1024 bytes, or 64 MiB. It limits the package when the server's answer has no
// unsigned max_bytes.
constexpr std::uint64_t kDefaultLimit = 67'108'864;

std::string promote_path(const std::string& item_id) {
  return "/v1/inventory/" + zorvick::path_segment(item_id) + ":promote";
}

}  // namespace

// Gives the fields twice: joined for the reader and as an array in the details for the program.
// Fields A and B give "A, B" in the message; the separator is left out while the joined text is
// still empty.
RpcError plaintext_secret_error(const std::vector<std::string>& fields) {
  std::string joined;
  json::Array names;
  for (const auto& f : fields) {
    joined += (joined.empty() ? "" : ", ") + f;
    names.emplace_back(f);
  }
  return RpcError("PLAINTEXT_SECRET", "These values are still in plain text: " + joined +
                                          ". Change them to ${VAR} in the local config before promoting")
      .with_details(json::Object{{"reason", "plaintext_secret"}, {"fields", std::move(names)}});
}

// Looks the item up in the server's list for this computer, then splits by kind. An MCP server is
// sent in a single request; other kinds go to promote_folder. The bindings are used only for MCP
// servers and acknowledge_hooks only for folders.
asio::awaitable<std::expected<json::Value, RpcError>> Inventory::promote(std::string item_id, bool acknowledge_hooks,
                                                                         std::map<std::string, std::string> bindings) {
  auto listing = server_items(std::nullopt);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // Points into listed, which must stay alive and unchanged while entry is in use. The item itself
  // is copied out below.
  const json::Value* entry = nullptr;
  for (const auto& e : listed->find("items")->as_array()) {
    const json::Value* id = e.find("item_id");
    if (id && id->is_string() && id->as_string() == item_id) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) co_return std::unexpected(RpcError("NOT_FOUND", "this item isn't in this computer's inventory"));
  const json::Value* found = entry->find("item");
  const json::Value item = found ? *found : json::Value(json::Object{});
  if (json::string_or(item, "kind") != "mcp") {
    // promote_folder takes the id and the item by reference. Both live in this coroutine's frame,
    // which stays until the awaited call has finished.
    auto folder = promote_folder(item_id, item, acknowledge_hooks);
    co_return co_await std::move(folder);
  }

  // The server's entry only tells where to look, by scope and source root; the configuration is
  // read afresh from this computer.
  auto config =
      zv_helper::promote::read_local_mcp(ctx(), json::string_or(item, "scope"), json::string_or(item, "source_root"));
  if (!config) co_return std::unexpected(RpcError("NOT_FOUND", config.error()));
  auto promoted = zv_helper::promote::mcp_for_promotion(*config);
  if (!promoted) {
    // A refusal over plain text gets its own error, and the configuration is gone through again to
    // list the fields concerned. Other refusals keep their message under INVALID_ARGUMENT. Nothing
    // has been sent to the server for promotion by then.
    if (promoted.error().kind == zv_helper::promote::Refusal::Kind::PlainText) {
      co_return std::unexpected(plaintext_secret_error(zv_helper::promote::plaintext_fields(*config)));
    }
    co_return std::unexpected(RpcError("INVALID_ARGUMENT", promoted.error().message));
  }
  json::Object bound;
  for (const auto& [k, v] : bindings) bound.push_back(k, v);
  json::Object body;
  body.push_back("item_id", item_id);
  body.push_back("mcp", std::move(*promoted));
  body.push_back("secret_bindings", std::move(bound));
  auto sending = s_.zorvick->request(zorvick::Method::Post, promote_path(item_id), json::Value(std::move(body)));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(rpc(answer.error()));
  // An answer without a plugin still counts as success and gives a null plugin.
  const json::Value* plugin = answer->find("plugin");
  co_return json::Value(json::Object{{"item_id", item_id}, {"plugin", plugin ? *plugin : json::Value()}});
}

// Runs in a fixed order: open the promotion, pack the folder, upload the package, confirm it. The
// opening answer supplies the promotion id, the upload address and the size limit that the later
// steps need.
asio::awaitable<std::expected<json::Value, RpcError>> Inventory::promote_folder(const std::string& item_id,
                                                                                const json::Value& item,
                                                                                bool acknowledge_hooks) {
  const json::Value* hooks_flag = item.find("has_hooks");
  // Checked before the first request, so a promotion that still lacks the acknowledgement opens
  // nothing on the server. The hooks go back in the details so that the user can be shown what is
  // to be confirmed.
  if (hooks_flag && hooks_flag->is_bool() && hooks_flag->as_bool() && !acknowledge_hooks) {
    const json::Value* hooks = item.find("hooks");
    co_return std::unexpected(
        RpcError("HOOKS_ACK_REQUIRED",
                 "This item has hooks that will run in the workspace's sessions after promotion; confirm before "
                 "promoting")
            .with_details(json::Object{{"reason", "hooks_ack_required"}, {"hooks", hooks ? *hooks : json::Value()}}));
  }
  const auto roots = ctx();
  const std::string scope = json::string_or(item, "scope");
  auto folder = zv_discovery::scan::local_path(roots, scope, json::string_or(item, "source_root"));
  if (!folder) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "source path is invalid"));
  // A project's item is what lies in the project, wherever a link in it points.
  local_exec::ArchiveSource source(*folder);
  // For user scope the bound stays as ArchiveSource set it; for the others it is the base folder
  // of the scope.
  if (scope != "user") source.within = zv_discovery::scan::scope_base(roots, scope);

  json::Object open;
  open.push_back("item_id", item_id);
  open.push_back("acknowledge_hooks", acknowledge_hooks);
  auto opening = s_.zorvick->request(zorvick::Method::Post, promote_path(item_id), json::Value(std::move(open)));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(rpc(opened.error()));
  const std::string promotion = json::string_or(*opened, "promotion_id");
  const std::string url = json::string_or(*opened, "upload_url");
  // Both values must be strings before anything is packed: one is the target of the upload, the
  // other names the promotion to confirm.
  if (!opened->find("promotion_id") || !opened->find("promotion_id")->is_string() || !opened->find("upload_url") ||
      !opened->find("upload_url")->is_string()) {
    co_return std::unexpected(RpcError("INTERNAL", "the platform didn't return an upload URL"));
  }
  std::uint64_t limit = kDefaultLimit;
  if (const json::Value* m = opened->find("max_bytes"); m && m->is_u64()) limit = m->as_u64();

  std::expected<std::string, local_exec::OpError> package = std::unexpected(local_exec::OpError{});
  // Packing can fail in two ways. An exception from the pool comes out at the co_await and becomes
  // INTERNAL, while an error that pack_dir returns keeps its own code and message. The error set
  // above is only a starting value for package.
  try {
    auto packing = rt::spawn_blocking([source, limit] { return archive::pack_dir(source, limit); });
    package = co_await std::move(packing);
  } catch (const std::exception& e) {
    co_return std::unexpected(RpcError("INTERNAL", e.what()));
  }
  if (!package) co_return std::unexpected(RpcError(package.error().code, package.error().message));
  // Digest and size must be taken here, because the bytes are moved into the request body below
  // and the confirmation still needs both.
  const std::string digest = zv_helper::promote::package_digest(*package);
  const std::uint64_t size = package->size();

  net::HttpRequest put;
  put.method = "PUT";
  put.url = url;
  put.headers = {{"content-type", "application/gzip"}};
  put.body = std::move(*package);
  // The package goes out through the plain HTTP client to the address from the opening answer, not
  // through the zorvick client used for the other requests.
  auto uploading = client_->send(std::move(put));
  auto uploaded = co_await std::move(uploading);
  if (!uploaded) co_return std::unexpected(RpcError("NETWORK", "upload failed"));
  // Any 2xx status passes, so 204 is fine while 304 is a failed upload. In that case the promotion
  // is not confirmed.
  if (uploaded->status < 200 || uploaded->status > 299) {
    co_return std::unexpected(RpcError("UPLOAD_FAILED", "upload failed (" + std::to_string(uploaded->status) + ")"));
  }

  // Sent only after the upload succeeded. The digest and size describe the exact bytes that were
  // uploaded.
  json::Object confirm;
  confirm.push_back("promotion_id", promotion);
  confirm.push_back("digest", digest);
  confirm.push_back("size", json::Value::u64(size));
  auto confirming = s_.zorvick->request(
      zorvick::Method::Post, "/v1/inventory/promotions/" + zorvick::path_segment(promotion) + ":complete",
      json::Value(std::move(confirm)));
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return std::unexpected(rpc(confirmed.error()));
  // Here the whole answer is the plugin, whereas the MCP path takes the answer's "plugin" member.
  // Callers see the same shape from both.
  co_return json::Value(json::Object{{"item_id", item_id}, {"plugin", std::move(*confirmed)}});
}

}  // namespace inventory
