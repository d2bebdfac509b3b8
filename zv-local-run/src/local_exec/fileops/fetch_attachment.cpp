// Message attachments downloaded into the session's working folder: argument and file-name
// rules, the attachment folder, the public-only streamed download and the git exclude lines.
#include "local_exec/fileops/fetch_attachment.h"

#include <boost/url/parse.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include "digest/sha256.h"
#include "local_exec/fileops/commits.h"
#include "local_exec/fileops/op_args.h"
#include "local_exec/fileops/public_addr.h"
#include "net/http_client.h"
#include "net/proxy_route.h"
#include "posix/dir_descent.h"
#include "posix/regular_file.h"
#include "posix/unique_fd.h"
#include "rt/mutex.h"
#include "rt/runtime.h"
#include "unicode/case.h"
#include "unicode/text.h"

namespace fs = std::filesystem;
using local_exec::OpError;

namespace fetch_attachment {
namespace {

constexpr auto fail = exec::op_fail;

std::expected<std::string, OpError> required(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return fail("protocol", "缺少 " + std::string(key));
  return v->as_string();
}

bool same_components(const fs::path& a, const fs::path& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

bool all_white(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    if (!unicode::is_white_space(unicode::next_char(s, pos))) return false;
  }
  return true;
}

std::string sys_text(int err) { return std::error_code(err, std::system_category()).message(); }

}  // namespace

std::string sanitize_file_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string s;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) s += c;
  }
  std::size_t dots = 0;
  while (dots < s.size() && s[dots] == '.') ++dots;
  s.erase(0, dots);
  s = unicode::utf8_lossy(s);
  if (s.empty() || all_white(s)) return "file";
  if (s.size() < 256) return s;
  std::string stem = s, ext;
  if (auto dot = s.rfind('.'); dot != std::string::npos && dot != 0 && s.size() - dot <= 32) {
    stem = s.substr(0, dot);
    ext = s.substr(dot);
  }
  while (!stem.empty() && stem.size() + ext.size() > 255) {
    std::size_t cut = stem.size() - 1;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  std::string out = stem + ext;
  if (out.size() > 255) out.resize(255);  // an extension alone longer than allowed
  return out.empty() ? "file" : out;
}

std::expected<AttachmentArgs, OpError> parse(const json::Value& args) {
  auto url = required(args, "url");
  if (!url) return std::unexpected(url.error());
  if (url->size() < 8 || !url->starts_with("https://")) return fail("protocol", "下载地址必须是 https");
  auto id = required(args, "attachment_id");
  if (!id) return std::unexpected(id.error());
  std::string kept;
  for (char c : *id) {
    if (kept.size() == 64) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') kept += c;
  }
  if (kept.empty()) return fail("protocol", "attachment_id 不合法");
  auto name = required(args, "file_name");
  if (!name) return std::unexpected(name.error());
  const json::Value* size = args.find("size");
  if (size == nullptr || !size->is_u64()) return fail("protocol", "缺少 size");
  if (size->as_u64() > kMaxBytes) return fail("too_large", "文件超过 25 MiB");
  return AttachmentArgs{*url, kept, sanitize_file_name(*name), size->as_u64()};
}

std::expected<std::pair<fs::path, fs::path>, OpError> prepare_dir(const fs::path& workdir,
                                                                  const local_exec::Roots& roots,
                                                                  const std::string& attachment_id,
                                                                  const std::string& file_name) {
  const OpError outside{"path_denied", "附件目录不在授权目录内"};
  std::error_code ec;
  const fs::path canon = fs::canonical(workdir, ec);
  if (ec || !roots.contains(canon)) return std::unexpected(outside);
  // Made one level at a time below the working folder, a link on the way refused before
  // anything is made through it.
  const posix::UniqueFd top = posix::open_dir(canon);
  if (!top.ok()) return std::unexpected(outside);
  auto made = posix::descend(top, ".zv-attachments/" + attachment_id, true);
  if (!made) {
    if (made.error() == posix::DescentStop::Link) return std::unexpected(outside);
    return fail("internal", "建附件目录失败：" + sys_text(ENOTDIR));
  }
  const fs::path expected = canon / ".zv-attachments" / attachment_id;
  const fs::path folder = fs::canonical(expected, ec);
  if (ec || !same_components(folder, expected) || !roots.contains(folder)) return std::unexpected(outside);
  const fs::path dest = folder / file_name;
  if (!dest.has_parent_path() || !same_components(dest.parent_path(), folder)) return fail("path_denied", "文件名不合法");
  auto st = fs::symlink_status(dest, ec);
  if (!ec && (fs::is_symlink(st) || fs::is_directory(st))) return fail("path_denied", "目标已存在且不是普通文件");
  return std::pair{folder, dest};
}

namespace {

// A folder by its canonical path, opened from "/" without following a link on the way.
posix::UniqueFd open_folder(const fs::path& folder) {
  const posix::UniqueFd top = posix::open_dir("/");
  if (!top.ok() || !folder.is_absolute()) return posix::UniqueFd();
  auto d = posix::descend(top, folder.relative_path().string(), false);
  if (!d || !d->complete) return posix::UniqueFd();
  return std::move(d->dir);
}

}  // namespace

std::expected<posix::UniqueFd, int> create_part(const fs::path& part) {
  const posix::UniqueFd dir = open_folder(part.parent_path());
  if (!dir.ok()) return std::unexpected(ENOTDIR);
  const std::string name = part.filename().string();
  // Whatever holds the name now (a stale part, or a link or second name that a command of the
  // session planted) is only unlinked; the part is always a file of our own.
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(errno);
  posix::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.ok()) return std::unexpected(errno);
  return fd;
}

std::optional<std::string> move_into_place(const fs::path& part, const fs::path& dest) {
  if (!same_components(part.parent_path(), dest.parent_path())) return sys_text(EXDEV);
  const posix::UniqueFd dir = open_folder(part.parent_path());
  if (!dir.ok()) return sys_text(ENOTDIR);
  if (::renameat(dir.get(), part.filename().c_str(), dir.get(), dest.filename().c_str()) != 0) return sys_text(errno);
  return std::nullopt;
}

void remove_part(const fs::path& part) {
  const posix::UniqueFd dir = open_folder(part.parent_path());
  if (dir.ok()) ::unlinkat(dir.get(), part.filename().c_str(), 0);
}

std::string net_reason(const net::HttpError& e) {
  if (e.timeout) return "网络超时";
  if (e.phase == net::HttpError::Phase::Connect) return "连不上存储服务";
  return "网络错误";
}

namespace {

// How long the end of a download waits for the writes still queued at most.
constexpr std::chrono::seconds kWriteLimit{60};

// The part file's bytes, written on the blocking pool in the order they came by one drain at
// a time: the download goes on reading meanwhile, and the event loop never waits on the disk.
// Queued bytes are bounded by the download's own limit.
class PartWriter : public std::enable_shared_from_this<PartWriter> {
 public:
  explicit PartWriter(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  // Queues a piece; once a write failed, its error instead.
  int add(std::string_view piece) {
    bool start = false;
    {
      std::lock_guard lock(m_);
      if (error_ != 0) return error_;
      pending_.append(piece);
      start = !std::exchange(busy_, true);
    }
    if (start) boost::asio::post(rt::Runtime::current().blocking(), [self = shared_from_this()] { self->drain(); });
    return 0;
  }

  // For the blocking pool: once the queued bytes are written, synced and the file closed, 0;
  // the first error otherwise.
  int finish() {
    std::unique_lock lock(m_);
    if (!idle_.wait_for(lock, kWriteLimit, [this] { return !busy_; })) return ETIMEDOUT;
    if (error_ != 0) return error_;
    if (::fsync(fd_.get()) != 0 || ::close(fd_.release()) != 0) return errno;
    return 0;
  }

 private:
  void drain() {
    for (;;) {
      std::string batch;
      {
        std::lock_guard lock(m_);
        if (pending_.empty() || error_ != 0) {
          pending_.clear();
          busy_ = false;
          idle_.notify_all();
          return;
        }
        batch.swap(pending_);
      }
      std::string_view rest = batch;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          std::lock_guard lock(m_);
          error_ = errno;
          break;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  std::mutex m_;
  std::condition_variable idle_;
  std::string pending_;
  bool busy_ = false;
  int error_ = 0;
  posix::UniqueFd fd_;  // written by the drain alone, then closed by finish()
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, OpError>> download_with(
    AttachmentArgs args, fs::path part, std::shared_ptr<const proxy::Resolver> proxies) {
  net::HttpClient::Builder builder;
  builder.proxy([proxies](std::string_view url) -> std::optional<proxy::Route> {
    auto route = proxies->route(url);
    if (route && !route->url()) return std::nullopt;
    return route;
  });
  builder.connect_timeout(std::chrono::seconds(15));
  auto url = boost::urls::parse_uri(args.url);
  if (!url || url->host().empty()) co_return fail("protocol", "下载地址不合法");
  std::string host = url->host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ip_ec;
  const auto ip = boost::asio::ip::make_address(host, ip_ec);
  if (!ip_ec) {
    if (!public_addr::public_addr(ip)) co_return fail("denied", "下载地址不是公网地址");
  } else if (!proxies->route(args.url)) {
    const std::uint16_t port = url->has_port() ? url->port_number() : 443;
    auto checked = co_await public_addr::resolve_public(host, port);
    if (!checked) co_return fail("denied", checked.error());
    // The name is looked up and checked again when the client connects.
    builder.resolver([](std::string name) { return public_addr::resolve_public(std::move(name), 0); });
  }
  auto client = builder.build();
  if (!client) co_return fail("internal", "建下载客户端失败");

  // The part file is made on the pool before the request and used only for an answer that
  // carries the file; any other answer's body is left unread. The caller removes the part
  // whenever the download fails.
  auto creating = rt::spawn_blocking([part] { return create_part(part); });
  auto created = co_await std::move(creating);
  std::optional<OpError> failed;
  std::shared_ptr<PartWriter> writer;
  zv_sync::Sha256 sha;
  std::uint64_t count = 0;
  net::HttpRequest req{"GET", args.url, {}, std::nullopt, {}};
  req.on_head = [&](const net::HttpResponse& head) -> net::BodySink {
    if (head.status < 200 || head.status > 299) return [](std::string_view) { return false; };
    if (!created) {
      failed = OpError{"internal", "写文件失败：" + sys_text(created.error())};
      return [](std::string_view) { return false; };
    }
    writer = std::make_shared<PartWriter>(std::move(*created));
    return [&](std::string_view piece) {
      count += piece.size();
      if (count > kMaxBytes) {
        failed = OpError{"too_large", "文件超过 25 MiB"};
        return false;
      }
      if (count > args.size) {
        failed = OpError{"download_failed", "大小与上传时不符"};
        return false;
      }
      sha.update(piece);
      // A write that failed is told by the next piece, or by finish() below.
      if (const int e = writer->add(piece); e != 0) {
        failed = OpError{"internal", "写文件失败：" + sys_text(e)};
        return false;
      }
      return true;
    };
  };
  auto sent = (*client)->send(std::move(req));
  auto res = co_await std::move(sent);
  if (!res) co_return fail("download_failed", net_reason(res.error()));
  if (res->status < 200 || res->status > 299) {
    co_return fail("download_failed",
                   "HTTP " + std::to_string(res->status) + (res->status == 403 ? "，链接可能已过期" : ""));
  }
  if (failed) co_return std::unexpected(*failed);
  if (res->body_error) co_return fail("download_failed", net_reason(*res->body_error));
  if (!writer) co_return fail("internal", "写文件失败：" + sys_text(EBADF));
  auto finishing = rt::spawn_blocking([writer] { return writer->finish(); });
  if (const int e = co_await std::move(finishing); e != 0) co_return fail("internal", "写文件失败：" + sys_text(e));
  if (count != args.size) co_return fail("download_failed", "大小与上传时不符");
  co_return sha.hex_digest();
}

boost::asio::awaitable<std::expected<std::string, OpError>> download(AttachmentArgs args, fs::path part) {
  auto run = download_with(std::move(args), std::move(part), proxy::current());
  co_return co_await std::move(run);
}

std::shared_ptr<rt::Mutex> folder_lock(const fs::path& folder) {
  static std::mutex m;
  static std::map<fs::path, std::weak_ptr<rt::Mutex>> locks;
  std::lock_guard lock(m);
  for (auto it = locks.begin(); it != locks.end();) it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[folder];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<rt::Mutex>();
    slot = held;
  }
  return held;
}

void exclude_from_git(const fs::path& workdir, const local_exec::Roots& roots) {
  // Only the project's own repository, judged as the commit queries judge it: a ".git" file a
  // session wrote may name any folder (another repository's, one whose "commondir" leads out),
  // and the exclude file is written only where the roots reach.
  auto top_out = commits::git(workdir, {"rev-parse", "--show-toplevel"}, 4096);
  if (!top_out || top_out->truncated) return;
  std::error_code ec;
  const fs::path top = fs::canonical(std::string(unicode::trim(unicode::utf8_lossy(top_out->bytes))), ec);
  if (ec || !roots.contains(top)) return;
  const auto repo = commits::own_repository(roots, top);
  if (!repo || !roots.contains(repo->common_dir) || roots.skip_in_walk(repo->common_dir / "info" / "exclude")) return;
  // From the git directory on, no link is followed, and the folder opened is judged where it is.
  posix::UniqueFd common = posix::open_dir(repo->common_dir);
  if (!common.ok()) return;
  if (const auto now = posix::fd_path(common.get()); !now || !roots.contains(*now)) return;
  auto info = posix::descend(common, "info", true);
  if (!info || !info->complete) return;
  // A FIFO, a link or a device in its place is left alone, never waited on; a second name of
  // the file elsewhere would change with it.
  posix::RegularFile file;
  file.fd = posix::UniqueFd(::openat(info->dir.get(), "exclude",
                                     O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file.fd.ok() || ::fstat(file.fd.get(), &file.st) != 0 || !S_ISREG(file.st.st_mode) || file.st.st_nlink > 1) {
    return;
  }
  auto read = posix::read_bounded(file, std::size_t{1} << 20);
  if (!read) return;
  std::string existing = std::move(*read);
  if (!unicode::is_utf8(existing)) existing.clear();
  bool present = false;
  exec::for_each_line(existing, [&](std::string_view line) {
    const std::string_view t = unicode::trim(line);
    present = t == ".zv-attachments" || t == ".zv-attachments/" || t == "/.zv-attachments" || t == "/.zv-attachments/";
    return !present;
  });
  if (present) return;
  std::string add;
  if (!existing.empty() && !existing.ends_with('\n')) add += '\n';
  add += "# zorvick消息附件（helper 自动添加）\n.zv-attachments/\n";
  (void)!::write(file.fd.get(), add.data(), add.size());
}

}  // namespace fetch_attachment
