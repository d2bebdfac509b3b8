// Daily channel log files: line format, append under one process-wide lock, pruning.

#include "chan/channel_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

namespace channel {

namespace {

// A local static is built on first use, and the language makes that safe when several threads get
// here together.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// localtime_r fills the caller's own struct. That matters because log_event converts the time
// before it takes the lock.
std::tm local_tm(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// Year first and zero-padded, so comparing two of these as text orders them by date; prune_before
// relies on it.
std::string format_date(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

void prune_before(const std::filesystem::path& dir, const std::string& cutoff) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  constexpr std::string_view kPrefix = "local-exec-";
  constexpr std::string_view kSuffix = ".log";
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    // The length test keeps the subtraction below from wrapping. A day file has 25 characters: 11
    // of prefix, 10 of date, 4 of suffix.
    if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix)) {
      continue;
    }
    std::string date = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // The cutoff day itself stays: with 2025-03-02, the file of 2025-03-01 goes and that of
    // 2025-03-02 is kept. A file that can't be removed is passed over.
    if (date < cutoff) {
      std::error_code rm;
      std::filesystem::remove(it->path(), rm);
    }
  }
}

}  // namespace

void prune_logs(const std::filesystem::path& dir, int days) {
  auto now = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  prune_before(dir, format_date(local_tm(std::chrono::system_clock::to_time_t(now))));
}

void log_event(const std::optional<std::filesystem::path>& dir, std::string_view session,
               std::string_view event, std::string_view detail) {
  if (!dir) return;
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  // Clock text and file name come from this one value, so a line written around midnight lands in
  // the file of its own day.
  std::tm tm = local_tm(secs);

  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return;

  char clock[32];
  std::size_t n = std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  std::string line(clock, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  line += frac;
  line += " session=";
  line += session;
  line += " event=";
  line += event;
  line += ' ';
  // Newlines in the detail become spaces, so it can't split an entry over several lines.
  for (char c : detail) line += (c == '\n' ? ' ' : c);
  line += '\n';

  std::filesystem::path file = *dir / ("local-exec-" + format_date(tm) + ".log");
  // Held from the stat to the end of pruning, so two threads can't both find the day's file
  // missing and prune twice.
  std::lock_guard lock(log_mutex());
  struct stat st {};
  bool existed = ::stat(file.c_str(), &st) == 0;
  // O_APPEND puts each write at the current end of the file, also when another process has it
  // open.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
  // Ties pruning to the first line of a day instead of to each event.
  if (!existed) {
    std::time_t cut = secs - static_cast<std::time_t>(7) * 24 * 3600;
    prune_before(*dir, format_date(local_tm(cut)));
  }
}

// The callback owns its copies of both values, so it can outlive the caller's arguments. Without a
// folder it does nothing when called.
SessionLog session_log(std::optional<std::filesystem::path> dir, std::string session) {
  return [dir = std::move(dir), session = std::move(session)](std::string_view event, std::string_view detail) {
    log_event(dir, session, event, detail);
  };
}

}  // namespace channel
