// The redacted transcript copy.

#include "session_import/prepare.h"

#include <sys/stat.h>
#include <unistd.h>

#include "json/object_builder.h"
#include "session_import/line_reader.h"
#include "session_import/listing.h"
#include "session_import/output_file.h"
#include "session_import/redact_line.h"
#include "digest/sha256.h"
#include "session_import/source.h"

namespace session_import {

// Makes a redacted copy of one transcript and reports it as JSON. prepare checks the request,
// resolves the id to a source file and names the copy; copy_redacted then passes the source line
// by line through redact_line into a NewFile, hashing and counting the same bytes it writes.
// Failures come back as ImportError values, and a copy begun but not finished is deleted.
std::expected<CopyResult, ImportError> copy_redacted(const std::filesystem::path& to,
                                                     const std::filesystem::path& from,
                                                     const zv_redact::Redactor& redactor) {
  NewFile out;
  if (auto made = out.create(to); !made) return std::unexpected(made.error());
  // Past this point every failure deletes the file this call created, and only that file.
  auto fail = [&out](ImportError e) -> std::expected<CopyResult, ImportError> {
    out.discard();
    return std::unexpected(std::move(e));
  };
  LineReader in;
  if (auto ec = in.open(from)) return fail(ImportError("READ_FAILED", io_error_text(ec)));
  zv_sync::Sha256 digest;
  CopyResult result;
  std::string line;
  bool had_newline = false;
  while (true) {
    auto next = in.next(line, had_newline);
    if (next == LineReader::Next::End) break;
    if (next == LineReader::Next::Failed) {
      return fail(ImportError("READ_FAILED", io_error_text(in.error())));
    }
    if (next == LineReader::Next::NotUtf8) {
      return fail(ImportError("READ_FAILED", "stream did not contain valid UTF-8"));
    }
    RedactedLine r = redact_line(line, redactor);
    // The reader reports the line feed separately, so a last line without one stays without one in
    // the copy.
    if (had_newline) r.text += '\n';
    if (auto w = out.write(r.text); !w) return fail(w.error());
    digest.update(r.text);
    result.byte_size += r.text.size();
    result.hits += r.hits;
  }
  // Closed before success is reported, because closing can still bring up a write error; fail then
  // unlinks the file although its descriptor is already gone.
  if (auto c = out.close(); !c) return fail(c.error());
  result.sha256 = digest.hex_digest();
  return result;
}

std::expected<json::Value, ImportError> prepare(const std::filesystem::path& root,
                                                std::string_view id,
                                                const std::filesystem::path& out_dir) {
  if (auto ok = check_out_dir(out_dir); !ok) return std::unexpected(ok.error());
  auto path = resolve_id(root, id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    return std::unexpected(ImportError("READ_FAILED", io_error_text_errno()));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > MAX_SESSION_BYTES) {
    return std::unexpected(ImportError(
        "TOO_LARGE", "session file exceeds 50 MiB (" + std::to_string(size) + " bytes)"));
  }
  // The folder is made only now, so a bad id or an oversized source leaves no new directory
  // behind.
  if (auto made = make_out_dir(out_dir); !made) return std::unexpected(made.error());
  // For id "proj/abc" this is "abc", and the copy is named session-import-abc- plus the nanosecond
  // stamp; resolve_id has already limited this part to letters, digits, '-', '.' and '_'.
  const std::string original(id_tail(id));
  const std::filesystem::path copy =
      out_dir / ("session-import-" + original + "-" + std::to_string(now_nanos()) + ".jsonl");
  const zv_redact::Redactor redactor;
  auto copied = copy_redacted(copy, *path, redactor);
  if (!copied) return std::unexpected(copied.error());
  // Checked again because replacing text with markers can make the copy longer than its source; a
  // copy of exactly MAX_SESSION_BYTES passes.
  if (copied->byte_size > MAX_SESSION_BYTES) {
    ::unlink(copy.c_str());
    return std::unexpected(ImportError("TOO_LARGE", "exceeds 50 MiB after redaction"));
  }
  return json::ObjectBuilder(6)
      .add("id", id)
      .add("path", path_text(copy))
      .add("byte_size", copied->byte_size)
      .add("sha256", copied->sha256)
      .add("redact_hits", copied->hits)
      .add("original_session_id", original)
      .take();
}

}  // namespace session_import
