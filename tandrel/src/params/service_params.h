// Params of the device, harness, local-run and handoff methods that the host serves itself.
// Harness kinds, sides and permission modes are plain strings here; the handlers judge them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "harness/local_run_wire.h"
#include "json/record.h"

namespace tandrel {

// A refusal is not an error here: the handler goes on with refresh false.
struct DevicesRegisterParams {
  bool refresh = false;

  friend auto json_record(json::tag<DevicesRegisterParams>) {
    return json::record("P", json::defaulted("refresh", &DevicesRegisterParams::refresh));
  }
};

struct DevicesRevokeParams {
  std::string device_id;

  friend auto json_record(json::tag<DevicesRevokeParams>) {
    return json::record("P", json::required("device_id", &DevicesRevokeParams::device_id));
  }
};

struct HarnessModelsParams {
  std::string kind;
  bool refresh = false;

  friend auto json_record(json::tag<HarnessModelsParams>) {
    return json::record("P", json::required("kind", &HarnessModelsParams::kind),
                        json::defaulted("refresh", &HarnessModelsParams::refresh));
  }
};

struct SetDefaultHarnessParams {
  std::string kind;

  friend auto json_record(json::tag<SetDefaultHarnessParams>) {
    return json::record("P", json::required("kind", &SetDefaultHarnessParams::kind));
  }
};

// Also read when the helper resumes a run itself, from {"session_id", "harness"?}.
struct LocalRunStartParams {
  std::string session_id;
  std::optional<local_runs::ClientMessage> initial_message;
  std::optional<std::string> model;
  std::optional<std::string> harness;

  friend auto json_record(json::tag<LocalRunStartParams>) {
    return json::record("P", json::required("session_id", &LocalRunStartParams::session_id),
                        json::optional("initial_message", &LocalRunStartParams::initial_message),
                        json::optional("model", &LocalRunStartParams::model),
                        json::optional("harness", &LocalRunStartParams::harness));
  }
};

struct LocalRunSendParams {
  std::string session_id;
  local_runs::ClientMessage message;

  friend auto json_record(json::tag<LocalRunSendParams>) {
    return json::record("P", json::required("session_id", &LocalRunSendParams::session_id),
                        json::required("message", &LocalRunSendParams::message));
  }
};

// "local_run.stop", "local_exec.prepare", "local_exec.start" and "local_exec.revoke".
struct SessionIdParams {
  std::string session_id;

  friend auto json_record(json::tag<SessionIdParams>) {
    return json::record("P", json::required("session_id", &SessionIdParams::session_id));
  }
};

// "local_run.answer_approval": the answer's keys stand beside "session_id", not nested, so
// this record has its own reader and no array form.
struct AnswerApprovalParams {
  std::string session_id;
  local_runs::AnswerApprovalArgs args;
};
bool json_read(json::tag<AnswerApprovalParams>, const json::Value& v, AnswerApprovalParams& out,
               json::Mapper& m);

struct HandoffStartParams {
  std::string session_id;
  std::string to_side;
  std::optional<std::string> local_permission_mode;

  friend auto json_record(json::tag<HandoffStartParams>) {
    return json::record("P", json::required("session_id", &HandoffStartParams::session_id),
                        json::required("to_side", &HandoffStartParams::to_side),
                        json::optional("local_permission_mode",
                                       &HandoffStartParams::local_permission_mode));
  }
};

struct HandoffExportParams {
  std::string session_id;
  std::filesystem::path path;

  friend auto json_record(json::tag<HandoffExportParams>) {
    return json::record("P", json::required("session_id", &HandoffExportParams::session_id),
                        json::required("path", &HandoffExportParams::path));
  }
};

}  // namespace tandrel
