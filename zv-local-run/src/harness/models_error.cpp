// Model-list errors and the reading of agents' failures.

#include "harness/models_error.h"

#include "harness/prepare_error.h"
#include "unicode/text.h"

namespace models {

namespace {

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters stay intact and the result does
// not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The comparison is exact. Callers pass lowered text, so a phrase added to their lists must be
// written in lower case or it will never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  for (auto p : phrases) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

ModelsError ModelsError::not_installed(harness::HarnessKind k) { return {Kind::NotInstalled, k, std::nullopt, {}}; }
ModelsError ModelsError::too_old(harness::HarnessKind k, std::optional<std::string> version) {
  return {Kind::TooOld, k, std::move(version), {}};
}
ModelsError ModelsError::not_logged_in(std::string reason) {
  // ClaudeCode is only a filler here and in the two functions below, which serve Codex failures as
  // well. Read `harness` only for NotInstalled and TooOld.
  return {Kind::NotLoggedIn, harness::HarnessKind::ClaudeCode, std::nullopt, std::move(reason)};
}
ModelsError ModelsError::timeout(std::string reason) {
  return {Kind::Timeout, harness::HarnessKind::ClaudeCode, std::nullopt, std::move(reason)};
}
ModelsError ModelsError::unavailable(std::string reason) {
  return {Kind::Unavailable, harness::HarnessKind::ClaudeCode, std::nullopt, std::move(reason)};
}

std::string_view ModelsError::code() const {
  switch (kind) {
    case Kind::NotInstalled: return "HARNESS_NOT_INSTALLED";
    case Kind::TooOld: return "HARNESS_OLD";
    case Kind::NotLoggedIn: return "HARNESS_NOT_LOGGED_IN";
    case Kind::Timeout: return "MODELS_TIMEOUT";
    case Kind::Unavailable: return "MODELS_UNAVAILABLE";
  }
  // Reached only if `kind` holds a value outside the enumeration; the answer is then the same as
  // for Unavailable.
  return "MODELS_UNAVAILABLE";
}

std::string_view ModelsError::message() const {
  switch (kind) {
    case Kind::NotInstalled: return "harness not installed";
    case Kind::TooOld: return "harness too old to list models";
    case Kind::NotLoggedIn: return "harness not logged in";
    case Kind::Timeout: return "model list query timed out";
    case Kind::Unavailable: return "model list unavailable";
  }
  return "model list unavailable";
}

json::Value ModelsError::details() const {
  std::string url(harness::install_url(harness));
  if (kind == Kind::NotInstalled) {
    return harness::PrepareError{harness::PrepareError::NotInstalled{harness, std::move(url)}}.serialize();
  }
  if (kind == Kind::TooOld) {
    std::optional<std::string> min;
    // The minimum version stays unset when none is defined for the harness, and the record is
    // still produced.
    if (auto m = harness::min_version(harness)) min = std::string(*m);
    return harness::PrepareError{harness::PrepareError::Old{harness, version, std::move(min), std::move(url)}}
        .serialize();
  }
  json::Object o;
  o.push_back("reason", reason);
  return o;
}

bool looks_logged_out(std::string_view text) {
  return contains_any(ascii_lower(text), {"not logged in", "please log in", "please login", "run /login",
                                          "codex login", "claude login", "not authenticated", "unauthenticated"});
}

std::string cut(std::string_view text) {
  std::string_view head = unicode::utf8_prefix(text, 300);
  // Equal sizes mean that the prefix took in the whole text, so no ellipsis is added. A text of
  // 300 characters stays as it is, while one of 301 loses its last character to the "…".
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

ModelsError classify_exit(harness::HarnessKind kind, const std::optional<std::string>& version,
                          std::string_view error_output) {
  // An agent that rejects the option or subcommand it was started with is taken to be too old.
  // This is tested first, so it wins when the output also contains a login phrase.
  if (contains_any(ascii_lower(error_output),
                   {"unknown option", "unrecognized subcommand", "unexpected argument", "unknown command"})) {
    return ModelsError::too_old(kind, version);
  }
  std::string_view trimmed = unicode::trim(error_output);
  if (looks_logged_out(error_output)) return ModelsError::not_logged_in(cut(trimmed));
  return ModelsError::unavailable(std::string(harness::program(kind)) +
                                  " exited without returning the model list: " +
                                  (trimmed.empty() ? std::string("no output") : cut(trimmed)));
}

ModelsError codex_error(const json::Value& error, const std::optional<std::string>& version) {
  const json::Value* m = error.find("message");
  // A missing message becomes an empty text, which matches none of the phrases. Unless the code
  // decides, such an error ends as Unavailable.
  std::string message = m && m->is_string() ? m->as_string() : std::string();
  const json::Value* code = error.find("code");
  // -32601 is the JSON-RPC code for "method not found". The message is searched as well, so that
  // an agent reporting the same thing under another code is still recognised as too old.
  bool method_missing = code && code->is_i64() && code->as_i64() == -32601;
  if (method_missing || message.find("unknown variant") != std::string::npos ||
      ascii_lower(message).find("method not found") != std::string::npos) {
    return ModelsError::too_old(harness::HarnessKind::Codex, version);
  }
  if (looks_logged_out(message)) return ModelsError::not_logged_in(message);
  return ModelsError::unavailable("codex app-server returned an error: " + cut(unicode::trim(message)));
}

}  // namespace models
