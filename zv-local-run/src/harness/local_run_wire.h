// The local-run records exchanged with the server: a message typed in the cloud with its
// attachments, an approval answer, and the server's answer to registering a run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace local_runs {

struct Attachment {
  std::string kind;
  std::string ref;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;  // the server's unit, carried unchanged

  static std::expected<Attachment, json::ReadError> from_value(const json::Value& v);
  // Absent "name" and "size" are left out, never null.
  json::Value serialize() const;

  friend auto json_record(json::tag<Attachment>) {
    return json::record("Attachment", json::required("kind", &Attachment::kind),
                        json::required("ref", &Attachment::ref),
                        json::optional("name", &Attachment::name),
                        json::optional("size", &Attachment::size));
  }
};

struct ClientMessage {
  std::string client_msg_id;  // "clientMsgId"
  std::string session_id;
  std::optional<std::string> text;
  std::vector<Attachment> attachments;
  std::optional<std::int64_t> control_epoch;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;

  static std::expected<ClientMessage, json::ReadError> from_value(const json::Value& v);
  // Absent keys and an empty attachment list are left out, never null.
  json::Value serialize() const;

  friend auto json_record(json::tag<ClientMessage>) {
    return json::record("ClientMessage",
                        json::required("clientMsgId", &ClientMessage::client_msg_id),
                        json::required("session_id", &ClientMessage::session_id),
                        json::optional("text", &ClientMessage::text),
                        json::defaulted("attachments", &ClientMessage::attachments),
                        json::optional("control_epoch", &ClientMessage::control_epoch),
                        json::optional("model", &ClientMessage::model),
                        json::optional("reasoning_effort", &ClientMessage::reasoning_effort));
  }
};

// The decision word is judged by the agent adapter, not here. Never written.
struct AnswerApprovalArgs {
  std::string approval_id;
  std::string decision;
  std::optional<std::string> answer;
  std::optional<bool> remember;

  static std::expected<AnswerApprovalArgs, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<AnswerApprovalArgs>) {
    return json::record("AnswerApprovalArgs",
                        json::required("approval_id", &AnswerApprovalArgs::approval_id),
                        json::required("decision", &AnswerApprovalArgs::decision),
                        json::optional("answer", &AnswerApprovalArgs::answer),
                        json::optional("remember", &AnswerApprovalArgs::remember));
  }
};

// Never written.
struct LocalRun {
  std::string run_id;
  std::int64_t control_epoch = 0;

  static std::expected<LocalRun, json::ReadError> from_value(const json::Value& v);

  friend auto json_record(json::tag<LocalRun>) {
    return json::record("LocalRun", json::required("run_id", &LocalRun::run_id),
                        json::required("control_epoch", &LocalRun::control_epoch));
  }
};

}  // namespace local_runs
