// Confirmations asked of the desktop user: the "local_exec.confirm" question, the answer of
// "local_exec.confirm_answer", and the withdrawal of a question nobody answered in time.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "json/value.h"
#include "local_exec/answer_slot.h"
#include "local_exec/policy/confirm_ask.h"
#include "rpc_error.h"
#include "rt/clock.h"
#include "rt/queue.h"

namespace m3 {

class Confirms {
 public:
  explicit Confirms(std::shared_ptr<rt::Clock> clock = rt::system_clock());

  // Blocks the calling thread until an answer, the time limit or the ask's dismissal (checked
  // every 100 ms); true allows.
  bool ask(const rt::Sender<json::Value>& out, std::string_view session_id, const local_exec::ConfirmAsk& ask,
           std::string_view home, std::chrono::milliseconds timeout);
  // "NOT_FOUND" "confirm expired or unknown" unless the question still waits.
  std::expected<void, tandrel::RpcError> answer(const std::string& id, bool allow);

 private:
  std::shared_ptr<rt::Clock> clock_;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<local_exec::AnswerSlot<bool>>> pending_;
};

}  // namespace m3
