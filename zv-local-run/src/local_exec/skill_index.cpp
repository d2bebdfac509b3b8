// Reading a skill source for the "skill_index" request: a single SKILL.md at the top, or the
// skills and commands folders of a plugin, then the passes that fit the index into its budget.

#include "local_exec/skill_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "json/write.h"
#include "local_exec/fileops/item_folder.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "posix/unique_fd.h"
#include "unicode/text.h"
#include "zv_discovery/frontmatter.h"
#include "zv_redact/redactor.h"

namespace skill_index {

namespace fs = std::filesystem;
using local_exec::OpError;

namespace {

// Turns a skill source folder into one JSON index that fits a byte budget. run_skill_index
// resolves the requested source and passes it to build_index, which opens the folder once and
// reads either the single skill at its root or the skills and commands below it into memory.
// listing then renders those same records again and again, with less content in later passes,
// until a result fits. A skill or command text that cannot be read fails the whole request, while
// a folder that cannot be listed during a walk is passed over.
constexpr std::size_t kMaxSkills = 50;
constexpr std::size_t kMaxCommands = 100;
constexpr std::size_t kNameChars = 128;
constexpr std::size_t kDescriptionChars = 1024;
constexpr std::size_t kCommandNameChars = 64;
constexpr std::size_t kMaxFiles = 200;
constexpr std::uint64_t kMaxWalked = 20'000;
// Tried from the largest down, so the first cap that fits keeps the most text. Command bodies hold
// at most 16,384 bytes once read, so the first two caps shorten only skill texts.
constexpr std::array<std::size_t, 7> kContentCaps{32'768, 16'384, 8'192, 4'096, 2'048, 1'024, 256};

OpError err(std::string_view code, std::string message) { return OpError{std::string(code), std::move(message)}; }

std::string path_text(const fs::path& p) { return unicode::utf8_lossy(p.native()); }

std::string os_error_text(int e) {
  return std::error_code(e, std::system_category()).message() + " (os error " + std::to_string(e) + ")";
}

// Looks at a link itself, not its target; any failure, not just a missing path, gives nullopt.
std::optional<struct stat> lstat_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The entries of a folder with their own (unfollowed) types; unreadable entries left out.
struct Listed {
  std::string name;
  fs::path path;
  fs::file_type type;
};

// A folder that cannot be opened gives an empty list, and an error while advancing ends the list
// with what was gathered so far.
std::vector<Listed> list_dir(const fs::path& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    const fs::file_status st = it->symlink_status(tec);
    if (tec) continue;
    out.push_back({unicode::utf8_lossy(it->path().filename().native()), it->path(), st.type()});
  }
  return out;
}

json::Value strings_value(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

json::Value skill_entry(const Skill& s, bool omit_files, std::optional<std::size_t> cap) {
  json::Object o;
  o.push_back("name", s.name);
  o.push_back("dir", path_text(s.dir));
  std::string_view md = s.skill_md;
  bool cut = false;
  if (cap && md.size() > *cap) {
    md = cut_bytes(md, *cap);
    cut = true;
  }
  o.push_back("skill_md", std::string(md));
  if (s.description) o.push_back("description", *s.description);
  if (!omit_files) o.push_back("files", strings_value(s.files));
  // One flag covers four losses: text cut on reading, text cut by this pass, a shortened file list
  // and an omitted one. A skill that has no files loses nothing when lists are omitted, so that
  // alone does not set it.
  if (s.content_truncated || cut || s.files_truncated || (omit_files && !s.files.empty())) o.push_back("truncated", true);
  return o;
}

json::Value command_entry(const Command& c, std::optional<std::size_t> cap) {
  json::Object o;
  o.push_back("name", c.name);
  std::string_view body = c.body;
  bool cut = false;
  if (cap) {
    const std::size_t limit = std::min(*cap, kCommandBytes);
    if (body.size() > limit) {
      body = cut_bytes(body, limit);
      cut = true;
    }
  }
  o.push_back("body", std::string(body));
  if (c.truncated || cut) o.push_back("truncated", true);
  return o;
}

// Strips the ending repeatedly, then turns the folders into a prefix: "git/commit.md.md" becomes
// "git:commit".
std::string command_name(std::string rel) {
  while (rel.size() >= 3 && rel.ends_with(".md")) rel.resize(rel.size() - 3);
  std::ranges::replace(rel, '/', ':');
  return std::string(unicode::utf8_prefix(rel, kCommandNameChars));
}

}  // namespace

std::string_view cut_bytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte left out. While it is a continuation byte the cut lies inside a
  // character, so n moves back to that character's first byte. For "aé" (61 C3 A9) and max 2,
  // text[2] is A9, n drops to 1, text[1] is C3, and "a" remains.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

namespace {

// Replacing invalid UTF-8 never shortens the text, and every character that begins within the
// first `keep` bytes ends within three more: `keep` + 4 bytes decide both the kept prefix and
// whether the whole text is longer.
std::expected<std::pair<std::string, bool>, OpError> text_of(const posix::RegularFile& file, const fs::path& path,
                                                             std::size_t keep) {
  // For keep 16,384 this asks for 16,388 bytes: an ASCII file of 16,385 bytes still shows as too
  // long, and one of exactly 16,384 comes back whole with the flag false.
  auto bytes = posix::read_prefix(file, keep + 4);
  if (!bytes) return std::unexpected(err("internal", "读不了 " + path_text(path) + "：" + os_error_text(bytes.error().value())));
  std::string text = unicode::utf8_lossy(*bytes);
  if (text.size() <= keep) return std::pair{std::move(text), false};
  text.resize(cut_bytes(text, keep).size());
  return std::pair{std::move(text), true};
}

// Through the item's folder when there is one: the file must lie in it and be no other name
// of a sensitive file.
std::expected<std::pair<std::string, bool>, OpError> item_text(exec::ItemFolder* folder, const fs::path& path,
                                                               std::size_t keep) {
  // Callers that pass no folder get the plain read by path.
  if (folder == nullptr) return read_text(path, keep);
  auto file = folder->open_path(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return text_of(*file, path, keep);
}

// A walk below `dir`, which is opened without following a link.
posix::TreeWalk walk_below(const fs::path& dir) {
  return posix::TreeWalk(posix::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

}  // namespace

std::expected<std::pair<std::string, bool>, OpError> read_text(const fs::path& path, std::size_t keep) {
  auto file = posix::open_regular(path, posix::FinalLink::Follow);
  if (!file) {
    // What is no regular file is named as a read of it would have failed: a folder by EISDIR.
    struct stat st {};
    // stat follows links, so a link to a folder is reported as a folder too.
    const bool dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // A real open error keeps its own number. Only "not regular" is translated: EISDIR for a
    // folder, EINVAL for things such as a FIFO.
    const int e = !posix::is_not_regular(file.error()) ? file.error().value() : dir ? EISDIR : EINVAL;
    return std::unexpected(err("internal", "读不了 " + path_text(path) + "：" + os_error_text(e)));
  }
  return text_of(*file, path, keep);
}

// A regular file passes whatever its name, since the callers supply "SKILL.md". A link passes only
// if its fully resolved target is a regular file that is itself named SKILL.md, so a link to
// notes.txt is refused.
bool is_skill_file(const fs::path& path) {
  auto st = lstat_of(path);
  if (!st) return false;
  if (S_ISREG(st->st_mode)) return true;
  if (!S_ISLNK(st->st_mode)) return false;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || real.filename() != "SKILL.md") return false;
  return fs::is_regular_file(real, ec);
}

// A link to a skill folder does not count, because lstat sees the link and not the folder.
bool is_skill_dir(const fs::path& path) {
  auto st = lstat_of(path);
  return st && S_ISDIR(st->st_mode) && is_skill_file(path / "SKILL.md");
}

// Also returns true when the walk stops at kMaxWalked, so the caller has to look at counter to
// notice that. The value passed in counts against the limit.
bool walk_files(const fs::path& dir, std::vector<std::string>& out, std::uint64_t& counter) {
  posix::TreeWalk walk = walk_below(dir);
  while (counter < kMaxWalked) {
    auto next = walk.next();
    // Tested before the skip below, which would otherwise take a lost walk for one unlistable
    // folder and go on.
    if (!next && posix::is_way_lost(next.error())) return false;
    if (!next) continue;  // a folder that cannot be listed is passed over
    if (!*next) return true;
    const auto& e = **next;
    const std::string name = unicode::utf8_lossy(e.name);
    if (e.kind == posix::TreeWalk::Kind::File) {
      // Only the top SKILL.md is left out, as its text travels separately; one in a subfolder is
      // listed like other files. Skipped files do not count against the limit.
      if ((e.depth == 0 && name == "SKILL.md") || name == ".DS_Store") continue;
      ++counter;
      out.push_back(unicode::utf8_lossy(e.rel));
    } else if (e.kind == posix::TreeWalk::Kind::Dir) {
      // Pruning keeps the walk from descending, so nothing below these folders is listed or
      // counted. Hidden files outside them are listed, apart from .DS_Store.
      if (name.starts_with('.') || name == "node_modules") {
        walk.prune();
        continue;
      }
      // Folders count as well, so a tree of many folders and few files still reaches the limit.
      ++counter;
    }
  }
  return true;
}

void walk_commands(const fs::path& dir, std::vector<std::pair<std::string, fs::path>>& out) {
  posix::TreeWalk walk = walk_below(dir);
  for (;;) {
    auto next = walk.next();
    if (!next) continue;
    if (!*next) return;
    const auto& e = **next;
    const std::string name = unicode::utf8_lossy(e.name);
    if (e.kind == posix::TreeWalk::Kind::File) {
      // The relative path is made valid UTF-8 for the command name, while the full path keeps the
      // raw bytes, so a file with an invalid name can still be opened.
      if (name.size() >= 3 && name.ends_with(".md")) out.emplace_back(unicode::utf8_lossy(e.rel), dir / std::string(e.rel));
    } else if (e.kind == posix::TreeWalk::Kind::Dir && name.starts_with('.')) {
      // Only dot folders are pruned here; unlike in walk_files, node_modules is walked.
      walk.prune();
    }
  }
}

std::expected<Skill, OpError> read_skill(const fs::path& dir, const zv_redact::Redactor& redactor,
                                        exec::ItemFolder* folder) {
  const std::string dir_name = unicode::utf8_lossy(dir.filename().native());
  auto text = item_text(folder, dir / "SKILL.md", kSkillMdBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  Skill s;
  s.dir = dir;
  // Parses the text as already cut, so front matter beyond kSkillMdBytes has no effect. Without a
  // name in it, the folder's name is used.
  const auto front = zv_discovery::frontmatter::parse_skill(dir_name, text->first);
  // Redacts before cutting, since a secret split at the limit might no longer be recognized. The
  // description follows the same order.
  s.name = std::string(unicode::utf8_prefix(redactor.redact_str(front.name.value_or(dir_name)), kNameChars));
  if (front.description) {
    s.description = std::string(unicode::utf8_prefix(redactor.redact_str(*front.description), kDescriptionChars));
  }
  // Moved out only after parse_skill and the fields taken from its result are done with the text.
  s.skill_md = std::move(text->first);
  s.content_truncated = text->second;
  std::uint64_t counter = 0;
  // A lost walk keeps the files found so far and marks the list incomplete.
  if (!walk_files(dir, s.files, counter)) s.files_truncated = true;
  // Sorting before the cut makes the 200 kept files depend on their paths, not on the order in
  // which the walk met them.
  std::ranges::sort(s.files);
  if (s.files.size() > kMaxFiles) {
    s.files.resize(kMaxFiles);
    s.files_truncated = true;
  }
  // The walk stops at the limit without asking for another entry, so a tree with exactly 20,000
  // counted entries is flagged too.
  if (counter >= kMaxWalked) s.files_truncated = true;
  return s;
}

std::expected<std::vector<Command>, OpError> read_commands(const fs::path& root, exec::ItemFolder* folder) {
  std::vector<Command> out;
  const fs::path dir = root / "commands";
  auto st = lstat_of(dir);
  // A missing "commands", or one that is a link or a file, means no commands and is no error.
  if (!st || !S_ISDIR(st->st_mode)) return out;
  std::vector<std::pair<std::string, fs::path>> found;
  walk_commands(dir, found);
  // Sorted by relative path, so the 100 kept do not depend on walk order; the rest are never read.
  std::ranges::sort(found, {}, &std::pair<std::string, fs::path>::first);
  if (found.size() > kMaxCommands) found.resize(kMaxCommands);
  for (auto& [rel, path] : found) {
    auto body = item_text(folder, path, kCommandBytes);
    if (!body) return std::unexpected(std::move(body.error()));
    out.push_back({command_name(rel), std::move(body->first), body->second});
  }
  return out;
}

json::Value listing(const fs::path& root, const std::vector<Skill>& skills,
                    const std::optional<std::vector<Command>>& commands, bool omit_files,
                    std::optional<std::size_t> content_cap) {
  json::Object o;
  o.push_back("root", path_text(root));
  json::Array list;
  list.reserve(skills.size());
  for (const auto& s : skills) list.push_back(skill_entry(s, omit_files, content_cap));
  o.push_back("skills", std::move(list));
  // An empty command list is left out just like an absent one.
  if (commands && !commands->empty()) {
    json::Array cmds;
    cmds.reserve(commands->size());
    for (const auto& c : *commands) cmds.push_back(command_entry(c, content_cap));
    o.push_back("commands", std::move(cmds));
  }
  return o;
}

std::uint64_t json_len(const json::Value& value) { return json::to_string(value).size(); }

std::expected<std::pair<json::Value, fs::path>, OpError> build_index(const local_exec::ArchiveSource& source,
                                                                    std::uint64_t max_bytes,
                                                                    std::optional<local_exec::Sensitive> guard) {
  auto opened = exec::ItemFolder::open(source, std::move(guard));
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Borrowed from opened, which lives until this function returns; the readers below use it and do
  // not keep it.
  exec::ItemFolder* folder = &*opened;
  const fs::path root = folder->real();
  const zv_redact::Redactor redactor;

  std::vector<Skill> skills;
  std::optional<std::vector<Command>> commands;
  // A SKILL.md at the root decides the shape: "skills" and "commands" beside it are not read as
  // such, and commands stays absent.
  if (is_skill_file(root / "SKILL.md")) {
    auto one = read_skill(root, redactor, folder);
    if (!one) return std::unexpected(std::move(one.error()));
    skills.push_back(std::move(*one));
  } else {
    const fs::path skills_dir = root / "skills";
    if (auto st = lstat_of(skills_dir); st && S_ISDIR(st->st_mode)) {
      std::vector<fs::path> dirs;
      for (const Listed& e : list_dir(skills_dir)) {
        // Looks one level down only; a skill nested deeper is not found as a skill of its own.
        if (is_skill_dir(e.path)) dirs.push_back(e.path);
      }
      std::ranges::sort(dirs);
      // Cut before reading, so skills past the fiftieth cost no reads and cannot fail the request.
      if (dirs.size() > kMaxSkills) dirs.resize(kMaxSkills);
      for (const auto& d : dirs) {
        auto s = read_skill(d, redactor, folder);
        if (!s) return std::unexpected(std::move(s.error()));
        skills.push_back(std::move(*s));
      }
    }
    auto cmds = read_commands(root, folder);
    if (!cmds) return std::unexpected(std::move(cmds.error()));
    commands = std::move(*cmds);
    if (skills.empty() && commands->empty()) {
      return std::unexpected(err("not_found", "目录里没有 SKILL.md，也没有插件的 skills / commands"));
    }
  }

  // Renders from memory, so a retry reads no file again. The size is that of the serialized text,
  // escapes included, and a result of exactly max_bytes fits.
  auto fits = [&](bool omit, std::optional<std::size_t> cap) -> std::optional<json::Value> {
    json::Value v = listing(root, skills, commands, omit, cap);
    if (json_len(v) <= max_bytes) return v;
    return std::nullopt;
  };
  // Gives up the least first: everything, then no file lists, then shortened texts as well. The
  // lists stay out in all capped passes.
  if (auto v = fits(false, std::nullopt)) return std::pair{std::move(*v), root};
  if (auto v = fits(true, std::nullopt)) return std::pair{std::move(*v), root};
  // Fifty skills of 65,536 bytes hold 3,276,800 bytes of text. A cap of 32,768 leaves 1,638,400,
  // still above kMaxIndexBytes; 16,384 leaves 819,200, which fits if names, commands and escapes
  // stay within the rest.
  for (std::size_t cap : kContentCaps) {
    if (auto v = fits(true, cap)) return std::pair{std::move(*v), root};
  }
  return std::unexpected(err("too_large", fmt::format("索引超过 {} KiB（{} 个 Skill）", max_bytes / 1024, skills.size())));
}

std::expected<std::pair<json::Object, fs::path>, OpError> run_skill_index(
    const json::Value& args, const local_exec::ArchiveResolver* resolver, const std::optional<fs::path>& project_root,
    std::optional<local_exec::Sensitive> guard) {
  const json::Value* source = args.find("source_root");
  // A missing, non-string or empty value is a malformed request and ends before the resolver is
  // asked.
  if (!source || !source->is_string() || source->as_string().empty()) {
    return std::unexpected(err("protocol", "缺少 source_root"));
  }
  std::optional<local_exec::ArchiveSource> dir;
  // A null pointer, an empty resolver and a source it does not know all leave dir unset and end in
  // the same "denied".
  if (resolver && *resolver) dir = (*resolver)(source->as_string(), project_root);
  if (!dir) return std::unexpected(err("denied", "这一项不在本机当前的清单里（或已关闭）"));
  auto built = build_index(*dir, kMaxIndexBytes, std::move(guard));
  if (!built) return std::unexpected(std::move(built.error()));
  json::Object out;
  out.push_back("skill_index", std::move(built->first));
  return std::pair{std::move(out), std::move(built->second)};
}

}  // namespace skill_index
