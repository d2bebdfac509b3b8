// The daily channel log: line format, pruning of old day files, recreation of a removed folder.

#include "chan/channel_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include "temp_dir.h"

namespace {

// Checks the channel log through real files in a temporary folder. day gives the date part of a
// file name in local time and slurp reads a file back. The tests write through channel::log_event,
// then compare the text, the files left over or the number of lines.
std::string day(int days_ago) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_ago) * 24 * 3600;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ChannelLog, WritesOneLinePerEventWithNewlinesBlanked) {
  testing_support::TempDir dir;
  auto logs = dir / "logs";
  channel::log_event(logs, "s1", "connected", "a\nb\nc");
  channel::log_event(logs, "-", "helper_stop", "");
  channel::log_event(std::nullopt, "s1", "ignored", "x");
  std::string text = slurp(logs / ("local-exec-" + day(0) + ".log"));
  // The pattern must match the whole file, so an extra line from the call without a folder would
  // fail it. An empty text still leaves the space after the event name.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d\.\d{3} session=s1 event=connected a b c\n)"
                                                 R"(\d\d:\d\d:\d\d\.\d{3} session=- event=helper_stop \n)")))
      << text;
}

TEST(ChannelLog, NewDayFilePrunesFilesOlderThanSevenDays) {
  testing_support::TempDir dir;
  // Seven days is the last age kept and eight the first removed. A name with the prefix and ".log"
  // but no date goes too; the two ".txt" files stay.
  for (const std::string& name :
       {"local-exec-" + day(7) + ".log", "local-exec-" + day(8) + ".log", std::string("local-exec-.log"),
        std::string("notes.txt"), std::string("local-exec-0000-01-01.txt")}) {
    std::ofstream(dir / name) << "x";
  }
  // No file for today exists yet, so this call creates it, and the pruning comes with that.
  channel::log_event(dir.path(), "-", "helper_start", "pid=1");
  EXPECT_TRUE(std::filesystem::exists(dir / ("local-exec-" + day(7) + ".log")));
  EXPECT_FALSE(std::filesystem::exists(dir / ("local-exec-" + day(8) + ".log")));
  EXPECT_FALSE(std::filesystem::exists(dir / "local-exec-.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir / "local-exec-0000-01-01.txt"));
}

TEST(ChannelLog, RecreatesARemovedFolderAndKeepsConcurrentLinesWhole) {
  testing_support::TempDir dir;
  auto logs = dir / "logs";
  channel::log_event(logs, "-", "first", "");
  std::filesystem::remove_all(logs);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&logs, t] {
      // The long text makes a mix of two threads' writes likely to show as a line that breaks the
      // pattern below.
      for (int i = 0; i < 200; ++i) channel::log_event(logs, "t" + std::to_string(t), "e", std::string(300, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  std::ifstream f(logs / ("local-exec-" + day(0) + ".log"));
  std::string line;
  int n = 0;
  while (std::getline(f, line)) {
    ++n;
    ASSERT_TRUE(std::regex_match(line, std::regex(R"(\S+ session=t\d event=e x{300})"))) << line;
  }
  // 4 threads × 200 lines; the line written first went away with the removed folder.
  EXPECT_EQ(n, 800);
}

}  // namespace
