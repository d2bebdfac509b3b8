// Readers and writers of the local-run wire records.

#include "harness/local_run_wire.h"

#include "json/object_builder.h"

namespace local_runs {

// Which keys must be present is decided by json_record in the header, while serialize below lists
// the keys again by hand, so a new field has to be entered in both places or it is read and then
// lost on writing.
std::expected<Attachment, json::ReadError> Attachment::from_value(const json::Value& v) {
  return json::read_detailed<Attachment>(v);
}

json::Value Attachment::serialize() const {
  return json::ObjectBuilder(4)
      .add("kind", kind)
      .add("ref", ref)
      .add_or_omit("name", name)
      .add_or_omit("size", size)
      .take();
}

std::expected<ClientMessage, json::ReadError> ClientMessage::from_value(const json::Value& v) {
  return json::read_detailed<ClientMessage>(v);
}

json::Value ClientMessage::serialize() const {
  return json::ObjectBuilder(7)
      .add("clientMsgId", client_msg_id)
      .add("session_id", session_id)
      .add_or_omit("text", text)
      .add_nonempty("attachments", attachments)
      .add_or_omit("control_epoch", control_epoch)
      .add_or_omit("model", model)
      .add_or_omit("reasoning_effort", reasoning_effort)
      .take();
}

std::expected<AnswerApprovalArgs, json::ReadError> AnswerApprovalArgs::from_value(
    const json::Value& v) {
  return json::read_detailed<AnswerApprovalArgs>(v);
}

std::expected<LocalRun, json::ReadError> LocalRun::from_value(const json::Value& v) {
  return json::read_detailed<LocalRun>(v);
}

}  // namespace local_runs
