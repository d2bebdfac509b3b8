// "read", "write" and "edit" inside the session's roots. Resolved paths are used through held
// directories (held_path.h); writes replace the file through a flushed temporary renamed over
// it, so a failed write never leaves a truncated file.
#include "local_exec/fileops/file_ops.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "json/members.h"
#include "json/object_builder.h"
#include "local_exec/fileops/held_path.h"
#include "local_exec/fileops/op_args.h"
#include "local_exec/fileops/read_image.h"
#include "local_exec/fileops/search_ops.h"
#include "posix/unique_fd.h"
#include "rt/heap.h"
#include "unicode/text.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace exec {
namespace {

constexpr auto fail = exec::op_fail;

// Turns a refusal by the roots into the "path_denied" error of this channel, keeping the roots'
// own message. The operations below hand the resolved path, not the caller's text, to
// `open_regular` or `write_resolved`.
std::expected<fs::path, OpError> resolve(const local_exec::Roots& roots, const fs::path& cwd,
                                         const std::string& path) {
  auto r = roots.resolve(cwd, path);
  if (!r) return fail("path_denied", r.error());
  return *r;
}

// Splits the whole text at '\n' and numbers the lines from `offset` on, counting from 1; `offset`
// and `limit` must both be at least 1, which `text_read` sees to. Text ending in a newline has one
// more, empty line: "a\n" gives a total of 2, and empty text a total of 1. An `offset` past the
// end returns an empty string, while `total` is still set.
std::string number_lines(const std::string& text, std::uint64_t offset, std::uint64_t limit,
                         std::uint64_t& total) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  total = lines.size();
  std::uint64_t last = offset + limit - 1;
  if (last < offset) last = UINT64_MAX;
  if (last > total) last = total;
  std::string out;
  char num[32];
  for (std::uint64_t n = offset; n <= last; ++n) {
    if (n != offset) out += '\n';
    std::snprintf(num, sizeof num, "%6llu\t", static_cast<unsigned long long>(n));
    out += num;
    out += lines[n - 1];
  }
  return out;
}

// `links` may come from the image check of the same read, which has brought the sensitive
// files' identities up to date already.
OpResult text_read(const json::Value& args, const local_exec::Roots& roots, const fs::path& cwd,
                   const local_exec::ExecLimits& limits, SensitiveLinks& links) {
  auto file = arg_required(args, "file_path");
  if (!file) return std::unexpected(file.error());
  auto path = resolve(roots, cwd, *file);
  if (!path) return std::unexpected(path.error());
  auto opened = open_regular(roots, links, *path, limits.file_cap_bytes);
  if (!opened) return std::unexpected(opened.error());
  auto bytes = read_opened(*opened);
  if (!bytes) return std::unexpected(bytes.error());
  // Bytes that are not UTF-8 are replaced for display, so a read does not fail on them; `edit_op`
  // is strict instead, because it writes the text back.
  std::string text = unicode::utf8_lossy(*bytes);
  std::uint64_t offset = json::u64_member(args, "offset").value_or(1);
  std::uint64_t limit = json::u64_member(args, "limit").value_or(2000);
  // Zero is raised to 1 for both values: `number_lines` indexes with `n - 1` and computes `offset
  // + limit - 1`, and either would go below its range with a zero.
  if (offset == 0) offset = 1;
  if (limit == 0) limit = 1;
  std::uint64_t total = 0;
  // The character cap applies after numbering, so the prefixes count towards it. `truncated`
  // speaks of this cap alone; lines left out by `limit` show only in `total_lines`, which counts
  // the whole file.
  auto [content, truncated] = clip(number_lines(text, offset, limit, total), limits.capture_chars);
  return json::ObjectBuilder(4)
      .add("content", content)
      .add("total_lines", total)
      .add("truncated", truncated)
      .take();
}

OpResult write_op(const json::Value& args, const local_exec::Roots& roots, const fs::path& cwd) {
  auto file = arg_required(args, "file_path");
  if (!file) return std::unexpected(file.error());
  auto path = resolve(roots, cwd, *file);
  if (!path) return std::unexpected(path.error());
  const std::string content = json::string_or(args, "content");
  SensitiveLinks links(roots.guard());
  auto target = write_resolved(roots, links, *path, content);
  if (!target) return std::unexpected(target.error());
  // The path answered is the one `write_resolved` returns, not the one that was passed to it.
  return json::ObjectBuilder(1).add("path", path_text(*target)).take();
}

// Replaces exact byte sequences: reads the file whole, finds the matches, builds the new content
// in memory and writes it once at the end. Each refusal comes before that write, so a "conflict"
// leaves the file as it was.
OpResult edit_op(const json::Value& args, const local_exec::Roots& roots, const fs::path& cwd,
                 const local_exec::ExecLimits& limits) {
  auto file = arg_required(args, "file_path");
  if (!file) return std::unexpected(file.error());
  auto path = resolve(roots, cwd, *file);
  if (!path) return std::unexpected(path.error());
  auto old_s = arg_required(args, "old_string");
  if (!old_s) return std::unexpected(old_s.error());
  const std::string new_s = json::string_or(args, "new_string");
  const bool all = json::true_member(args, "replace_all");
  SensitiveLinks links(roots.guard());
  auto opened = open_regular(roots, links, *path, limits.file_cap_bytes);
  if (!opened) return std::unexpected(opened.error());
  auto bytes = read_opened(*opened);
  // Gives up the read descriptor before anything is written; from here on the edit works on
  // `bytes` alone.
  opened->fd = posix::UniqueFd();
  if (!bytes) return std::unexpected(bytes.error());
  // A lossy conversion here would write replacement characters over bytes the edit never meant to
  // touch, so such a file is refused whole.
  if (!unicode::is_utf8(*bytes)) return fail("conflict", "文件不是 UTF-8 文本");
  // Has to come before the search: an empty needle is found at every position and the step `pos +
  // old_s->size()` would not advance, so the loop would never end.
  if (old_s->empty()) return fail("conflict", "old_string 为空");
  std::vector<std::size_t> hits;
  // The search goes on behind each match, so matches never overlap: "aa" in "aaaa" is found at 0
  // and 2, not at 1. The copying below relies on this and on the rising order of the positions.
  for (std::size_t pos = bytes->find(*old_s); pos != std::string::npos;
       pos = bytes->find(*old_s, pos + old_s->size())) {
    hits.push_back(pos);
  }
  if (hits.empty()) return fail("conflict", "old_string 在文件中不存在");
  if (hits.size() > 1 && !all) {
    return fail("conflict", "old_string 出现 " + std::to_string(hits.size()) +
                                " 次，不唯一；请给更多上下文或设 replace_all");
  }
  std::string out;
  out.reserve(bytes->size() + hits.size() * new_s.size());
  std::size_t from = 0;
  // Copies the stretch before each match, then the new text, and moves `from` behind the old text.
  // With "-" replaced by "+" in "a-b-c" the hits are 1 and 3, `from` goes 0, 2, 4, and the append
  // after the loop adds the final "c".
  for (std::size_t h : hits) {
    out.append(*bytes, from, h - from);
    out += new_s;
    from = h + old_s->size();
  }
  out.append(*bytes, from, std::string::npos);
  if (auto written = write_resolved(roots, links, *path, out); !written) return std::unexpected(written.error());
  return json::ObjectBuilder(2)
      .add("path", path_text(*path))
      .add("replaced", static_cast<std::uint64_t>(all ? hits.size() : 1))
      .take();
}

}  // namespace

// "read" here goes straight to the text read: images are not looked for and the answer has no
// "encoding" member. `read_op` is the entry that does both.
OpResult file_op(std::string_view op, const json::Value& args, const local_exec::Roots& roots,
                 const fs::path& cwd, const local_exec::ExecLimits& limits) {
  if (op == "read") {
    SensitiveLinks links(roots.guard());
    return text_read(args, roots, cwd, limits, links);
  }
  if (op == "write") return write_op(args, roots, cwd);
  if (op == "edit") return edit_op(args, roots, cwd, limits);
  if (op == "glob" || op == "grep") {
    auto r = op == "glob" ? glob_op(args, roots, cwd, limits) : grep_op(args, roots, cwd, limits);
    // A search over a large tree allocates and frees many small blocks on a pool thread.
    rt::hand_back_heap();
    return r;
  }
  return fail("protocol", "不支持的操作：" + std::string(op));
}

// In "auto" the file is opened once to look at its head and, when it is no image, opened again by
// `text_read`. An error from the first opening is returned at once, without trying the text read.
OpResult read_op(const json::Value& args, const local_exec::Roots& roots, const fs::path& cwd,
                 const local_exec::ExecLimits& limits, const std::optional<local_exec::OutputSink>& sink,
                 const std::function<bool()>& halt) {
  std::string read_as = json::string_or(args, "read_as", "auto");
  if (read_as != "auto" && read_as != "text" && read_as != "image") {
    return fail("protocol", "read_as 取值不对：" + read_as);
  }
  // One object serves both openings, so the second can use what the first has already brought up
  // to date.
  SensitiveLinks links(roots.guard());
  if (read_as != "text") {
    auto file = arg_required(args, "file_path");
    if (!file) return std::unexpected(file.error());
    auto path = resolve(roots, cwd, *file);
    if (!path) return std::unexpected(path.error());
    // No size cap at this point, since the file may be an image; a file that turns out to be text
    // meets `file_cap_bytes` when `text_read` opens it.
    auto opened = open_regular(roots, links, *path, UINT64_MAX);
    if (!opened) return std::unexpected(opened.error());
    // The image is read through the descriptor that was checked, never the path again.
    const posix::RegularFile checked{std::move(opened->fd), opened->st};
    if (auto format = read_image::sniff_file(checked)) return read_image::read_image(checked, *format, sink, halt);
    // Only an explicit "image" fails on an unknown head; "auto" falls through to the text read.
    if (read_as == "image") return fail("not_image", "文件头不是 PNG、JPEG、GIF、WebP 图片");
  }
  auto result = text_read(args, roots, cwd, limits, links);
  if (result) result->as_object().push_back("encoding", "text");
  return result;
}

}  // namespace exec
