// Hashing of bytes, trees and canonical JSON. Files are read in fixed blocks straight into
// the hasher, so a large file inside a skill or plugin folder costs no memory; a rescan reads
// only what changed, and a huge or sparse file is named by its metadata, so it costs no time.

#include "zv_discovery/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/write.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "digest/sha256.h"
#include "unicode/text.h"

namespace zv_discovery::digest {

std::string sha256_hex(std::string_view bytes) { return zv_sync::sha256_hex(bytes); }

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

struct Entry {
  std::string rel;
  std::string line;
};

std::string entry_line(char kind, const std::string& rel, const std::string& tail) {
  std::string line;
  line.reserve(rel.size() + tail.size() + 4);
  line.push_back(kind);
  line.push_back('\0');
  line += rel;
  line.push_back('\0');
  line += tail;
  line.push_back('\n');
  return line;
}

// Up to this size a file costs too little to read to be named otherwise, holes or not.
constexpr std::uint64_t kCheapFileBytes = 16 << 20;
// A file past this size is named by its metadata: reading it would hold up the scan for seconds.
constexpr std::uint64_t kHugeFileBytes = std::uint64_t{1} << 30;

// Mostly holes: reading one would hash zeros the disk does not even hold. The holes are
// confirmed by the file system, so a compressed file whose blocks merely look few is read.
bool mostly_holes(const posix::RegularFile& file) {
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  if (size <= kCheapFileBytes || static_cast<std::uint64_t>(file.st.st_blocks) * 512 >= size / 2) return false;
  const off_t hole = ::lseek(file.fd.get(), 0, SEEK_HOLE);
  const bool holes = hole >= 0 && static_cast<std::uint64_t>(hole) < size;
  (void)::lseek(file.fd.get(), 0, SEEK_SET);
  return holes;
}

// The tail of the line of a file not read: every write moves the change time, which no
// unprivileged program can set back, and a file put in its place has another inode.
std::string metadata_tail(const struct ::stat& st) {
  auto at = [](const struct ::timespec& t) {
    return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
  };
  return "size=" + std::to_string(st.st_size) + " mtime=" + at(st.st_mtim) + " ctime=" + at(st.st_ctim) +
         " ino=" + std::to_string(st.st_ino);
}

// Reads at most the size fstat gave, so a file that keeps growing costs no more than that.
std::expected<std::string, std::error_code> content_hex(const posix::RegularFile& file, FileDigests* cache) {
  const std::int64_t started_ms = cache ? cache->now_ms() : 0;
  zv_sync::Sha256 h;
  // One block per read: large enough that the system call cost vanishes beside the hashing.
  static constexpr std::size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  std::uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(file.fd.get(), buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, left)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    left -= static_cast<std::uint64_t>(n);
    h.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  std::string hex = h.hex_digest();
  if (cache) {
    cache->count_read(size - left);
    struct ::stat after {};
    if (::fstat(file.fd.get(), &after) == 0) cache->keep(file.st, after, started_ms, hex);
  }
  return hex;
}

// The entry line of a regular file: its content digest, reused from `cache` while the file is
// unchanged, or its metadata for a sparse or huge one.
std::expected<std::string, std::error_code> file_line(int dirfd, const char* name, const std::string& rel,
                                                      FileDigests* cache) {
  auto file = posix::open_regular_at(dirfd, name);
  if (!file) return std::unexpected(file.error());
  if (static_cast<std::uint64_t>(file->st.st_size) > kHugeFileBytes || mostly_holes(*file))
    return entry_line('b', rel, metadata_tail(file->st));
  std::optional<std::string> hex = cache ? cache->find(file->st) : std::nullopt;
  if (!hex) {
    auto read = content_hex(*file, cache);
    if (!read) return std::unexpected(read.error());
    hex = std::move(*read);
  }
  return entry_line('f', rel, *hex);
}

std::expected<std::string, std::error_code> link_target(int dirfd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return unicode::utf8_lossy(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// Depth first with no depth limit, through the bounded walk: neither the stack nor the open
// descriptors grow with the depth of the tree.
std::error_code walk(posix::UniqueFd root, FileDigests* cache, std::vector<Entry>& out) {
  posix::TreeWalk tree(std::move(root));
  for (;;) {
    auto next = tree.next();
    if (!next) return next.error();
    if (!*next) return {};
    const posix::TreeWalk::Entry& e = **next;
    const std::string name(e.name);
    const bool file = e.kind == posix::TreeWalk::Kind::File && name != ".DS_Store";
    // Folders are walked, not listed; other kinds count for nothing.
    if (!file && e.kind != posix::TreeWalk::Kind::Link) continue;
    std::string rel = unicode::utf8_lossy(e.rel);
    std::expected<std::string, std::error_code> line = std::unexpected(std::error_code());
    if (file) {
      line = file_line(e.dir, name.c_str(), rel, cache);
    } else if (auto target = link_target(e.dir, name.c_str())) {
      line = entry_line('l', rel, *target);
    } else {
      return target.error();
    }
    if (!line) return line.error();
    out.push_back({std::move(rel), std::move(*line)});
  }
}

void write_canonical(const json::Value& v, std::string& out) {
  if (const json::Object* o = v.if_object()) {
    std::vector<const json::Object::Member*> members;
    members.reserve(o->size());
    for (const auto& m : *o) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out.push_back(',');
      json::write_string(members[i]->first, out);
      out.push_back(':');
      write_canonical(members[i]->second, out);
    }
    out.push_back('}');
  } else if (const json::Array* a = v.if_array()) {
    out.push_back('[');
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out.push_back(',');
      write_canonical((*a)[i], out);
    }
    out.push_back(']');
  } else {
    json::write(v, out);
  }
}

}  // namespace

std::expected<std::string, std::error_code> tree_digest(const std::filesystem::path& dir, FileDigests* cache) {
  std::error_code ec;
  auto root = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(ec);
  // The canonical path holds no link: one swapped in since is refused, as is anything but a folder.
  posix::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return std::unexpected(last_error());
  std::vector<Entry> entries;
  if (auto err = walk(std::move(fd), cache, entries)) return std::unexpected(err);
  // std::string compares as unsigned bytes, so a prefix sorts first and UTF-8 order holds.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });
  zv_sync::Sha256 h;
  for (const Entry& e : entries) h.update(e.line);
  return "sha256:" + h.hex_digest();
}

std::string canonical_json(const json::Value& v) {
  std::string out;
  write_canonical(v, out);
  return out;
}

}  // namespace zv_discovery::digest
