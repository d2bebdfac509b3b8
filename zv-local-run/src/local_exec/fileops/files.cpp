// Answers to the server's "list" and "read" file requests from inside one project folder.
#include "local_exec/fileops/files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "json/object_builder.h"
#include "local_exec/policy/roots.h"
#include "local_exec/policy/sensitive.h"
#include "posix/regular_file.h"
#include "posix/unique_fd.h"
#include "private_key.h"
#include "time/rfc3339.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace fs = std::filesystem;
using local_exec::FileRequest;

namespace files {
namespace {

constexpr std::size_t kMaxPath = 1024;
constexpr std::size_t kMaxEntries = 1000;
// 20 MiB. This limits the size of the file itself: a larger one is "too_large" even if the request
// asks for only a few bytes of it.
constexpr std::uint64_t kMaxFile = 20'971'520;
// 1 MiB, both the default and the ceiling for `max_bytes`. It counts raw bytes; in base64 a full
// answer grows to 1,398,104 characters.
constexpr std::uint64_t kMaxReturn = 1'048'576;

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes at the end. Five bytes need a buffer of 9 and return n = 8; the resize
  // then drops the NUL. The cast to int holds because `read` passes at most `kMaxReturn` bytes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string mtime_text(const struct stat& st) {
  // Whole milliseconds, the rest cut off: 2 s and 345,678,901 ns give 2345.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  return timefmt::rfc3339_millis(ms);
}

json::Value list(const local_exec::Roots& roots, const fs::path& root, const fs::path& resolved,
                 const std::string& rel, const FileRequest& req) {
  std::error_code ec;
  auto st = fs::status(resolved, ec);
  if (ec) return fail(req, "not_found");
  // Checked before the "not_dir" answer, so an excluded file gets the same code as a missing one
  // and its existence does not show.
  if (is_excluded(root, resolved, fs::is_directory(st))) return fail(req, "not_found");
  if (!fs::is_directory(st)) return fail(req, "not_dir");
  fs::directory_iterator it(resolved, ec);
  if (ec) return fail(req, "not_found");
  struct Kept {
    bool not_dir;
    std::string name;
    json::Value entry;
  };
  std::vector<Kept> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // Looks at the entry itself without following links, as does the `lstat` below: a symlink is
    // listed as "symlink" with its own time, and nothing is said of its target.
    auto type = it->symlink_status(tec).type();
    if (tec) continue;
    std::string_view kind = type == fs::file_type::symlink     ? "symlink"
                            : type == fs::file_type::regular   ? "file"
                            : type == fs::file_type::directory ? "dir"
                                                               : "";
    // Sockets, pipes and devices have no kind here and are left out.
    if (kind.empty()) continue;
    const std::string name = it->path().filename().native();
    if (!unicode::is_utf8(name)) continue;
    // A symlink counts as a non-folder, so it meets the full set of name rules even when it points
    // to a folder.
    if (excluded_name(name, kind == "dir")) continue;
    if (roots.skip_in_walk(it->path())) continue;
    struct stat own{};
    // An entry removed since the folder was read is dropped; the listing goes on.
    if (::lstat(it->path().c_str(), &own) != 0) continue;
    json::ObjectBuilder e(5);
    e.add("name", name).add("path", rel.empty() ? name : rel + "/" + name).add("type", kind);
    if (kind == "file") e.add("size", static_cast<std::uint64_t>(own.st_size));
    e.add("mtime", mtime_text(own));
    kept.push_back(Kept{kind != "dir", name, e.take()});
  }
  // Folders first, then everything else, each group by the bytes of its names. Sorting comes
  // before the cut to `kMaxEntries`: of 1200 entries the answer holds the first 1000 in this
  // order, whatever order the file system gave them in, and adds "truncated".
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return a.not_dir != b.not_dir ? !a.not_dir : a.name < b.name;
  });
  json::Array entries;
  for (std::size_t i = 0; i < kept.size() && i < kMaxEntries; ++i) entries.push_back(std::move(kept[i].entry));
  json::ObjectBuilder l(3);
  l.add("path", rel).add("entries", json::Value(std::move(entries)));
  if (kept.size() > kMaxEntries) l.add("truncated", true);
  return json::ObjectBuilder(3).add("request_id", req.request_id).add("ok", true).add("list", l.take()).take();
}

// Answers with the first bytes of one file. Exclusion, a second hard link and a private key all
// get "not_found", the same code as a missing file.
json::Value read(const fs::path& root, const fs::path& resolved, const std::string& rel, const FileRequest& req) {
  if (is_excluded(root, resolved, false)) return fail(req, "not_found");
  auto file = posix::open_regular(resolved);
  // A file with more than one hard link may have an excluded name elsewhere, which the check of
  // this path cannot see, so it is refused.
  if (!file || file->st.st_nlink != 1) return fail(req, "not_found");
  const auto size = static_cast<std::uint64_t>(file->st.st_size);
  if (size > kMaxFile) return fail(req, "too_large");
  // A missing, zero or negative `max_bytes`, or one of 1 MiB and more, means 1 MiB; 10 means 10.
  const std::uint64_t want =
      req.max_bytes && *req.max_bytes > 0 && static_cast<std::uint64_t>(*req.max_bytes) < kMaxReturn
          ? static_cast<std::uint64_t>(*req.max_bytes)
          : kMaxReturn;
  // Reads at least the head that the private key check looks at, even when fewer bytes are wanted.
  // With `max_bytes` 10 the check still sees the whole head, and the resize below then cuts the
  // answer to 10; cutting first would let a key's marker go unnoticed.
  const std::size_t read_cap = static_cast<std::size_t>(std::max<std::uint64_t>(want, zv_filter::kHeadBytes));
  auto read = posix::read_prefix(*file, read_cap);
  if (!read) return fail(req, "internal");
  std::string bytes = std::move(*read);
  if (has_private_key_marker(std::string_view(bytes).substr(0, zv_filter::kHeadBytes))) return fail(req, "not_found");
  if (bytes.size() > want) bytes.resize(static_cast<std::size_t>(want));
  // "size" is the full size taken when the file was opened, and "truncated" compares the returned
  // bytes with it: a file of 3,000,000 bytes returns 1,048,576 and true.
  json::ObjectBuilder r(5);
  r.add("path", rel)
      .add("size", size)
      .add("mime", content_type(resolved))
      .add("content_base64", base64(bytes))
      .add("truncated", bytes.size() < size);
  return json::ObjectBuilder(3).add("request_id", req.request_id).add("ok", true).add("read", r.take()).take();
}

}  // namespace

json::Value fail(const FileRequest& request, std::string_view code) {
  return json::ObjectBuilder(3)
      .add("request_id", request.request_id)
      .add("ok", false)
      .add("error_code", code)
      .take();
}

// Compares in lower case, so ".SSH" is treated like ".ssh". The first list holds for files and
// folders alike; all later rules are for non-folders only: a folder "tokens" is shown, a file
// "tokens.txt" is not.
bool excluded_name(std::string_view raw, bool is_dir) {
  const std::string n = unicode::to_lower(raw);
  static constexpr std::string_view kDirs[] = {".git", ".ssh", ".aws", ".kube", ".gnupg",
                                               ".codex", ".config", ".claude", ".docker"};
  if (std::find(std::begin(kDirs), std::end(kDirs), n) != std::end(kDirs)) return true;
  if (is_dir) return false;
  static constexpr std::string_view kNames[] = {".npmrc",          ".netrc",           ".pypirc",       "auth.json",
                                                ".credentials.json", ".git-credentials", "credentials.json"};
  if (std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames)) return true;
  // Covers both ".env.local" and "prod.env".
  if (n.starts_with(".env") || n.ends_with(".env")) return true;
  // Takes what follows the last dot: "server.key" is excluded by its ending, and so is a file
  // named just ".pem". A name without a dot skips this rule.
  if (auto dot = n.rfind('.'); dot != std::string::npos) {
    static constexpr std::string_view kExts[] = {"keystore", "pem", "key", "p12", "pfx", "crt", "cer", "der", "jks"};
    std::string_view ext = std::string_view(n).substr(dot + 1);
    if (std::find(std::begin(kExts), std::end(kExts), ext) != std::end(kExts)) return true;
  }
  if (n.starts_with("id_")) return true;
  // Matches anywhere in the name, so "tokenizer.py" is hidden as well.
  return n.find("secret") != std::string::npos || n.find("token") != std::string::npos ||
         n.find("password") != std::string::npos;
}

// True for a path outside `root`, and for one with an excluded name in any component below it. The
// components of `root` itself are not judged, so a project kept under a ".config" folder can still
// be served.
bool is_excluded(const fs::path& root, const fs::path& path, bool is_dir) {
  auto r = root.begin();
  auto p = path.begin();
  // Compares whole components, so "/a/bc" does not count as being below "/a/b". For a root "/a/b/"
  // the last component is empty; stopping there leaves `p` at the first component below the root.
  for (; r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return true;
  }
  std::vector<std::string> rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest.push_back(unicode::utf8_lossy(p->native()));
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Everything before the last component must be a folder and is judged as one; `is_dir` decides
    // for the last only. For the root itself `rest` is empty and nothing is excluded.
    if (excluded_name(rest[i], i + 1 < rest.size() ? true : is_dir)) return true;
  }
  return false;
}

// Goes by the name's ending alone, never by the content. ".html" counts as html; "file." has an
// empty ending, which is in no row and gets the general binary type.
std::string_view content_type(const fs::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || (dot == 0 && name.size() == 1)) return "application/octet-stream";
  const std::string_view raw = std::string_view(name).substr(dot + 1);
  if (!unicode::is_utf8(raw)) return "application/octet-stream";
  const std::string ext = unicode::to_lower(raw);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},   {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},     {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json; charset=utf-8"},
      {"map", "application/json; charset=utf-8"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},                   {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                 {"gif", "image/gif"},
      {"webp", "image/webp"},                 {"avif", "image/avif"},
      {"ico", "image/x-icon"},                {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml; charset=utf-8"}, {"yaml", "text/yaml; charset=utf-8"},
      {"yml", "text/yaml; charset=utf-8"},    {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},           {"woff", "font/woff"},
      {"woff2", "font/woff2"},                {"ttf", "font/ttf"},
      {"otf", "font/otf"},                    {"mp4", "video/mp4"},
      {"webm", "video/webm"},                 {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// Looks for a PEM opening line whose label ends in "PRIVATE KEY". In "-----BEGIN RSA PRIVATE
// KEY-----" the run after the opening is "RSA PRIVATE KEY", followed by five dashes, so it
// matches; with "PUBLIC KEY" the run has the wrong ending and the search moves on to the next
// opening.
bool has_private_key_marker(std::string_view bytes) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kLabel = "PRIVATE KEY";
  for (std::size_t pos = bytes.find(kBegin); pos != std::string_view::npos; pos = bytes.find(kBegin, pos + 1)) {
    std::size_t end = pos + kBegin.size();
    while (end < bytes.size()) {
      const char c = bytes[end];
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ')) break;
      ++end;
    }
    const std::string_view run = bytes.substr(pos + kBegin.size(), end - pos - kBegin.size());
    if (run.ends_with(kLabel) && bytes.substr(end, 5) == "-----") return true;
  }
  return false;
}

// Checks the request's path as text first, then resolves it, and `list` or `read` checks the
// resolved path again, because a symlink can lead from a harmless name to an excluded one.
json::Value serve(const fs::path& folder, const fs::path& home, const FileRequest& req) {
  auto created = local_exec::Roots::create({folder});
  if (!created) return fail(req, "no_local_folder");
  // Any mode other than Allow is treated as Deny, so an unexpected value ends up on the strict
  // side.
  const auto mode = req.sensitive_paths_mode == local_exec::SensitiveMode::Allow ? local_exec::SensitiveMode::Allow
                                                                                 : local_exec::SensitiveMode::Deny;
  const auto roots = created->with_guard(local_exec::Sensitive::create(home, mode));
  // Taken from the roots rather than from `folder`: `is_excluded` compares it component by
  // component with paths that the same roots resolved.
  const fs::path root = roots.roots().front();
  std::string_view p(req.path);
  // Drops one leading "./" and all trailing slashes: "./src/" becomes "src". An empty path, "."
  // and "./" all stand for the project folder and leave `comps` empty.
  if (p.size() >= 2 && p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string_view> comps;
  if (!p.empty() && p != ".") {
    if (p.size() > kMaxPath || p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos ||
        p.starts_with('/')) {
      return fail(req, "not_found");
    }
    std::size_t start = 0;
    for (;;) {
      auto slash = p.find('/', start);
      std::string_view c = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      // "a//b", "a/./b" and "a/../b" are all refused rather than tidied up, so `rel` has one
      // spelling and goes into the answer as it was asked for.
      if (c.empty() || c == "." || c == "..") return fail(req, "not_found");
      comps.push_back(c);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  for (std::size_t i = 0; i < comps.size(); ++i) {
    // For "list" the last component is judged as a folder, for any other operation as a file:
    // "tokens" can be listed but not read. Refusing here, before the path is resolved, gives one
    // answer whether or not the name exists.
    const bool dir_flag = req.op == "list" || i + 1 < comps.size();
    if (excluded_name(comps[i], dir_flag)) return fail(req, "not_found");
  }
  std::string rel;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i) rel += '/';
    rel += comps[i];
  }
  auto resolved = roots.resolve(root, rel.empty() ? "." : rel);
  if (!resolved) return fail(req, "not_found");
  if (req.op == "list") return list(roots, root, *resolved, rel, req);
  // The project folder itself cannot be read; that request and an unknown operation both end in
  // "not_found".
  if (req.op == "read" && !comps.empty()) return read(root, *resolved, rel, req);
  return fail(req, "not_found");
}

}  // namespace files
