// Writer of the local-run events.

#include "local_runs/run_events.h"

namespace local_runs {
namespace {

// Turns a local-run event into a JSON object by dispatching on the alternative its variant holds.
// The kind word comes from the variant's index and is written first, then one visitor lambda adds
// that alternative's own fields. Overloaded merges those lambdas into a single callable so that
// overload resolution picks the match.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

std::string_view LocalRunEvent::kind() const {
  // Order must follow the variant's alternatives, since the index picks the word: Resumed is
  // alternative 4, so it gives "resumed".
  static constexpr std::string_view kKinds[] = {
      "reclaimed", "uplink_error",          "delivery_failed", "forward_stopped",
      "resumed",   "harness_choice_needed", "quit_blocked"};
  // Catches a missing or extra word, but not two words swapped.
  static_assert(std::size(kKinds) == std::variant_size_v<decltype(variant)>);
  return kKinds[variant.index()];
}

json::Value LocalRunEvent::serialize() const {
  json::Object o;
  o.push_back("kind", std::string(kind()));
  // With no catch-all lambda, an alternative added without its own lambda here fails to compile.
  std::visit(Overloaded{
                 [&](const Reclaimed& e) {
                   o.push_back("sessionId", e.session_id);
                   o.push_back("runId", e.run_id);
                   o.push_back("currentControlEpoch",
                               e.current_control_epoch
                                   ? json::Value(static_cast<long long>(*e.current_control_epoch))
                                   : json::Value());
                 },
                 [&](const UplinkError& e) {
                   o.push_back("sessionId", e.session_id);
                   o.push_back("code", e.code);
                 },
                 [&](const DeliveryFailed& e) {
                   o.push_back("sessionId", e.session_id);
                   o.push_back("what", e.what);
                   o.push_back("reason", e.reason);
                 },
                 [&](const ForwardStopped& e) { o.push_back("code", e.code); },
                 [&](const Resumed& e) { o.push_back("sessionId", e.session_id); },
                 [&](const HarnessChoiceNeeded& e) {
                   o.push_back("sessionId", e.session_id);
                   o.push_back("options", harness::Detected::list_to_value(e.options));
                 },
                 [&](const QuitBlocked& e) {
                   o.push_back("sessions", harness::RunningSession::list_to_value(e.sessions));
                 },
             },
             variant);
  return o;
}

}  // namespace local_runs
