// Folder looks on the blocking pool through the sync file filter, and the mapping of filter
// failures to the desktop's error codes.

#include "methods/folder_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "methods/methods.h"
#include "rt/runtime.h"
#include "walk.h"

namespace tandrel::methods {
namespace {

namespace fs = std::filesystem;

// Looks into a local folder by running the sync file filter on the blocking pool, then shapes the
// outcome into a JSON reply. Both calls parse their params, refuse a relative or unreadable path,
// hand the walk to a pool task and await it. upload_scan answers with a list of files and sizes,
// sync_prescan with totals cut short by a file count or a deadline. The tasks own copies of the
// path, excludes and limits, so nothing is shared between calls. An exception thrown by a task and
// an error returned by the filter take separate routes to an error code.
constexpr std::size_t kMaxExcludes = 200;
constexpr std::size_t kMaxExcludeChars = 256;
constexpr std::uint64_t kDefaultMaxFiles = 200'000;
constexpr std::uint64_t kMaxMaxFiles = 1'000'000;
constexpr std::chrono::milliseconds kDefaultTimeout{10'000};
constexpr std::chrono::milliseconds kMaxTimeout{60'000};

// Gives nullopt when the folder may be walked. The absolute check comes first so that a relative
// path is not resolved against the process's working directory. With an error_code, is_directory
// returns false instead of throwing, so a missing path, a plain file and a denied lookup end alike
// as FOLDER_UNREADABLE.
std::optional<RpcError> folder_refusal(const fs::path& path) {
  if (!path.is_absolute()) return RpcError("INVALID_ARGUMENT", "path must be absolute");
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return RpcError("FOLDER_UNREADABLE", "not a readable directory");
  return std::nullopt;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). For "é", stored as C3 A9, C3
// counts and A9 does not, giving 1.
std::size_t chars(std::string_view utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
// would end before it.
bool bad_pattern(const std::string& p) {
  return chars(p) > kMaxExcludeChars || p.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos;
}

std::string task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("scan task failed: ") + ex.what();
  } catch (...) {
    return "scan task failed";
  }
}

MethodResult list_for_upload(const fs::path& root) {
  auto listed = zv_filter::walk(root, true);
  if (!listed) {
    const zv_filter::Error& e = listed.error();
    return std::unexpected(
        RpcError(e.kind == zv_filter::Error::Kind::ReadDir ? "FOLDER_UNREADABLE" : "SCAN_FAILED", e.message()));
  }
  json::Array files;
  files.reserve(listed->size());
  std::uint64_t total = 0;
  for (std::string& path : *listed) {
    struct ::stat st{};
    // lstat does not follow links, so a symlink counts with its own size. A file that vanished
    // since the walk stays in the list with size 0.
    const std::uint64_t size = ::lstat((root / path).c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    total += size;
    json::Object file;
    file.reserve(2);
    file.push_back("path", std::move(path));
    file.push_back("size", size);
    files.push_back(std::move(file));
  }
  json::Object reply;
  reply.reserve(4);
  const std::uint64_t count = files.size();
  reply.push_back("files", std::move(files));
  reply.push_back("count", count);
  reply.push_back("total_bytes", total);
  reply.push_back("rules_version", 2);
  return reply;
}

}  // namespace

std::expected<PrescanBounds, RpcError> prescan_bounds(const SyncPrescanParams& params) {
  if (params.excludes.size() > kMaxExcludes || std::any_of(params.excludes.begin(), params.excludes.end(), bad_pattern)) {
    return std::unexpected(
        RpcError("INVALID_ARGUMENT", "at most 200 excludes, each at most 256 characters without newlines or NUL"));
  }
  // An omitted value is an empty optional, which compares unequal to 0, so it passes here and gets
  // its default below.
  if (params.max_files == 0u || params.timeout_ms == 0u) {
    return std::unexpected(RpcError("INVALID_ARGUMENT", "max_files and timeout_ms must be positive"));
  }
  PrescanBounds b;
  // Large values are lowered, not refused: 5'000'000 files become 1'000'000 and 90'000 ms become
  // 60'000. The minimum is taken before the conversion to milliseconds, so a huge unsigned number
  // cannot overflow the signed count.
  b.max_files = params.max_files ? std::min(*params.max_files, kMaxMaxFiles) : kDefaultMaxFiles;
  b.timeout = params.timeout_ms ? std::chrono::milliseconds(std::min<std::uint64_t>(*params.timeout_ms, kMaxTimeout.count()))
                                : kDefaultTimeout;
  return b;
}

boost::asio::awaitable<MethodResult> upload_scan(const json::Value& params) {
  auto read = parse_params<UploadScanParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto refused = folder_refusal(read->path)) co_return std::unexpected(std::move(*refused));
  std::exception_ptr failed;
  try {
    auto task = rt::spawn_blocking([root = read->path] { return list_for_upload(root); });
    co_return co_await std::move(task);
  } catch (...) {
    failed = std::current_exception();
  }
  co_return std::unexpected(RpcError("SCAN_FAILED", task_failure(failed)));
}

boost::asio::awaitable<MethodResult> sync_prescan(const json::Value& params) {
  auto read = parse_params<SyncPrescanParams>(params);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!read->path.is_absolute()) co_return std::unexpected(RpcError("INVALID_ARGUMENT", "path must be absolute"));
  auto bounds = prescan_bounds(*read);
  if (!bounds) co_return std::unexpected(std::move(bounds.error()));
  // Disk access starts here, after the argument checks, so bad bounds are refused without touching
  // the folder.
  if (auto refused = folder_refusal(read->path)) co_return std::unexpected(std::move(*refused));

  const auto start = std::chrono::steady_clock::now();
  // The deadline is fixed before the task is queued, so time spent waiting for a pool thread uses
  // up part of the timeout.
  const zv_filter::ScanLimits limits{bounds->max_files, start + bounds->timeout};
  std::exception_ptr failed;
  std::optional<std::expected<zv_filter::ScanSummary, zv_filter::Error>> outcome;
  try {
    auto task = rt::spawn_blocking([root = read->path, excludes = std::move(read->excludes), limits] {
      return zv_filter::summarize(root, false, excludes, 3, limits);
    });
    outcome = co_await std::move(task);
  } catch (...) {
    failed = std::current_exception();
  }
  // outcome is filled just when the task returned, so this test must come before it is
  // dereferenced.
  if (failed) co_return std::unexpected(RpcError("SCAN_FAILED", task_failure(failed)));
  if (!*outcome) {
    const zv_filter::Error& e = outcome->error();
    // An unreadable directory takes precedence; the excludes are blamed for the remaining errors
    // that carry from_excludes.
    const char* code = e.kind == zv_filter::Error::Kind::ReadDir ? "FOLDER_UNREADABLE"
                       : e.from_excludes                          ? "INVALID_ARGUMENT"
                                                                  : "SCAN_FAILED";
    co_return std::unexpected(RpcError(code, e.message()));
  }
  const zv_filter::ScanSummary& s = **outcome;
  json::Object reply;
  reply.reserve(6);
  reply.push_back("count", s.file_count);
  reply.push_back("total_bytes", s.byte_count);
  // Null tells the caller that the totals are complete, not cut off by a limit.
  reply.push_back("truncated", s.stop_reason == zv_filter::StopReason::MaxFiles   ? json::Value("max_files")
                               : s.stop_reason == zv_filter::StopReason::Deadline ? json::Value("timeout")
                                                                                   : json::Value());
  reply.push_back("unreadable_dirs", s.unreadable_dirs);
  reply.push_back("rules_version", 3);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  reply.push_back("elapsed_ms", static_cast<std::uint64_t>(elapsed.count()));
  co_return reply;
}

}  // namespace tandrel::methods
