// Scanning the transcript folders of Claude Code and Codex and summarising the newest
// transcripts for "session_import.list".

#include "session_import/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "json/object_builder.h"
#include "session_import/code_points.h"
#include "session_import/line_reader.h"
#include "session_import/source.h"
#include "session_import/transcript_line.h"
#include "session_import/transcript_text.h"
#include "unicode/text.h"

namespace session_import {

namespace {

// Finds transcripts in two folder layouts and turns the newest into JSON rows. list and list_codex
// take the same path: collect the files with size and time, cut them with choose_newest, summarise
// the remaining ones in rows, and wrap the result in reply. Transcripts are opened only after the
// cut, which bounds the reading. A file over the size limit gets a row from its metadata alone,
// while one that fails to read or has no counted message gets none.
enum class Kind { Dir, File, Other };

struct DirEntry {
  std::string name;
  Kind kind;
};

// The entries of a directory by their own type (a symbolic link is Other), skipping names that
// are not UTF-8 and entries whose type cannot be read. Nothing when it cannot be listed.
std::vector<DirEntry> list_dir(const std::filesystem::path& dir) {
  std::vector<DirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !unicode::is_utf8(name)) continue;
    Kind kind = Kind::Other;
    unsigned char type = e->d_type;
    // Some file systems leave d_type unset, so the type is asked for separately, again without
    // following a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Anything that is neither a directory nor a regular file becomes DT_LNK here, which the two
      // tests below leave as Kind::Other.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) kind = Kind::Dir;
    if (type == DT_REG) kind = Kind::File;
    out.push_back(DirEntry{std::string(name), kind});
  }
  ::closedir(d);
  return out;
}

// Needed where a path is put together by name instead of coming from list_dir, which already tells
// links apart. A missing path gives false.
bool is_dir_nofollow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Size and whole-second modification time, read without following a link.
bool stat_file(TranscriptFile& f) {
  struct stat st {};
  // The file may vanish between listing and lstat; the collectors then leave it out.
  if (::lstat(f.path.c_str(), &st) != 0) return false;
  f.byte_size = static_cast<std::uint64_t>(st.st_size);
  f.modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  return true;
}

// "<session>.jsonl" with a safe session name: the session, else empty.
std::string_view session_of(std::string_view name) {
  // The result is a view into `name`, so the caller's string must outlive it. The 6 below is the
  // length of ".jsonl"; a file called just ".jsonl" gives an empty session and is skipped.
  if (!name.ends_with(".jsonl")) return {};
  std::string_view stem = name.substr(0, name.size() - 6);
  return is_safe_name(stem) ? stem : std::string_view();
}

std::vector<DirEntry> project_dirs(const std::filesystem::path& root) {
  std::vector<DirEntry> out;
  for (DirEntry& e : list_dir(root)) {
    if (e.kind == Kind::Dir && is_safe_name(e.name)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<TranscriptFile> collect_claude_files(const std::filesystem::path& root) {
  std::vector<TranscriptFile> files;
  for (const DirEntry& project : project_dirs(root)) {
    const std::filesystem::path dir = root / project.name;
    for (const DirEntry& e : list_dir(dir)) {
      if (e.kind != Kind::File) continue;
      std::string_view session = session_of(e.name);
      if (session.empty()) continue;
      TranscriptFile f;
      // The id is the folder and file name without its extension, such as "proj/abc" for
      // proj/abc.jsonl.
      f.id = project.name + "/" + std::string(session);
      f.project_dir = project.name;
      f.path = dir / e.name;
      if (stat_file(f)) files.push_back(std::move(f));
    }
  }
  return files;
}

// Counts the .jsonl files in <project>/<name>/subagents by directory entry, without opening them.
// The scan limit does not apply here, so the total covers all listed projects.
std::uint64_t count_subagents(const std::filesystem::path& root) {
  std::uint64_t n = 0;
  for (const DirEntry& project : project_dirs(root)) {
    const std::filesystem::path dir = root / project.name;
    for (const DirEntry& e : list_dir(dir)) {
      if (e.kind != Kind::Dir || !is_safe_name(e.name)) continue;
      const std::filesystem::path sub = dir / e.name / "subagents";
      if (!is_dir_nofollow(sub)) continue;
      for (const DirEntry& t : list_dir(sub)) {
        if (t.kind == Kind::File && t.name.ends_with(".jsonl")) ++n;
      }
    }
  }
  return n;
}

bool blank(std::string_view s) { return unicode::trim(s).empty(); }

// Content is either one plain string or a list of blocks; std::get relies on the list being
// present once the string case is ruled out. Blocks of another type, or with blank text, do not
// count.
bool has_text_block(const ContentLite& content) {
  if (const auto* s = std::get_if<std::string>(&content.value)) return !blank(*s);
  for (const BlockLite& b : std::get<std::vector<BlockLite>>(content.value)) {
    if (b.type && *b.type == "text" && b.text && !blank(*b.text)) return true;
  }
  return false;
}

// Times follow file order and are not compared: the first timestamp seen stays as the start, and
// each later one replaces the update time. A line without a timestamp changes neither.
void note_time(SessionSummary& s, const std::optional<std::string>& ts) {
  if (!ts) return;
  if (!s.started_at) s.started_at = *ts;
  s.updated_at = *ts;
}

// `s` is null for a transcript that was too large to read; its summary fields are then null and
// its message count 0. Without a session id in the summary, which is always so for Claude Code,
// the original id comes from the tail of the file's id.
json::Value item(const TranscriptFile& f, Source source, const SessionSummary* s,
                 std::optional<std::string> title) {
  const std::string fallback_id(id_tail(f.id));
  auto text = [&](const std::optional<std::string> SessionSummary::*field) {
    return s ? s->*field : std::nullopt;
  };
  std::string original = s && s->session_id ? *s->session_id : fallback_id;
  return json::ObjectBuilder(13)
      .add("id", f.id)
      .add("source", source.wire_name())
      .add("project_dir", f.project_dir)
      .add_or_null("cwd", text(&SessionSummary::cwd))
      .add("original_session_id", original)
      .add_or_null("title", title)
      .add_or_null("started_at", text(&SessionSummary::started_at))
      .add_or_null("updated_at", text(&SessionSummary::updated_at))
      .add("modified_at", f.modified)
      .add("message_count", s ? s->message_count : std::uint64_t{0})
      .add("byte_size", f.byte_size)
      .add("too_large", f.byte_size > MAX_SESSION_BYTES)
      .add_or_null("model", text(&SessionSummary::model))
      .take();
}

// `internal` differs by source: subagent files found on disk for Claude Code, subagent transcripts
// met while summarising for Codex. The root passes through utf8_lossy because a path may hold
// bytes that are not valid UTF-8.
json::Value reply(const std::filesystem::path& root, Source source, std::vector<json::Value> items,
                  std::uint64_t internal) {
  const std::size_t count = items.size();
  return json::ObjectBuilder(6)
      .add("root", unicode::utf8_lossy(root.native()))
      .add("source", source.wire_name())
      .add("sessions", json::Value(json::Array(std::make_move_iterator(items.begin()),
                                               std::make_move_iterator(items.end()))))
      .add("count", count)
      .add("max_bytes", MAX_SESSION_BYTES)
      .add("internal_count", internal)
      .take();
}

// Reads every line of a transcript; `on_line` returns false to stop early.
template <class F>
bool each_line(const std::filesystem::path& path, F on_line) {
  LineReader reader;
  // The returned error code converts to true on failure.
  if (reader.open(path)) return false;
  std::string line;
  bool had_newline = false;
  while (true) {
    switch (reader.next(line, had_newline)) {
      case LineReader::Next::End:
        return true;
      case LineReader::Next::Failed:
      case LineReader::Next::NotUtf8:
        // One line that is not UTF-8 gives up the whole transcript, just as a read error does.
        return false;
      case LineReader::Next::Line:
        // An early stop also counts as success, so a callback that stops must record the reason
        // itself, as the Codex summarize does with `subagent`.
        if (!on_line(line)) return true;
        break;
    }
  }
}

}  // namespace

// A space is written only when another visible character follows, and only after earlier text, so
// both ends come out trimmed: "  a \n b " becomes "a b".
std::string title_line(std::string_view text, const zv_redact::Redactor& redactor) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = code_point_at(text, i);
    if (unicode::is_white_space(cp)) {
      pending_space = !collapsed.empty();
    } else {
      if (pending_space) collapsed += ' ';
      pending_space = false;
      collapsed.append(text.substr(i, len));
    }
    i += len;
  }
  // Mask before cutting: a cut through the middle of a secret could leave a piece the redactor no
  // longer recognises.
  std::string masked = redactor.redact_str(collapsed);
  std::string_view head = unicode::utf8_prefix(masked, 80);
  // Equal sizes mean nothing was cut. A masked text of 90 characters becomes its first 80 plus the
  // ellipsis.
  if (head.size() == masked.size()) return masked;
  return std::string(head) + "…";
}

void choose_newest(std::vector<TranscriptFile>& files) {
  std::stable_sort(files.begin(), files.end(), [](const TranscriptFile& a, const TranscriptFile& b) {
    return a.modified > b.modified;
  });
  // The limit counts files, not rows: of 600 files the 100 oldest go, and files skipped later in
  // rows are not replaced by them. Files with time 0 sort last.
  if (files.size() > SESSION_SCAN_LIMIT) files.resize(SESSION_SCAN_LIMIT);
}

// Reads to the end of the file because the title, update time and model may change on later lines.
// A line that does not parse or has no type is skipped without failing the transcript.
std::expected<SessionSummary, NoSummary> summarize(const std::filesystem::path& path,
                                                   const zv_redact::Redactor& redactor) {
  SessionSummary s;
  bool ok = each_line(path, [&](const std::string& text) {
    auto line = LineLite::from_line(text);
    if (!line || !line->type) return true;
    const std::string& type = *line->type;
    if (type == "summary") {
      // Summary and custom-title lines share this field, so the last non-blank one of either kind
      // wins. It is stored unmasked, and rows masks it.
      if (line->summary && !blank(*line->summary)) s.named_title = *line->summary;
      return true;
    }
    if (type == "custom-title") {
      if (line->custom_title && !blank(*line->custom_title)) s.named_title = *line->custom_title;
      return true;
    }
    if (type != "user" && type != "assistant") return true;
    // Sidechain lines are left out before they can affect the folder, times, count or model.
    if (line->is_sidechain.value_or(false)) return true;
    if (!s.cwd && line->cwd) s.cwd = *line->cwd;
    // Times are noted before the content checks, so a message that is not counted, such as a meta
    // line or a reply without text, still moves the update time.
    note_time(s, line->timestamp);
    if (!line->message || !line->message->content) return true;
    const ContentLite& content = *line->message->content;
    if (type == "assistant") {
      if (has_text_block(content)) {
        ++s.message_count;
        // The model comes from the last counted reply that names one; replies without text do not
        // change it.
        if (line->message->model) s.model = *line->message->model;
      }
    } else if (!line->is_meta.value_or(false)) {
      if (auto t = user_text(content)) {
        ++s.message_count;
        if (!s.first_user_title) s.first_user_title = title_line(*t, redactor);
      }
    }
    return true;
  });
  if (!ok) return std::unexpected(NoSummary::ReadFailed);
  return s;
}

std::vector<json::Value> rows(const std::vector<TranscriptFile>& files,
                              const zv_redact::Redactor& redactor) {
  std::vector<json::Value> out;
  for (const TranscriptFile& f : files) {
    // A file of exactly MAX_SESSION_BYTES is still read. Larger ones stay in the list, flagged
    // too_large, instead of disappearing.
    if (f.byte_size > MAX_SESSION_BYTES) {
      out.push_back(item(f, Source::ClaudeCode, nullptr, std::nullopt));
      continue;
    }
    auto s = summarize(f.path, redactor);
    if (!s || s->message_count == 0) continue;
    // A named title takes precedence over the first user message. Only the named one needs
    // title_line here, since summarize has already masked and cut the other.
    std::optional<std::string> title =
        s->named_title ? std::optional(title_line(*s->named_title, redactor)) : s->first_user_title;
    out.push_back(item(f, Source::ClaudeCode, &*s, std::move(title)));
  }
  return out;
}

json::Value list(const std::filesystem::path& root) {
  std::vector<TranscriptFile> files = collect_claude_files(root);
  choose_newest(files);
  const zv_redact::Redactor redactor;
  std::vector<json::Value> items = rows(files, redactor);
  return reply(root, Source::ClaudeCode, std::move(items), count_subagents(root));
}

json::Value list_codex(const std::filesystem::path& root) {
  std::vector<TranscriptFile> files = codex::collect_files(root);
  choose_newest(files);
  const zv_redact::Redactor redactor;
  std::uint64_t internal = 0;
  // rows raises `internal` as it goes, so it must run before reply. Only files that survived
  // choose_newest are counted, unlike the Claude Code total.
  std::vector<json::Value> items = codex::rows(files, redactor, internal);
  return reply(root, Source::Codex, std::move(items), internal);
}

namespace codex {

// Checks the form of a name, not its value: with two digits, "99" passes as readily as "12".
std::vector<DateDir> date_dirs(const std::filesystem::path& dir, std::size_t digits) {
  std::vector<DateDir> out;
  for (DirEntry& e : list_dir(dir)) {
    if (e.kind != Kind::Dir || e.name.size() != digits) continue;
    if (!std::all_of(e.name.begin(), e.name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Build the path before the name is moved out on the next line.
    std::filesystem::path p = dir / e.name;
    out.push_back(DateDir{std::move(e.name), std::move(p)});
  }
  return out;
}

std::vector<TranscriptFile> collect_files(const std::filesystem::path& root) {
  std::vector<TranscriptFile> files;
  for (const DateDir& y : date_dirs(root, 4)) {
    for (const DateDir& m : date_dirs(y.path, 2)) {
      for (const DateDir& d : date_dirs(m.path, 2)) {
        for (const DirEntry& e : list_dir(d.path)) {
          if (e.kind != Kind::File || !e.name.ends_with(".jsonl")) continue;
          std::string_view stem = std::string_view(e.name).substr(0, e.name.size() - 6);
          if (!stem.starts_with("rollout-") || !is_safe_name(stem)) continue;
          TranscriptFile f;
          f.project_dir = y.name + "/" + m.name + "/" + d.name;
          // The date folders form the project_dir, and the "cx:" prefix sets these ids apart:
          // 2031/02/03/rollout-a.jsonl gives "cx:2031/02/03/rollout-a".
          f.id = "cx:" + f.project_dir + "/" + std::string(stem);
          f.path = d.path / e.name;
          if (stat_file(f)) files.push_back(std::move(f));
        }
      }
    }
  }
  return files;
}

// Lines without a payload are skipped. The first session id, folder and user title are kept, while
// the model follows the latest turn_context. Unlike the Claude Code version, times move only with
// counted messages.
std::expected<SessionSummary, NoSummary> summarize(const std::filesystem::path& path,
                                                   const zv_redact::Redactor& redactor) {
  SessionSummary s;
  bool subagent = false;
  bool ok = each_line(path, [&](const std::string& text) {
    auto line = LineLite::from_line(text);
    if (!line || !line->type || !line->payload) return true;
    const PayloadLite& p = *line->payload;
    const std::string& type = *line->type;
    if (type == "session_meta") {
      // A parent thread marks a subagent's transcript; nothing more is needed from it, so reading
      // stops here.
      if (p.parent_thread_id) {
        subagent = true;
        return false;
      }
      if (p.id && !s.session_id) s.session_id = *p.id;
      if (p.cwd && !s.cwd) s.cwd = *p.cwd;
    } else if (type == "turn_context") {
      if (p.model) s.model = *p.model;
    } else if (type == "response_item") {
      if (!p.type || *p.type != "message" || !p.role || !p.content) return true;
      std::optional<std::string> t;
      if (*p.role == "user") t = user_text(*p.content);
      if (*p.role == "assistant") t = agent_text(*p.content);
      // Roles other than user and assistant leave `t` empty and end here, as do messages whose
      // text helper returns nothing.
      if (!t) return true;
      if (*p.role == "user" && !s.first_user_title) s.first_user_title = title_line(*t, redactor);
      note_time(s, line->timestamp);
      ++s.message_count;
    }
    return true;
  });
  // Test this first: the early stop makes each_line return true, so `ok` alone would pass a
  // partial summary on as complete.
  if (subagent) return std::unexpected(NoSummary::Subagent);
  if (!ok) return std::unexpected(NoSummary::ReadFailed);
  return s;
}

std::vector<json::Value> rows(const std::vector<TranscriptFile>& files,
                              const zv_redact::Redactor& redactor, std::uint64_t& internal) {
  std::vector<json::Value> out;
  for (const TranscriptFile& f : files) {
    if (f.byte_size > MAX_SESSION_BYTES) {
      out.push_back(item(f, Source::Codex, nullptr, std::nullopt));
      continue;
    }
    auto s = summarize(f.path, redactor);
    if (!s) {
      // Subagents are left out of the rows but counted; a failed read is dropped without being
      // counted.
      if (s.error() == NoSummary::Subagent) ++internal;
      continue;
    }
    if (s->message_count == 0) continue;
    // The Codex summary sets no named title, so the first user message, already masked, is the
    // sole source.
    out.push_back(item(f, Source::Codex, &*s, s->first_user_title));
  }
  return out;
}

}  // namespace codex

}  // namespace session_import
