// The vocabulary of a confirmation question: which kind of operation asks, the request context
// that travels to the cloud, one question, and a session's desktop route.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace local_exec {

class RemoteConfirms;

enum class SensitiveOp { Read, Write, Exec };

// "read", "write" or "exec".
std::string_view to_word(SensitiveOp op);

// What one exec-channel request tells the cloud user about itself.
struct ConfirmCtx {
  std::string request_id;
  std::string op;  // the request's operation name
  std::optional<std::string> command;
  std::optional<std::string> agent_purpose;
  std::shared_ptr<RemoteConfirms> confirms;
};

// One question. Its texts from outside (purpose, command) are already as a person is shown them
// (`unicode::shown_text`); the path is shown so by each route once it is shortened.
struct ConfirmAsk {
  std::string reason;
  std::optional<std::string> agent_purpose;
  std::filesystem::path path;
  // The command line of an "exec" request, its first 500 characters.
  std::optional<std::string> command;
  // Set by the winner of a race between routes, so a route still waiting gives up.
  std::shared_ptr<std::atomic<bool>> dismissed;
  SensitiveOp op = SensitiveOp::Read;

  bool is_dismissed() const { return dismissed && dismissed->load(); }
};

// A session's desktop route: blocks until it has a decision; true allows. Empty when the
// session has none.
using DesktopConfirm = std::function<bool(const ConfirmAsk&)>;

}  // namespace local_exec
