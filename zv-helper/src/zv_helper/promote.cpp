// Local MCP entries read, tested for plain-text values and made portable for promotion.

#include "zv_helper/promote.h"

#include "json/parse.h"
#include "zv_discovery/digest.h"
#include "zv_discovery/json_file.h"
#include "zv_discovery/mcp.h"

namespace zv_helper::promote {

namespace {

bool plain_value(const json::Value& v) {
  if (!v.is_string()) return true;
  const std::string& s = v.as_string();
  return !s.empty() && !zv_discovery::mcp::is_var_ref(s);
}

void plain_members(const json::Value& config, std::string_view key, std::vector<std::string>& out) {
  const json::Value* m = config.find(key);
  if (m == nullptr || !m->is_object()) return;
  for (const auto& [name, value] : m->as_object()) {
    if (plain_value(value)) out.push_back(std::string(key) + "." + name);
  }
}

bool remote_type(const json::Value* type, bool has_url) {
  if (type == nullptr || !type->is_string() || type->as_string().empty()) return has_url;
  const std::string& t = type->as_string();
  return t == "sse" || t == "http" || t == "streamable-http" || t == "streamable_http";
}

bool non_empty_object(const json::Value* v) { return v && v->is_object() && !v->as_object().empty(); }

}  // namespace

std::expected<json::Value, std::string> read_local_mcp(const zv_discovery::ScanRoots& roots, std::string_view scope,
                                                       std::string_view source_root) {
  std::size_t hash = source_root.find('#');
  if (hash == std::string_view::npos) return std::unexpected("not an MCP source path");
  auto file = zv_discovery::scan::local_path(roots, scope, source_root.substr(0, hash));
  if (!file) return std::unexpected("source path is invalid");
  // A project's configuration is what lies in the project: one linked to a file outside it
  // (the user's own configuration, say) lends nothing.
  std::optional<std::filesystem::path> within;
  if (scope != "user") within = zv_discovery::scan::scope_base(roots, scope);
  auto text = zv_discovery::read_file(*file, zv_discovery::config_bytes(within), within);
  if (!text) return std::unexpected("can't read the local config file");
  auto doc = json::parse(*text);
  if (!doc) return std::unexpected("local config file is not JSON");
  const json::Value* found = zv_discovery::pointer_lookup(*doc, source_root.substr(hash + 1));
  if (found == nullptr) return std::unexpected("this item is no longer in the local config");
  return *found;
}

std::vector<std::string> plaintext_fields(const json::Value& config) {
  std::vector<std::string> out;
  if (!config.is_object()) return out;
  plain_members(config, "env", out);
  plain_members(config, "headers", out);
  if (const json::Value* url = config.find("url"); url && url->is_string()) {
    json::Object alone;
    alone.push_back("url", *url);
    if (zv_discovery::mcp::summarize(json::Value(std::move(alone))).has_plaintext_secret) out.push_back("url");
  }
  return out;
}

std::expected<json::Value, Refusal> mcp_for_promotion(const json::Value& config) {
  if (!config.is_object()) return std::unexpected(Refusal{Refusal::Kind::NotObject, {}, "config is not an object"});
  std::vector<std::string> fields = plaintext_fields(config);
  if (!fields.empty()) {
    std::string joined;
    for (const auto& f : fields) joined += (joined.empty() ? "" : ", ") + f;
    return std::unexpected(Refusal{Refusal::Kind::PlainText, std::move(fields), "plain-text values: " + joined});
  }
  const json::Value* url = config.find("url");
  const bool has_url = url && url->is_string();
  json::Object out;
  if (remote_type(config.find("type"), has_url)) {
    if (!has_url) return std::unexpected(Refusal{Refusal::Kind::UrlMissing, {}, "url is missing"});
    out.push_back("transport", "http");
    out.push_back("url", *url);
    if (const json::Value* h = config.find("headers"); non_empty_object(h)) out.push_back("headers", *h);
    return json::Value(std::move(out));
  }
  const json::Value* command = config.find("command");
  if (command == nullptr || !command->is_string()) {
    return std::unexpected(Refusal{Refusal::Kind::CommandMissing, {}, "command is missing"});
  }
  out.push_back("transport", "stdio");
  out.push_back("command", *command);
  if (const json::Value* a = config.find("args"); a && a->is_array() && !a->as_array().empty()) {
    out.push_back("args", *a);
  }
  if (const json::Value* e = config.find("env"); non_empty_object(e)) out.push_back("env", *e);
  return json::Value(std::move(out));
}

std::string package_digest(std::string_view bytes) { return "sha256:" + zv_discovery::digest::sha256_hex(bytes); }

}  // namespace zv_helper::promote
