// Folding feed changes into the session view and listing it for the local exec service.

#include "local_exec/discovery/view.h"

#include <algorithm>
#include <set>

namespace discovery::view {
namespace {

// Going through a set drops repeats and sorts the result: {"mcp", "exec", "exec"} kept against
// {"exec", "mcp"} gives {"exec", "mcp"}.
std::vector<std::string> roles_among(const std::vector<std::string>& roles, std::initializer_list<std::string_view> keep) {
  std::set<std::string> out;
  for (const auto& r : roles)
    if (std::find(keep.begin(), keep.end(), r) != keep.end()) out.insert(r);
  return {out.begin(), out.end()};
}

Src src_of(const SessionChange& c, std::initializer_list<std::string_view> keep) {
  return Src{c.state, c.project_id, c.updated_at, roles_among(c.roles, keep)};
}

// A range past the end of the text and a non-digit both give -1, which no real field can be, so a
// caller may read every field first and check them afterwards.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 in the Gregorian calendar. Years are counted from March, so a leap day
// falls at the end of its year. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
// 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> rfc3339_ms(std::string_view s) {
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = digits(s, 11, 2), mi = digits(s, 14, 2),
      se = digits(s, 17, 2);
  // The digit checks come first: a seconds field that was read proves at least 19 characters, so
  // the separator lookups after them stay in bounds. Second 60 is let through for leap seconds and
  // counts as the next minute's first.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60 ||
      s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    // The first digit is worth 100 ms, so ".5" is 500 and ".1239" is 123; from the fourth digit on
    // the scale is 0 and digits are only skipped.
    int scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ms += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  std::int64_t offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // Minutes ahead of UTC, subtracted below: 12:00 at "+02:00" gives 120 and ends as 10:00 UTC.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                      mi * 60 + se - offset_min * 60;
  return secs * 1000 + ms;
}

void apply(View& view, const SessionChange& change) {
  if (!change.source) return;
  if (*change.source == "session") {
    if (change.state == "deleted") {
      // The lease goes too, since list() would otherwise still show the id through its "dispatch"
      // role alone.
      view.session.erase(change.session_id);
      view.lease.erase(change.session_id);
      return;
    }
    // The entry is replaced whole, not merged: a field absent from this change clears the earlier
    // value, and a change with none of the kept roles leaves an entry without roles.
    view.session[change.session_id] = src_of(change, {"exec", "mcp"});
  } else if (*change.source == "dispatch_lease") {
    view.lease[change.session_id] = src_of(change, {"dispatch"});
  }
}

View baseline(const std::vector<ExecSessionRef>& sessions) {
  View v;
  for (const ExecSessionRef& s : sessions) {
    // A listed session without roles counts as an "exec" one; with an empty set, list() would drop
    // it.
    std::vector<std::string> roles = s.roles.empty() ? std::vector<std::string>{"exec"} : s.roles;
    v.session[s.session_id] = Src{s.state.empty() ? std::nullopt : std::optional(s.state), s.project_id, s.updated_at,
                                  roles_among(roles, {"exec", "mcp"})};
    // Only roles are known for the lease here, so state and time stay empty and list() uses the
    // session's time until a lease change brings one.
    v.lease[s.session_id] = Src{{}, {}, {}, roles_among(roles, {"dispatch"})};
  }
  return v;
}

std::vector<ExecSessionRef> list(const View& view) {
  std::set<std::string> ids;
  for (const auto& [id, _] : view.session) ids.insert(id);
  for (const auto& [id, _] : view.lease) ids.insert(id);
  std::vector<ExecSessionRef> out;
  for (const std::string& id : ids) {
    auto s = view.session.find(id);
    auto l = view.lease.find(id);
    const Src* session = s == view.session.end() ? nullptr : &s->second;
    const Src* lease = l == view.lease.end() ? nullptr : &l->second;
    // Only the session entry's state hides an id; a lease's own state is not consulted.
    if (session && (session->state == "deleted" || session->state == "archived")) continue;
    std::set<std::string> roles;
    if (session) roles.insert(session->roles.begin(), session->roles.end());
    if (lease) roles.insert(lease->roles.begin(), lease->roles.end());
    if (roles.empty()) continue;
    // Roles were found, so at least one of the two entries exists and the lease can be
    // dereferenced when there is no session.
    const Src& primary = session ? *session : *lease;
    ExecSessionRef ref;
    ref.session_id = id;
    ref.state = primary.state.value_or("");
    ref.roles.assign(roles.begin(), roles.end());
    ref.project_id = primary.project_id;
    const std::optional<std::string>* a = session ? &session->updated_at : nullptr;
    const std::optional<std::string>* b = lease ? &lease->updated_at : nullptr;
    if (a && *a && b && *b) {
      auto ta = rfc3339_ms(**a), tb = rfc3339_ms(**b);
      // The times are compared as instants, not text: 12:00+02:00 is earlier than 11:00Z. The
      // lease's text wins only when it is strictly later or the session's does not parse;
      // otherwise the session's stays.
      ref.updated_at = (!ta && tb) || (ta && tb && *tb > *ta) ? **b : **a;
    } else if (a && *a) {
      ref.updated_at = *a;
    } else if (b && *b) {
      ref.updated_at = *b;
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// Order matters, for sessions and for roles within them; two results of list() can be compared
// directly because both are sorted there. Lists of different lengths are unequal.
bool same_list(const std::vector<ExecSessionRef>& a, const std::vector<ExecSessionRef>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ExecSessionRef& x, const ExecSessionRef& y) {
    return x.session_id == y.session_id && x.state == y.state && x.roles == y.roles && x.updated_at == y.updated_at &&
           x.project_id == y.project_id && x.cwd_hint == y.cwd_hint;
  });
}

}  // namespace discovery::view
