// The directory package: an in-memory ustar archive of a folder (".git" and the like left
// out, links and special files skipped), gzip-compressed, with limits on entries and sizes. The
// folder and each file are opened once and judged by their descriptors.
#include "local_exec/fileops/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "digest/sha256.h"
#include "json/members.h"
#include "json/object_builder.h"
#include "local_exec/fileops/item_folder.h"
#include "local_exec/fileops/op_args.h"
#include "posix/dir_descent.h"
#include "posix/regular_file.h"
#include "posix/tree_walk.h"
#include "unicode/text.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace archive {
namespace {

// Packs a folder into a gzip-compressed ustar archive held in memory and sends it as base64
// pieces. run_archive resolves the requested source, has pack_dir build the package, then streams
// it and returns its size and SHA-256. pack_dir lists the tree through collect_entries and refuses
// too many entries before it reads any file. It then writes a header, the data and padding for
// each entry in name order. Two size limits apply: one on the compressed package, and one of four
// times as much on the raw file bytes.
constexpr std::uint64_t kDefaultLimit = 16'777'216;
constexpr std::uint64_t kMaxLimit = 67'108'864;
constexpr std::uint64_t kMaxEntries = 4'000;
constexpr std::uint64_t kWalkStop = 200'000;
// A multiple of 3 (3 × 16384), so a full chunk encodes to 65536 characters without padding. Only
// the last piece can end in "=", and the pieces joined in order are valid base64 of the whole.
constexpr std::size_t kChunk = 49'152;

constexpr auto fail = exec::op_fail;

std::string mib(std::uint64_t bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// Writes v zero-padded, so 0755 in 7 digits becomes "0000755". The value must fit the width,
// because only the first `digits` characters are copied. File sizes do: the largest raw budget,
// 256 MiB, needs 10 of the 11 digits.
void octal(char* field, std::size_t digits, std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(digits), static_cast<unsigned long long>(v));
  std::memcpy(field, buf, digits);  // the NUL after the digits is already there
}

// Streams bytes into one gzip member held in memory.
class Gzip {
 public:
  Gzip() {
    // Adding 16 to the window bits of 15 selects the gzip wrapper instead of the zlib one.
    ok_ = deflateInit2(&z_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    if (ok_) {
      // A zeroed header carries no time or file name, and 255 marks the system as unknown, so the
      // gzip header does not vary between machines. zlib keeps the pointer to header_, so it must
      // live, unmoved, as long as z_.
      std::memset(&header_, 0, sizeof header_);
      header_.os = 255;
      ok_ = deflateSetHeader(&z_, &header_) == Z_OK;
    }
  }
  ~Gzip() { deflateEnd(&z_); }
  bool write(std::string_view data) { return run(data, Z_NO_FLUSH); }
  bool finish() { return run({}, Z_FINISH); }
  std::string& out() { return out_; }
  const char* error() const { return z_.msg ? z_.msg : "compressor failed"; }

 private:
  bool run(std::string_view data, int flush) {
    if (!ok_) return false;
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      char buf[65536];
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      int rc = deflate(&z_, flush);
      // The failure sticks: each later write or finish returns false at once.
      if (rc == Z_STREAM_ERROR) return ok_ = false;
      out_.append(buf, sizeof buf - z_.avail_out);
      // While writing, a completely filled buffer may mean more output is pending, so the loop
      // ends only with input used up and room left over. An empty write also ends here, as
      // Z_BUF_ERROR is not treated as a failure. Finishing runs until the stream end.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0 && z_.avail_out != 0) return true;
    }
  }
  z_stream z_{};
  gz_header header_{};
  std::string out_;
  bool ok_ = false;
};

bool skipped_name(std::string_view n) { return n == ".git" || n == ".svn" || n == ".hg" || n == ".DS_Store"; }

}  // namespace

void send_base64_chunks(const local_exec::OutputSink& sink, std::string_view stream, std::string_view bytes) {
  std::string enc;
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - off);
    // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends; the substr below cuts it off.
    enc.resize(4 * ((n + 2) / 3) + 1);
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(enc.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data() + off), static_cast<int>(n));
    sink.send(local_exec::OutputItem{std::string(stream), enc.substr(0, static_cast<std::size_t>(len))});
  }
}

std::expected<std::string, OpError> ustar_header(std::string_view name, std::uint64_t size, bool is_dir,
                                                 std::uint32_t mode) {
  std::string block(512, '\0');
  std::string_view prefix, base = name;
  if (name.size() > 100) {
    // A name over 100 bytes is split at a slash, which is itself not stored: at most 155 bytes go
    // into the prefix and 100 into the name field. A 120-byte name whose last slash is at index 40
    // gives a prefix of 40 and a base of 79.
    const std::size_t slash = name.substr(0, std::min<std::size_t>(156, name.size())).rfind('/');
    if (slash == std::string_view::npos || name.size() - slash - 1 > 100) {
      return fail("too_large", "路径过长：" + std::string(name));
    }
    prefix = name.substr(0, slash);
    base = name.substr(slash + 1);
  }
  if (!base.empty()) std::memcpy(&block[0], base.data(), base.size());
  octal(&block[100], 7, mode);
  octal(&block[108], 7, 0);
  octal(&block[116], 7, 0);
  octal(&block[124], 11, size);
  // A fixed modification time, so touching a file does not alter its header.
  std::memcpy(&block[136], "14524770400", 11);
  block[156] = is_dir ? '5' : '0';
  // Six bytes, to include the NUL that ends the magic.
  std::memcpy(&block[257], "ustar", 6);
  std::memcpy(&block[263], "00", 2);
  std::memcpy(&block[265], "root", 4);
  std::memcpy(&block[297], "root", 4);
  // An empty view may hold a null pointer, which memcpy must not get even for no bytes.
  if (!prefix.empty()) std::memcpy(&block[345], prefix.data(), prefix.size());
  // The checksum is defined over the block with its own field read as spaces, so this must come
  // after all other fields are set. The sum is at most 512 × 255 = 130560, which fits six octal
  // digits.
  std::memset(&block[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  std::snprintf(&block[148], 7, "%06o", sum);
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

std::expected<void, OpError> collect_entries(posix::TreeWalk& walk, std::vector<Entry>& entries,
                                             std::uint64_t& counter) {
  for (;;) {
    auto next = walk.next();
    if (!next) return fail("not_found", next.error().message());
    if (!*next) return {};
    const posix::TreeWalk::Entry& e = **next;
    const std::string name = unicode::utf8_lossy(e.name);
    const bool is_dir = e.kind == posix::TreeWalk::Kind::Dir;
    if (skipped_name(name) || (!is_dir && e.kind != posix::TreeWalk::Kind::File)) {
      // Keeps the walk from descending into a skipped directory.
      walk.prune();
      continue;
    }
    // Counting goes on past the 4000 entries that are stored, so that the refusal can give the
    // real number, but stops at 200000 to bound the walk.
    if (counter > kWalkStop - 1) return {};
    ++counter;
    // The name is made valid UTF-8 for the archive, while the path keeps the original bytes, which
    // are needed to open the file.
    if (entries.size() < kMaxEntries) entries.push_back(Entry{unicode::utf8_lossy(e.rel), is_dir, fs::path(e.rel)});
  }
}

std::expected<std::string, OpError> pack_dir(const local_exec::ArchiveSource& source, std::uint64_t limit,
                                             std::optional<local_exec::Sensitive> guard) {
  auto folder = exec::ItemFolder::open(source, std::move(guard));
  if (!folder) return std::unexpected(folder.error());
  std::vector<Entry> entries;
  std::uint64_t counter = 0;
  {
    // The walk gets a duplicate descriptor to own, so the folder's own stays open for the file
    // reads below.
    posix::TreeWalk walk(posix::UniqueFd(::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0)));
    if (auto r = collect_entries(walk, entries, counter); !r) return std::unexpected(r.error());
  }
  if (counter > kMaxEntries) {
    const std::string n = counter >= kWalkStop ? "超过 200000" : std::to_string(counter);
    return fail("too_large", "共 " + n + " 个条目（文件与目录，已跳过 .git 等），超过上限 4000");
  }
  // Makes the order independent of the walk; a directory also precedes its contents, since "a/"
  // sorts before "a/b" just as "a" does.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  const posix::UniqueFd root(::fcntl(folder->fd(), F_DUPFD_CLOEXEC, 0));
  Gzip gz;
  std::uint64_t raw = 0;
  // The default limit of 16 MiB allows 64 MiB of raw file data.
  const std::uint64_t budget = 4 * limit;
  const std::string zeros(1024, '\0');
  auto over_package = [&](std::uint64_t size) {
    return fail("too_large", "包 " + mib(size) + "（" + std::to_string(size) + " 字节，" +
                                 std::to_string(entries.size()) + " 个条目），超过上限 " + mib(limit));
  };
  auto over_raw = [&](std::uint64_t total) {
    return fail("too_large", "原始大小已超过 " + mib(total) + "（" + std::to_string(total) + " 字节，" +
                                 std::to_string(entries.size()) + " 个条目），上限 " + mib(limit));
  };
  for (const auto& e : entries) {
    if (e.is_dir) {
      auto h = ustar_header(e.name + "/", 0, true, 0755);
      if (!h) return std::unexpected(h.error());
      // Write results are not checked in this loop, because Gzip remembers a failure and finish()
      // reports it.
      gz.write(*h);
      continue;
    }
    // The name must fit a header before anything of the file is opened or read.
    if (auto h = ustar_header(e.name, 0, false, 0644); !h) return std::unexpected(h.error());
    // The file is opened once, from its folder, without following a link; what the descriptor
    // shows decides, and at most the rest of the raw budget is read.
    const std::string parent = e.path.parent_path().native();
    auto at = posix::descend(root, parent, false);
    if (!at || !at->complete) return fail("internal", std::error_code(ENOENT, std::generic_category()).message());
    auto file = folder->open_file(at->dir.get(), e.path.filename().native(), folder->real() / e.path);
    if (!file) return std::unexpected(file.error());
    const std::uint64_t size = static_cast<std::uint64_t>(file->st.st_size);
    if (raw + size > budget) return over_raw(raw + size);
    auto read = posix::read_bounded(*file, static_cast<std::size_t>(budget - raw));
    // The file can yield more than its stat size promised; the exact total is then unknown, so the
    // message gives the smallest one over the budget.
    if (!read && read.error() == posix::too_large()) return over_raw(budget + 1);
    if (!read) return fail("internal", read.error().message());
    const std::string& bytes = *read;
    raw += bytes.size();
    const bool exec = (file->st.st_mode & 0111) != 0;
    // Built again from the bytes really read, because the size in the header must match the data
    // that follows or a reader would lose its place at the next entry.
    auto h = ustar_header(e.name, bytes.size(), false, exec ? 0755 : 0644);
    if (!h) return std::unexpected(h.error());
    gz.write(*h);
    gz.write(bytes);
    // Data is padded to whole 512-byte blocks: 700 bytes leave 188 in the last one, so 324 zeros
    // follow.
    if (bytes.size() % 512 != 0) gz.write(std::string_view(zeros).substr(0, 512 - bytes.size() % 512));
    // What is already compressed past the limit never becomes smaller: no need to hold more.
    if (gz.out().size() > limit) return over_package(gz.out().size());
  }
  // Two zero blocks mark the end of a tar archive.
  gz.write(zeros);
  if (!gz.finish()) return fail("internal", gz.error());
  std::string pkg = std::move(gz.out());
  // Checked again because the compressor holds back output until finish(), so the check in the
  // loop may have seen too little.
  if (pkg.size() > limit) return over_package(pkg.size());
  return pkg;
}

std::expected<json::Value, OpError> run_archive(const json::Value& args, const local_exec::ArchiveResolver* resolver,
                                                const std::optional<fs::path>& project,
                                                const std::optional<local_exec::OutputSink>& sink,
                                                std::optional<local_exec::Sensitive> guard) {
  const std::string source = json::string_or(args, "source_root");
  if (source.empty()) return fail("protocol", "缺少 source_root");
  std::uint64_t limit = json::u64_member(args, "max_bytes").value_or(kDefaultLimit);
  // A request for 0 becomes 1 byte, and anything above 64 MiB becomes 64 MiB.
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxLimit);
  std::optional<local_exec::ArchiveSource> dir;
  if (resolver != nullptr && *resolver) dir = (*resolver)(source, project);
  // A missing resolver and a source it does not know are refused alike.
  if (!dir) return fail("denied", "这一项不在本机当前的清单里（或已关闭）");
  auto pkg = pack_dir(*dir, limit, std::move(guard));
  if (!pkg) return std::unexpected(pkg.error());
  // Sending starts only once the package is complete, so a failed build emits no pieces. The size
  // and digest below describe the compressed bytes, not their base64 text.
  if (sink) send_base64_chunks(*sink, "archive", *pkg);
  return json::ObjectBuilder(2)
      .add("size", static_cast<std::uint64_t>(pkg->size()))
      .add("sha256", "sha256:" + zv_sync::sha256_hex(*pkg))
      .take();
}

}  // namespace archive
