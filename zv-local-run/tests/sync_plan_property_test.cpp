// The planner against random cases: a base tree perturbed twice into a local and a cloud tree
// that touch the same paths, played through sessions as a runner would answer them, in a
// shuffled order, until a session ends without another round. Each seed must end within the
// rounds a run allows, lose no version, leave both sides agreeing except for the paths the run
// names as left out, and leave a further plan with nothing to do. A failing seed is shrunk to
// a small case and printed. TANDREL_PLAN_SEEDS (set by scripts/stress-tests.sh) runs more.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

#include "conflict/conflict_copy.h"
#include "filter.h"
#include "logging/log.h"
#include "sync_engine/conflict_copy.h"
#include "sync_engine/incoming.h"
#include "sync_engine/plan.h"

namespace sync_engine {
namespace {

constexpr std::uint64_t kLimit = 100;  // the file limit of the cases; a big file is over it

struct Version {
  std::string sha;
  std::uint64_t size = 1;
  std::uint32_t mode = 0644;
  friend bool operator==(const Version&, const Version&) = default;
};
using Tree = std::map<std::string, Version, std::less<>>;

// One change made to a side, replayed in order; a change that no longer fits its tree is
// passed over, so that shrinking may drop any of them.
struct Op {
  enum Kind : std::uint8_t { Edit, Delete, Move, CaseRename, FileToFolder, FolderToFile, Mode, Big, Repo, Add };
  Kind kind = Edit;
  std::uint32_t pick = 0;  // which path of the tree (modulo its size)
  std::string path;        // a new path (Move, Add)
  std::string sha;         // new content
};

struct Case {
  Tree base;
  std::vector<Op> local, cloud;
  std::uint32_t order = 0;  // seeds the shuffled order of the answers
};

const char* kind_name(Op::Kind k) {
  static const char* names[] = {"edit", "delete", "move", "case-rename", "file-to-folder", "folder-to-file",
                                "mode", "big", "repo", "add"};
  return names[k];
}

std::string sha_of(std::uint64_t n) {
  std::string s(64, '0');
  for (int i = 63; i >= 0 && n; --i, n >>= 4) s[i] = "0123456789abcdef"[n & 15];
  return s;
}

// No file at a folder of another, and no two paths the same.
bool fits(const Tree& t, std::string_view path) {
  if (t.contains(path)) return false;
  const std::string below = std::string(path) + "/";
  if (auto it = t.lower_bound(below); it != t.end() && it->first.starts_with(below)) return false;
  for (std::size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) {
    if (t.contains(path.substr(0, s))) return false;
  }
  return true;
}

std::string parent_of(const std::string& p) {
  const auto s = p.rfind('/');
  return s == std::string::npos ? std::string() : p.substr(0, s);
}

void apply(Tree& t, const Op& op) {
  if (op.kind == Op::Add || op.kind == Op::Repo) {
    if (op.kind == Op::Add) {
      if (fits(t, op.path)) t[op.path] = Version{op.sha, 1 + op.sha.back() % 50, 0644};
      return;
    }
    // A folder that git opens as a repository, under a name of its own.
    Tree next = t;
    for (const char* name : {"/HEAD", "/objects/o", "/refs/h"}) {
      const std::string p = op.path + name;
      if (!fits(next, p)) return;
      next[p] = Version{op.sha, 7, 0644};
    }
    t = std::move(next);
    return;
  }
  if (t.empty()) return;
  auto it = std::next(t.begin(), op.pick % t.size());
  const std::string path = it->first;
  Version v = it->second;
  switch (op.kind) {
    case Op::Edit:
      it->second.sha = op.sha;
      it->second.size = 1 + op.sha.back() % 50;
      return;
    case Op::Delete:
      t.erase(it);
      return;
    case Op::Move:
    case Op::CaseRename: {
      std::string to = op.path;
      if (op.kind == Op::CaseRename) {
        to = path;
        const auto at = to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1;
        to[at] = std::isupper(static_cast<unsigned char>(to[at])) ? static_cast<char>(std::tolower(to[at]))
                                                                  : static_cast<char>(std::toupper(to[at]));
      }
      t.erase(it);
      if (fits(t, to)) {
        t[to] = v;
      } else {
        t[path] = v;
      }
      return;
    }
    case Op::FileToFolder: {
      t.erase(it);
      t[path + "/in"] = Version{op.sha, 3, 0644};
      return;
    }
    case Op::FolderToFile: {
      const std::string dir = parent_of(path);
      if (dir.empty()) return;
      for (auto d = t.lower_bound(dir + "/"); d != t.end() && d->first.starts_with(dir + "/");) d = t.erase(d);
      if (fits(t, dir)) t[dir] = Version{op.sha, 5, 0644};
      return;
    }
    case Op::Mode:
      it->second.mode = it->second.mode == 0644 ? 0755 : 0644;
      return;
    case Op::Big:
      it->second.sha = op.sha;
      it->second.size = kLimit + 1 + op.sha.back() % 7;
      return;
    default:
      return;
  }
}

Tree side(const Case& c, const std::vector<Op>& ops) {
  Tree t = c.base;
  for (const Op& op : ops) apply(t, op);
  return t;
}

std::string random_path(std::mt19937& rng) {
  static const char* dirs[] = {"a", "b", "A"};
  static const char* files[] = {"f", "g", "F", "h.txt"};
  std::string p;
  const int depth = static_cast<int>(rng() % 3);
  for (int i = 0; i < depth; ++i) p += std::string(dirs[rng() % 3]) + "/";
  return p + files[rng() % 4];
}

Case generate(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uint64_t next_sha = 1;
  Case c;
  c.order = rng();
  const int files = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < files; ++i) {
    const std::string p = random_path(rng);
    if (fits(c.base, p)) c.base[p] = Version{sha_of(next_sha++), 1 + rng() % 50, rng() % 4 == 0 ? 0755u : 0644u};
  }
  // Both sides draw their picks from one pool, so that they often touch the same paths.
  std::vector<std::uint32_t> hot = {static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
  auto ops = [&] {
    std::vector<Op> out;
    const int n = static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      Op op;
      op.kind = static_cast<Op::Kind>(rng() % 10);
      op.pick = rng() % 3 == 0 ? static_cast<std::uint32_t>(rng()) : hot[rng() % hot.size()];
      op.path = op.kind == Op::Repo ? std::string(rng() % 2 ? "r" : "a/sample.git") : random_path(rng);
      // Now and then both sides write the same content.
      op.sha = sha_of(rng() % 4 == 0 ? 1000 + op.pick % 3 : next_sha++);
      out.push_back(op);
    }
    return out;
  };
  c.local = ops();
  c.cloud = ops();
  return c;
}

std::string describe(const Case& c) {
  std::ostringstream o;
  o << "base:";
  for (const auto& [p, v] : c.base) o << " " << p << "=" << v.sha.substr(60) << "/" << std::oct << v.mode << std::dec;
  for (auto [name, ops] : {std::pair{"local", &c.local}, std::pair{"cloud", &c.cloud}}) {
    o << "\n" << name << ":";
    for (const Op& op : *ops) {
      o << " " << kind_name(op.kind) << "(#" << op.pick << (op.path.empty() ? "" : " " + op.path) << " "
        << op.sha.substr(60) << ")";
    }
  }
  o << "\norder: " << c.order;
  return o.str();
}

LocalManifest manifest_of(const Tree& t) {
  LocalManifest m;
  for (const auto& [p, v] : t) {
    m[p] = LocalEntry{v.sha, v.size, 0, v.mode, false};
    for (std::string d = parent_of(p); !d.empty(); d = parent_of(d)) {
      m.emplace(d, LocalEntry{std::string(kDirMarker), 0, 0, 0755, true});
    }
  }
  return m;
}

// Whether a parent folder of `path` is a file in `t`.
bool file_on_the_way(const Tree& t, std::string_view path) {
  for (std::size_t s = path.find('/'); s != std::string::npos; s = path.find('/', s + 1)) {
    if (t.contains(path.substr(0, s))) return true;
  }
  return false;
}
bool folder_at(const Tree& t, std::string_view path) {
  const std::string below = std::string(path) + "/";
  auto it = t.lower_bound(below);
  return it != t.end() && it->first.starts_with(below);
}

struct World {
  Direction direction = Direction::Push;
  Tree local, cloud;
  SyncBase base;
  SyncSummary summary;
};

SessionBook book_of(const World& w) {
  SessionBook b;
  b.direction = w.direction;
  b.file_limit = kLimit;
  b.local = manifest_of(w.local);
  for (const auto& [p, e] : manifest_of(w.cloud)) {
    b.runner[p] = RemoteEntry{e.sha256, e.size, e.is_dir ? std::nullopt : std::optional<std::uint32_t>(e.mode)};
  }
  b.local_sent = true;
  b.runner_complete = true;
  return b;
}

// One session: the plan, then the runner's changes (one for every cloud file the local side
// lacks or holds otherwise) and the answers to our pushes, in a shuffled order. Returns an
// error text when the session cannot end, else whether it asks for another round.
std::expected<bool, std::string> session(World& w, std::mt19937& rng) {
  SessionBook book = book_of(w);
  book.plan(w.base, w.summary);
  const zv_filter::Filter filter = zv_filter::Filter::with_version(false, 2);
  const conflict::CopyStamp stamp = conflict::CopyStamp::from_unix_ms(0);
  std::vector<IncomingChange> changes;
  for (const auto& [p, v] : w.cloud) {
    auto l = w.local.find(p);
    if (l != w.local.end() && l->second.sha == v.sha) continue;
    IncomingChange c;
    c.id = "r" + std::to_string(changes.size());
    c.path = p;
    c.op = "put";
    c.sha256 = v.sha;
    c.size = v.size;
    c.mode = v.mode;
    changes.push_back(c);
  }
  std::shuffle(changes.begin(), changes.end(), rng);

  // The session's own decision on each change, carried out on the trees.
  auto take_change = [&](const IncomingChange& c) {
    const auto look = [&] {
      LocalView view;
      if (file_on_the_way(w.local, c.path)) {
        view.state = std::unexpected(TargetError::NotADirectory);
        view.file_on_the_way = true;
      } else if (folder_at(w.local, c.path)) {
        view.state = std::optional<std::string>(kDirMarker);
      } else if (auto l = w.local.find(c.path); l != w.local.end()) {
        view.state = std::optional<std::string>(l->second.sha);
      }
      return view;
    }();
    ChangeAction a = decide_change(book, w.base, c, filter, "dev_here", nullptr);
    if (a.kind == ChangeAction::Kind::Look) a = decide_change(book, w.base, c, filter, "dev_here", &look);
    take_action(book, w.base, w.summary, c, a);
    const Version incoming{c.sha256, c.size, c.mode};
    if (a.kind == ChangeAction::Kind::ReceiveCopy) {
      auto copy = pick_copy_path(c.path, stamp, [&](const std::string& p) {
        return book.local.contains(p) || book.runner.contains(p) || w.local.contains(p) || !fits(w.local, p);
      });
      if (copy) {
        w.local[*copy] = incoming;
        ConflictInfo info;
        info.path = c.path;
        info.copy_path = *copy;
        info.copy_side = "cloud";
        w.summary.conflicts.push_back(info);
        book.queue.push_back(Out{info, *copy, c.sha256, std::string(), c.size, c.mode, 0, false});
        if (book.direction == Direction::Pull && !c.requires_confirm) w.base.insert_or_assign(c.path, c.sha256);
      } else {
        a = ChangeAction{ChangeAction::Kind::Reject, "path_invalid"};
      }
    }
    if (a.kind == ChangeAction::Kind::Receive) {
      w.local[c.path] = incoming;
      w.base.insert_or_assign(c.path, c.sha256);
      w.summary.skipped.remove(c.path);
      ++w.summary.pulled;
    }
    if (a.kind == ChangeAction::Kind::Reject) book.refused(c.path, a.code, w.summary);
    book.settle(c.path);
  };
  // The runner takes a put whose base is what it holds, where no folder and no file stands in
  // the way; a delete of what it holds.
  auto answer_push = [&](Out out) {
    auto at = w.cloud.find(out.path);
    const std::string held = at == w.cloud.end() ? std::string() : at->second.sha;
    bool ok = out.base_sha256 == held;
    if (!out.del) ok = ok && !folder_at(w.cloud, out.path) && !file_on_the_way(w.cloud, out.path);
    if (!ok) {
      book.on_rejected(std::move(out), "conflict", w.summary);
      return;
    }
    if (out.del) {
      w.cloud.erase(out.path);
    } else {
      w.cloud[out.path] = Version{out.sha256, out.size, out.mode};
    }
    book.on_acked(out, w.base, w.summary);
  };

  std::size_t next_change = 0;
  for (int steps = 0; steps < 10'000; ++steps) {
    if (book.finished(true) && next_change == changes.size()) return book.another_round;
    const bool can_push = !book.queue.empty();
    const bool can_take = next_change < changes.size();
    if (!can_push && !can_take) {
      std::string why = "the session cannot end: waiting for";
      for (const auto& p : book.to_receive) {
        if (!book.settled.contains(p)) why += " " + p;
      }
      for (const auto& [p, _] : book.deferred) why += " deferred:" + p;
      return std::unexpected(why);
    }
    if (can_push && (!can_take || rng() % 2)) {
      auto it = book.queue.begin() + static_cast<std::ptrdiff_t>(rng() % book.queue.size());
      Out out = std::move(*it);
      book.queue.erase(it);
      answer_push(std::move(out));
    } else {
      take_change(changes[next_change++]);
    }
  }
  return std::unexpected("the session never ends");
}

// Whether `sha` of `path` survives in `t`: at the path, or in a conflict copy of it.
bool kept_in(const Tree& t, const std::string& path, const std::string& sha) {
  if (auto it = t.find(path); it != t.end() && it->second.sha == sha) return true;
  for (const auto& [p, v] : t) {
    if (v.sha == sha && is_cloud_copy_of(path, p)) return true;
  }
  return false;
}

bool left_out(const SyncSummary& s, const std::string& path) {
  for (const auto& [p, _] : s.skipped.entries()) {
    if (p == path || path.starts_with(p + "/") || p.starts_with(path + "/") || p == ".") return true;
  }
  return false;
}

// Empty when the case holds; else what went wrong. A pull takes the cloud's changes only: it
// pushes no local change (the copy of a cloud version it keeps goes up, as in a push), and the
// sides are not expected to agree where this computer changed a path.
std::string check(const Case& c, Direction direction) {
  World w;
  w.direction = direction;
  w.base = {};
  for (const auto& [p, v] : c.base) w.base[p] = v.sha;
  w.local = side(c, c.local);
  w.cloud = side(c, c.cloud);
  const Tree local0 = w.local, cloud0 = w.cloud;
  std::mt19937 rng(c.order);
  constexpr int kRounds = 3;  // as a run allows
  int round = 0;
  for (;; ++round) {
    if (round == kRounds) return "no end within " + std::to_string(kRounds) + " rounds";
    auto r = session(w, rng);
    if (!r) return "round " + std::to_string(round) + ": " + r.error();
    if (!*r) break;
  }
  // No version lost: what either side changed or made is still there, at its name or in a copy.
  for (const auto& [tree, name] : {std::pair{&local0, "local"}, std::pair{&cloud0, "cloud"}}) {
    for (const auto& [p, v] : *tree) {
      if (c.base.contains(p) && c.base.at(p).sha == v.sha) continue;
      if (!kept_in(w.local, p, v.sha) && !kept_in(w.cloud, p, v.sha)) {
        return std::string(name) + " version of " + p + " (" + v.sha.substr(60) + ") lost";
      }
    }
  }
  // Both sides agree, except for what the run names, and the cloud's deletions, which this
  // tier never applies here (the local file then stays as agreed).
  if (direction == Direction::Pull) {
    SessionBook again = book_of(w);
    SyncSummary more;
    SyncBase base = w.base;
    again.plan(base, more);
    if (!again.queue.empty() || !again.deferred.empty()) return "a pull plans a push";
    if (w.summary.deleted > 0) return "a pull deleted in the cloud";
    return {};
  }
  std::set<std::string> all;
  for (const auto& [p, _] : w.local) all.insert(p);
  for (const auto& [p, _] : w.cloud) all.insert(p);
  for (const std::string& p : all) {
    auto l = w.local.find(p);
    auto r = w.cloud.find(p);
    const bool same_content = l != w.local.end() && r != w.cloud.end() && l->second.sha == r->second.sha;
    // Whether the file may be run counts as content does.
    if (same_content && ((l->second.mode ^ r->second.mode) & 0111) == 0) continue;
    if (left_out(w.summary, p)) continue;
    auto b = w.base.find(p);
    if (l != w.local.end() && r == w.cloud.end() && b != w.base.end() && b->second == l->second.sha) continue;
    return "the sides differ at " + p + " (local " + (l == w.local.end() ? "-" : l->second.sha.substr(60)) +
           ", cloud " + (r == w.cloud.end() ? "-" : r->second.sha.substr(60)) + ") and the run does not name it";
  }
  // A further plan has nothing to do.
  SessionBook again = book_of(w);
  SyncSummary more;
  SyncBase base = w.base;
  again.plan(base, more);
  for (const Out& o : again.queue) return "a further plan pushes " + o.path;
  // A local change that waits for the runner's version, which is refused again, stays named.
  for (const auto& [p, _] : again.deferred) {
    if (!left_out(w.summary, p)) return "a further plan waits to push " + p;
  }
  for (const auto& p : again.to_receive) {
    if (!left_out(w.summary, p)) return "a further plan waits for " + p;
  }
  return {};
}

std::string check(const Case& c) {
  for (Direction d : {Direction::Push, Direction::Pull}) {
    if (std::string failed = check(c, d); !failed.empty()) return (d == Direction::Pull ? "pull: " : "push: ") + failed;
  }
  return {};
}

// Drops base files and changes one at a time while the case still fails.
Case shrink(Case c) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (auto* ops : {&c.local, &c.cloud}) {
      for (std::size_t i = 0; i < ops->size(); ++i) {
        Case t = c;
        auto* tops = ops == &c.local ? &t.local : &t.cloud;
        tops->erase(tops->begin() + static_cast<std::ptrdiff_t>(i));
        if (!check(t).empty()) {
          c = std::move(t);
          smaller = true;
          break;
        }
      }
    }
    for (auto it = c.base.begin(); !smaller && it != c.base.end(); ++it) {
      Case t = c;
      t.base.erase(it->first);
      if (!check(t).empty()) {
        c = std::move(t);
        smaller = true;
      }
    }
  }
  return c;
}

struct QuietLogs {
  QuietLogs() : old(logging::set_sink([](std::string_view) {})) {}
  ~QuietLogs() { logging::set_sink(old); }
  logging::Sink old;
};

TEST(SyncPlanProperty, RandomTreesSettleWithoutLosingAVersion) {
  std::uint32_t seeds = 2000;
  if (const char* n = std::getenv("TANDREL_PLAN_SEEDS")) seeds = static_cast<std::uint32_t>(std::strtoul(n, nullptr, 10));
  QuietLogs quiet;
  int failures = 0;
  for (std::uint32_t seed = 1; seed <= seeds && failures < 3; ++seed) {
    const Case c = generate(seed);
    const std::string failed = check(c);
    if (failed.empty()) continue;
    ++failures;
    const Case small = shrink(c);
    ADD_FAILURE() << "seed " << seed << ": " << failed << "\nshrunk to: " << check(small) << "\n" << describe(small);
  }
}

}  // namespace
}  // namespace sync_engine
