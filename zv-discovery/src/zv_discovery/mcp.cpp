// MCP summaries: transport, program name, argument count, the URL without credentials, query
// or fragment, and variable and header names; literal values only raise the secret flag.

#include "zv_discovery/mcp.h"

#include <algorithm>
#include <array>

#include "json/members.h"
#include "unicode/text.h"

namespace zv_discovery::mcp {
namespace {

// Reduces an MCP server configuration to what may be reported and notes whether it holds literal
// secrets. summarize picks the transport, keeps the last part of the command and counts the
// arguments; clean_url strips the URL and hands its query to secret_query, while names_of lists
// variable and header names. These findings share one flag that is only ever raised, and
// is_var_ref decides which values count as references. The words here are matched in lower case
// against query parameter names.
constexpr std::array<std::string_view, 6> kSecretWords = {"token", "key", "secret", "password", "auth", "sig"};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once, from left to right: "%2541" gives "%41", not "A". An incomplete or non-hexadecimal
// sequence such as "%4" or "%zz" stays as written. Decoded bytes may not form UTF-8, hence the
// lossy conversion at the end.
std::string percent_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(s[i]);
  }
  return unicode::utf8_lossy(bytes);
}

bool secret_query(std::string_view query) {
  bool secret = false;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name = percent_decode(piece.substr(0, eq));
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A word may sit anywhere in the decoded, lower-cased name, so "API_KEY" and "api%5Fkey" both
    // match "key".
    bool named = std::any_of(kSecretWords.begin(), kSecretWords.end(),
                             [&](std::string_view w) { return name.find(w) != std::string::npos; });
    if (!named || eq == std::string_view::npos) continue;
    std::string value = percent_decode(piece.substr(eq + 1));
    // The value is decoded before the test, so "%24%7BTOKEN%7D" counts as the reference "${TOKEN}"
    // and raises nothing, as does an empty value.
    if (!value.empty() && !is_var_ref(value)) secret = true;
  }
  return secret;
}

// The URL without user information, query and fragment; true when a secret was seen.
bool clean_url(std::string_view url, std::string& out) {
  // The fragment goes first, because a "?" after "#" does not start a query. For example,
  // "user:pw@host/path?token=abc#top" leaves "host/path" in out and returns true, for both the
  // user information and the token.
  url = url.substr(0, url.find('#'));
  std::size_t q = url.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  std::string_view rest = url.substr(0, q);
  std::string_view scheme;
  if (std::size_t s = rest.find("://"); s != std::string_view::npos) {
    scheme = rest.substr(0, s + 3);
    rest.remove_prefix(s + 3);
  }
  // The authority ends at the first slash, so an "@" in the path is not taken for user
  // information.
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  bool secret = false;
  // The last "@" ends the user information, so "a@b@host" keeps only "host". A bare "@host" loses
  // its "@" without counting as a secret.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    secret = at > 0;
    authority.remove_prefix(at + 1);
  }
  out = std::string(scheme) + std::string(authority) + std::string(path);
  return secret_query(query) || secret;
}

// Names of a non-empty object; every literal value raises the flag.
std::optional<std::vector<std::string>> names_of(const json::Value& config, std::string_view key, bool& secret) {
  const json::Value* v = config.find(key);
  const json::Object* o = v ? v->if_object() : nullptr;
  if (!o || o->empty()) return std::nullopt;
  // Numbers, booleans and nested values count as literals too; only null, empty text and a whole
  // reference are passed over. "Bearer ${TOKEN}" raises the flag because the reference is just
  // part of it.
  for (const auto& [name, value] : *o) {
    if (value.is_null()) continue;
    const std::string* s = value.if_string();
    if (s && (s->empty() || is_var_ref(*s))) continue;
    secret = true;
  }
  return sorted_keys(*o);
}

}  // namespace

bool is_var_ref(std::string_view text) {
  // The shortest match is "${A}", four characters. The length test also guarantees that name is
  // not empty when its first character is read below.
  if (text.size() < 4 || !text.starts_with("${") || text.back() != '}') return false;
  std::string_view name = text.substr(2, text.size() - 3);
  if (!(is_alpha(name[0]) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return is_alpha(c) || is_digit(c) || c == '_'; });
}

std::vector<std::string> sorted_keys(const json::Object& o) {
  std::vector<std::string> keys;
  keys.reserve(o.size());
  for (const auto& m : o) keys.push_back(m.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

Summary summarize(const json::Value& config) {
  Summary out;
  out.summary.transport = "stdio";
  if (!config.is_object()) return out;
  McpSummary& s = out.summary;
  const std::string* type = json::string_member(config, "type");
  const std::string* url = json::string_member(config, "url");
  // Every remote type is reported as "http". Without a type, a URL decides; any other type text
  // keeps "stdio", even beside a URL, which is still reported below.
  if (type && (*type == "sse" || *type == "http" || *type == "streamable-http" || *type == "streamable_http"))
    s.transport = "http";
  else if ((!type || type->empty()) && url)
    s.transport = "http";
  if (const std::string* command = json::string_member(config, "command")) {
    // Both separators count on every platform, so "C:\tools\node.exe" gives "node.exe". A command
    // ending in a separator leaves no name and is omitted.
    std::size_t cut = command->find_last_of("/\\");
    std::string base = cut == std::string::npos ? *command : command->substr(cut + 1);
    if (!base.empty()) s.command = std::move(base);
  }
  if (const json::Value* args = config.find("args"); args && args->is_array()) s.args_count = args->as_array().size();
  if (url) {
    std::string clean;
    // The flag is only set on true, never assigned the result, so one clean source cannot erase
    // what another found.
    if (clean_url(*url, clean)) out.has_plaintext_secret = true;
    s.url = std::move(clean);
  }
  s.env_keys = names_of(config, "env", out.has_plaintext_secret);
  s.header_keys = names_of(config, "headers", out.has_plaintext_secret);
  return out;
}

}  // namespace zv_discovery::mcp
