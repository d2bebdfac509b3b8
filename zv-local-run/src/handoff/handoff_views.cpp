// Writers of the handoff views and events.

#include "handoff/handoff_views.h"

namespace handoff {
namespace {

using json::or_null;

}  // namespace

// Builds views from server records and writes views, status answers and events as JSON. The status
// answer and the "updated" event both embed HandoffView::serialize, so a change to its keys
// reaches both.
HandoffView HandoffView::from_handoff(const Handoff& h) {
  return HandoffView{
      .handoff_id = h.handoff_id,
      .session_id = h.session_id,
      .to_side = h.to_side,
      .status = h.status,
      .failure = h.failure,
      .error = std::nullopt,
      .reason = std::nullopt,
      .details = std::nullopt,
  };
}

json::Value HandoffView::serialize() const {
  json::Object o;
  o.reserve(8);
  o.push_back("handoffId", handoff_id);
  o.push_back("sessionId", session_id);
  o.push_back("toSide", to_side);
  o.push_back("status", status);
  // or_null keeps the key in the object with a null value, unlike "details" below, whose key is
  // omitted.
  o.push_back("failure", or_null(failure));
  o.push_back("error", or_null(error));
  o.push_back("reason", or_null(reason));
  if (details) o.push_back("details", *details);
  return o;
}

json::Value HandoffStatusView::serialize() const {
  json::Array views;
  views.reserve(handoffs.size());
  for (const HandoffView& v : handoffs) views.push_back(v.serialize());
  json::Object o;
  o.reserve(2);
  o.push_back("handoffs", std::move(views));
  o.push_back("reclaimed", ReclaimedSession::list_to_value(reclaimed));
  return o;
}

json::Value HandoffEvent::serialize() const {
  json::Object o;
  o.reserve(2);
  if (const Updated* u = std::get_if<Updated>(&variant)) {
    o.push_back("kind", "updated");
    o.push_back("handoff", u->handoff.serialize());
  } else {
    o.push_back("kind", "reclaimed");
    // With two alternatives, not Updated means Reclaimed. A third alternative would make std::get
    // throw here, so it needs its own branch.
    o.push_back("session", std::get<Reclaimed>(variant).session.serialize());
  }
  return o;
}

}  // namespace handoff
