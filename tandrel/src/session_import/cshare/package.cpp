// Building, limiting and writing the share package.

#include "session_import/cshare/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/object_builder.h"
#include "json/write.h"
#include "session_import/cshare/convert.h"
#include "session_import/listing.h"
#include "session_import/output_file.h"
#include "digest/sha256.h"
#include "session_import/zip_writer.h"
#include "time/rfc3339.h"
#include "unicode/text.h"

namespace cshare {

namespace {

using session_import::ImportError;

// Packs one session into a zip archive of manifest, events and native text, and writes it as a new
// file. pack turns an id into a path, write_package deals with the output directory and file, and
// build_package reads, converts and assembles in memory. Limits are tested after each stage, so an
// oversized session stops before the next costly step. make_out_dir and the file creation come
// only after the archive is complete.
std::unexpected<ImportError> too_large(std::string message) {
  return std::unexpected(ImportError("TOO_LARGE", std::move(message)));
}

// Put together by hand to fix the member order; both texts go through write_string for escaping.
// The line feed is left to the caller.
std::string event_line(std::size_t seq, const Event& e) {
  std::string out = "{\"seq\":" + std::to_string(seq) + ",\"type\":";
  json::write_string(e.type, out);
  out += ",\"payload\":";
  json::write(json::Value(e.payload), out);
  out += ",\"occurred_at\":";
  json::write_string(e.occurred_at, out);
  out += '}';
  return out;
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The last component of a path as a name: trailing slashes and "." parts ignored, none for
// "/" or a last part "..".
std::optional<std::string> last_component(std::string_view path) {
  std::optional<std::string> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    // Without this, npos + 1 would wrap to 0 and the walk would start again. Set to the size, it
    // puts pos past the end and stops the loop. "/home/a/proj/./" gives "proj".
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = std::string(part);
    pos = slash + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

json::Value manifest(session_import::Source source, const Facts& f, std::string_view original,
                     const json::Value& counts, std::string_view native_file,
                     std::string_view mtime_text, const zv_redact::Redactor& redactor) {
  const std::string word(source.wire_name());
  json::ObjectBuilder native(3);
  native.add("harness", word)
      .add("files", json::Value(json::Array{json::Value(native_file)}))
      .add_or_omit("harness_version", f.harness_version);
  json::ObjectBuilder m(10);
  m.add("format", "zv.cshare/1")
      .add("source", word)
      .add("original_session_id", original)
      .add("harness", word)
      .add("created_at", f.first_timestamp.value_or(std::string(mtime_text)))
      .add("last_active_at", f.last_timestamp.value_or(std::string(mtime_text)))
      .add("counts", counts)
      .add("native", native.take());
  // A title from the transcript wins over the first user message. It is shortened here, whereas
  // the other went through title_line when push_message stored it.
  if (f.custom_title) {
    m.add("title", session_import::title_line(*f.custom_title, redactor));
  } else if (f.first_message_title) {
    m.add("title", *f.first_message_title);
  }
  json::ObjectBuilder project(4);
  if (f.cwd) {
    if (auto name = last_component(*f.cwd)) project.add("name", *name);
  }
  project.add_or_omit("cwd", f.cwd).add_or_omit("branch", f.branch).add_or_omit("git_remote", f.git_remote);
  json::Object p = project.take_object();
  // The project is left out entirely when none of its members is known.
  if (!p.empty()) m.add("project", json::Value(std::move(p)));
  m.add_or_omit("model", f.model);
  return m.take();
}

// A failing stat is not reported: the seconds stay 0 and the text gives the start of 1970. The
// result also serves as the time of events that have none.
std::string mtime_text(const std::filesystem::path& path) {
  struct stat st {};
  std::int64_t secs = 0;
  if (::stat(path.c_str(), &st) == 0) secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  return timefmt::rfc3339_seconds(secs * 1000);
}

// The whole transcript, opened without following a link.
std::expected<std::string, ImportError> read_utf8(const std::filesystem::path& path,
                                                  std::uint64_t size) {
  auto failed = [] { return std::unexpected(ImportError("READ_FAILED", session_import::io_error_text_errno())); };
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed();
  std::string text;
  text.reserve(size);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the close, which could change errno.
      auto e = failed();
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text because a character may be split between two reads.
  if (!unicode::is_utf8(text)) {
    return std::unexpected(ImportError("READ_FAILED", "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace

// The caller has already placed the cursor, so only inner lines and the closing bracket are
// indented, two spaces per level. At depth 0, {"a":[1]} puts "a" after two spaces and 1 after
// four; empty containers stay on one line.
void write_indented(const json::Value& v, std::string& out, int depth) {
  if (const json::Object* o = v.if_object()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    std::size_t i = 0;
    for (const auto& [k, member] : *o) {
      indent(out, depth + 1);
      json::write_string(k, out);
      out += ": ";
      write_indented(member, out, depth + 1);
      out += ++i < o->size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += '}';
    return;
  }
  if (const json::Array* a = v.if_array()) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      indent(out, depth + 1);
      write_indented((*a)[i], out, depth + 1);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    indent(out, depth);
    out += ']';
    return;
  }
  json::write(v, out);
}

std::expected<Package, ImportError> build_package(session_import::Source source,
                                                  const std::filesystem::path& transcript,
                                                  std::string_view package_name) {
  struct stat st {};
  // lstat measures a link itself and not its target; read_utf8 then refuses to open it.
  if (::lstat(transcript.c_str(), &st) != 0) {
    return std::unexpected(ImportError("READ_FAILED", session_import::io_error_text_errno()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > session_import::MAX_SESSION_BYTES) {
    return too_large("session file is " + std::to_string(size) + " bytes, exceeding 50 MiB");
  }
  const std::string mtime = mtime_text(transcript);
  auto text = read_utf8(transcript, size);
  if (!text) return std::unexpected(text.error());
  auto conv = convert(source, *text, mtime);
  if (!conv) return std::unexpected(conv.error());
  // The conversion owns its strings, so the transcript can be released before the events and the
  // archive take up memory.
  text->clear();
  text->shrink_to_fit();
  const Converter& c = conv->converter;
  // Tool calls don't count: a session with calls but no message is refused.
  if (c.messages == 0) {
    return std::unexpected(
        ImportError("INVALID_ARGUMENT", "This session has no messages to import", "no_messages"));
  }
  if (c.events.size() > MAX_EVENTS) {
    return too_large(std::to_string(c.events.size()) + " events, exceeding the limit of " +
                     std::to_string(MAX_EVENTS));
  }
  std::string events;
  for (std::size_t i = 0; i < c.events.size(); ++i) {
    // Numbering starts at 1, in the line as in the error message. The limit applies to the line
    // without its line feed.
    std::string line = event_line(i + 1, c.events[i]);
    if (line.size() > MAX_EVENT_LINE_BYTES) {
      return too_large("event " + std::to_string(i + 1) + " is " + std::to_string(line.size()) +
                       " bytes, exceeding the per-line limit of " +
                       std::to_string(MAX_EVENT_LINE_BYTES));
    }
    events += line;
    events += '\n';
  }
  Package pkg;
  const Facts& f = c.facts;
  // The transcript's own id is used only at 1 to 128 bytes; a missing, empty or longer one gives
  // way to the package name.
  pkg.original_session_id = f.session_id && !f.session_id->empty() && f.session_id->size() <= 128
                                ? *f.session_id
                                : std::string(package_name);
  pkg.counts = json::ObjectBuilder(3)
                   .add("messages", c.messages)
                   .add("turns", c.turns)
                   .add("tool_calls", c.tool_calls)
                   .take();
  const std::string native_file = std::string(package_name) + ".jsonl";
  const zv_redact::Redactor redactor;
  std::string manifest_text;
  write_indented(manifest(source, f, pkg.original_session_id, pkg.counts, native_file, mtime, redactor),
                 manifest_text);
  // Sums the contents of the three members before compression, so an oversized package is refused
  // without the work of zipping it. The finished archive has its own limit below.
  const std::uint64_t total = events.size() + manifest_text.size() + conv->native.size();
  if (total > MAX_UNCOMPRESSED_BYTES) {
    return too_large("session package is " + std::to_string(total) +
                     " bytes uncompressed, exceeding the limit of " +
                     std::to_string(MAX_UNCOMPRESSED_BYTES));
  }
  auto zip = session_import::write_zip({{"manifest.json", manifest_text},
                                        {"events.jsonl", events},
                                        {"native/" + native_file, conv->native}});
  if (!zip) return std::unexpected(ImportError("WRITE_FAILED", zip.error()));
  if (zip->size() > MAX_PACKAGE_BYTES) {
    return too_large("session package is " + std::to_string(zip->size()) + " bytes (" +
                     std::to_string(c.events.size()) + " events), exceeding 50 MiB");
  }
  pkg.archive = std::move(*zip);
  pkg.hits = conv->hits;
  return pkg;
}

std::expected<json::Value, ImportError> write_package(session_import::Source source,
                                                      const std::filesystem::path& transcript,
                                                      std::string_view id,
                                                      std::string_view package_name,
                                                      const std::filesystem::path& out_dir) {
  // Comes first so that an unsuitable directory is refused before the transcript is read.
  if (auto ok = session_import::check_out_dir(out_dir); !ok) return std::unexpected(ok.error());
  auto pkg = build_package(source, transcript, package_name);
  if (!pkg) return std::unexpected(pkg.error());
  if (auto made = session_import::make_out_dir(out_dir); !made) return std::unexpected(made.error());
  // The nanosecond clock in the name keeps repeated exports of one session apart.
  const std::filesystem::path file =
      out_dir / ("session-import-" + std::string(package_name) + "-" +
                 std::to_string(session_import::now_nanos()) + ".cshare");
  session_import::NewFile out;
  if (auto made = out.create(file); !made) return std::unexpected(made.error());
  auto written = out.write(pkg->archive);
  // Closing counts as part of writing: an error from either step discards the file and is
  // returned.
  if (written) written = out.close();
  if (!written) {
    out.discard();
    return std::unexpected(written.error());
  }
  return json::ObjectBuilder(9)
      .add("id", id)
      .add("source", source.wire_name())
      .add("format", "cshare")
      .add("path", session_import::path_text(file))
      .add("byte_size", static_cast<std::uint64_t>(pkg->archive.size()))
      .add("sha256", zv_sync::sha256_hex(pkg->archive))
      .add("redact_hits", pkg->hits)
      .add("original_session_id", pkg->original_session_id)
      .add("counts", pkg->counts)
      .take();
}

}  // namespace cshare

namespace session_import {

// The id alone decides the source, and with it which resolver finds the transcript. Its tail
// becomes the package name, which appears in both file names and stands in for an unusable session
// id.
std::expected<json::Value, ImportError> pack(const std::filesystem::path& root, std::string_view id,
                                             const std::filesystem::path& out_dir) {
  const Source source = Source::of_id(id);
  auto path = source == Source::Codex ? resolve_codex_id(root, id) : resolve_id(root, id);
  if (!path) return std::unexpected(path.error());
  return cshare::write_package(source, *path, id, id_tail(id), out_dir);
}

}  // namespace session_import
