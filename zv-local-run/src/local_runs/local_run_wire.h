// The local-run records exchanged with the server: a message typed in the cloud with its
// attachments, an approval answer, and the server's answer to registering a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace local_runs {

struct Attachment {
  std::string kind;
  std::string ref;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;  // the server's unit, carried unchanged
};

struct ClientMessage {
  std::string client_msg_id;  // "clientMsgId"
  std::string session_id;
  std::optional<std::string> text;
  std::vector<Attachment> attachments;
  std::optional<std::int64_t> control_epoch;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
};

// The decision word is judged by the agent adapter, not here.
struct AnswerApprovalArgs {
  std::string approval_id;
  std::string decision;
  std::optional<std::string> answer;
  std::optional<bool> remember;
};

struct LocalRun {
  std::string run_id;
  std::int64_t control_epoch = 0;
};

}  // namespace local_runs
