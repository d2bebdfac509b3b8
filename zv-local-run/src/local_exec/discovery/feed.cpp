// Feed notices and pulls: changes beyond the cursor applied in rev order, a reset answer
// rebuilding the view from its session list.

#include "local_exec/discovery/feed.h"

#include <algorithm>
#include <limits>

#include "local_exec/discovery/abandon.h"
#include "local_exec/discovery/view.h"

namespace discovery::feed {
namespace {

// Decides what a notice means for the cursor and pulls the feed page by page. Both paths use one
// filter that drops revisions at or below the cursor and sorts the rest, so an item sent again
// after the cursor passed it is not applied twice. Deciding changes nothing, and pulling works on
// copies of cursor and view that are stored together at the end.
std::vector<SessionChange> after(const std::vector<SessionChange>& items, std::int64_t cursor) {
  std::vector<SessionChange> out;
  for (const SessionChange& c : items)
    if (c.rev > cursor) out.push_back(c);
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rev < b.rev; });
  return out;
}

}  // namespace

Outcome receive(std::int64_t cursor, const MuxNotify& notice) {
  if (!notice.rev) return {Outcome::Kind::Pull, false, {}, 0};
  if (*notice.rev <= cursor) return {};
  // Without prev_rev the largest value stands in, which leads to a pull not marked as a gap. At
  // cursor 10, a notice with prev_rev 12 and rev 13 is a gap, while prev_rev 10 and rev 13 can be
  // applied if it has items.
  std::int64_t prev = notice.prev_rev.value_or(std::numeric_limits<std::int64_t>::max());
  if (prev > cursor) return {Outcome::Kind::Pull, notice.prev_rev.has_value(), {}, 0};
  if (!notice.items) return {Outcome::Kind::Pull, false, {}, 0};
  return {Outcome::Kind::Apply, false, after(*notice.items, cursor), *notice.rev};
}

boost::asio::awaitable<std::expected<Pulled, ChangesError>> pull(Discovery& d, StrategyState& st,
                                                                 const rt::CancelToken& cancel) {
  std::optional<std::int64_t> cursor = st.cursor;
  View view = st.view;
  Pulled out;
  for (;;) {
    auto call = rt::until_cancelled(cancel, abandonable(d.api->session_changes(ChangesRequest{cursor, kPageLimit}), d.api));
    auto answer = co_await std::move(call);
    if (!answer) co_return std::unexpected(ChangesError{false, "cancelled"});
    if (!*answer) co_return std::unexpected(std::move(answer->error()));
    const ChangesResponse& page = **answer;
    ++out.pages;
    if (page.reset) {
      view = view::baseline(page.sessions.value_or(std::vector<ExecSessionRef>{}));
      out.reset = true;
    } else {
      auto changes = after(page.items, cursor.value_or(0));
      out.applied += changes.size();
      for (const SessionChange& c : changes) view::apply(view, c);
    }
    std::optional<std::int64_t> previous = cursor;
    cursor = page.head_rev;
    // An answer that does not move the cursor forward ends the loop even with more set. Reaching
    // kMaxPages still stores the progress made.
    if ((!previous || *previous < page.head_rev) && page.more && out.pages < kMaxPages) continue;
    break;
  }
  st.cursor = cursor;
  st.view = std::move(view);
  co_return out;
}

}  // namespace discovery::feed
