// Writers of the local-run status.

#include "local_runs/run_status.h"

namespace local_runs {

// Builds the status answer as nested JSON: LocalRunStatus embeds the active run's own object and
// turns the forwarding state into its word through name(). Both writers only read their fields, so
// they need no order of calls.
std::string_view name(Forwarding state) {
  switch (state) {
    case Forwarding::Off: return "off";
    case Forwarding::Connecting: return "connecting";
    case Forwarding::Connected: return "connected";
  }
  return "off";
}

json::Value ActiveView::serialize() const {
  json::Object o;
  o.reserve(4);
  o.push_back("sessionId", session_id);
  o.push_back("runId", run_id);
  o.push_back("controlEpoch", static_cast<long long>(control_epoch));
  o.push_back("reclaimed", reclaimed);
  return o;
}

json::Value LocalRunStatus::serialize() const {
  json::Object o;
  o.reserve(4);
  // Without an active run the key stays, holding null.
  o.push_back("active", active ? active->serialize() : json::Value());
  o.push_back("pending", pending);
  o.push_back("reclaimed", reclaimed);
  o.push_back("forwarding", std::string(name(forwarding)));
  return o;
}

}  // namespace local_runs
