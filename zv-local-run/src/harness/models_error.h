// Why a model list could not be had, with the code, message and details the desktop gets, and
// the rules that read the agent's own words (error output, JSON-RPC errors) into one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "harness/harness_kind.h"
#include "json/value.h"

namespace models {

struct ModelsError {
  enum class Kind { NotInstalled, TooOld, NotLoggedIn, Timeout, Unavailable };
  Kind kind = Kind::Unavailable;
  harness::HarnessKind harness = harness::HarnessKind::ClaudeCode;  // NotInstalled, TooOld
  std::optional<std::string> version;                             // TooOld
  std::string reason;                                             // the last three

  static ModelsError not_installed(harness::HarnessKind k);
  static ModelsError too_old(harness::HarnessKind k, std::optional<std::string> version);
  static ModelsError not_logged_in(std::string reason);
  static ModelsError timeout(std::string reason);
  static ModelsError unavailable(std::string reason);

  std::string_view code() const;
  std::string_view message() const;
  // The preparation-error record for the first two, {"reason"} for the others.
  json::Value details() const;

  friend bool operator==(const ModelsError&, const ModelsError&) = default;
};

// One of the phrases by which an agent says nobody is logged in (ASCII case ignored).
bool looks_logged_out(std::string_view text);
// The error of an agent that ended without answering, judged by its error output only.
ModelsError classify_exit(harness::HarnessKind kind, const std::optional<std::string>& version,
                          std::string_view error_output);
// The error of a Codex JSON-RPC error answer (its "error" member).
ModelsError codex_error(const json::Value& error, const std::optional<std::string>& version);
// The first 300 characters and "…" when the text is longer.
std::string cut(std::string_view text);

}  // namespace models
