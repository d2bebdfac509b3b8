// The reader of the approval answer params, whose answer keys stand at the params' own level.

#include "params/service_params.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "json/refusal.h"

namespace tandrel {

bool json_read(json::tag<AnswerApprovalParams>, const json::Value& v, AnswerApprovalParams& out,
               json::Mapper& m) {
  static constexpr std::array<std::string_view, 4> kArgKeys = {"approval_id", "decision",
                                                               "answer", "remember"};
  const json::Object* o = v.if_object();
  if (o == nullptr) return m.fail(json::invalid_type(json::found_text(v), "struct P"));
  // "session_id" is judged as it comes; the answer's members wait until the walk is over,
  // so a faulty answer key is only reported once "session_id" is known to be there.
  json::Object answer;
  bool seen = false;
  for (const auto& [key, val] : *o) {
    if (key == "session_id") {
      if (seen) return m.fail(json::duplicate_field(key));
      seen = true;
      if (!m.read_member(key, val, out.session_id)) return false;
    } else if (std::find(kArgKeys.begin(), kArgKeys.end(), key) != kArgKeys.end()) {
      answer.push_back(key, val);
    }
  }
  if (!seen) return m.fail(json::missing_field("session_id"));
  return m.read(json::Value(std::move(answer)), out.args);
}

}  // namespace tandrel
