// Lifecycle records: the composed stop reason, the record texts and the daily log they reach.

#include "lifecycle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "rt/runtime.h"
#include "temp_dir.h"

namespace {

// Joins the contents of every file in the folder, so the tests need not know how the log files are
// named. Directory order is unspecified, so text from different files may come in any order.
std::string read_logs(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path());
    all.append(std::istreambuf_iterator<char>(f), {});
  }
  return all;
}

TEST(Lifecycle, ReasonFoldsInThePlannedStop) {
  using tandrel::Lifecycle;
  EXPECT_EQ(Lifecycle::reason(std::nullopt, "stdin_closed"), "stdin_closed");
  // A final cause of plain "shutdown" adds nothing to the planned stop, so no "then=" part
  // follows; any other cause, as in the next case, is appended after it.
  EXPECT_EQ(Lifecycle::reason("shutdown mode=now", "shutdown"), "shutdown mode=now");
  EXPECT_EQ(Lifecycle::reason("shutdown mode=after_turn", "signal sig=TERM"),
            "shutdown mode=after_turn then=signal sig=TERM");
}

TEST(Lifecycle, RecordsReachTheDailyLogOnceItIsKnown) {
  testing_support::TempDir dir;
  auto lc = tandrel::Lifecycle::create();
  // Moves the start back so that since_launch_ms has a known floor: at least 1500, with a second
  // of slack for a slow run.
  lc->backdate_for_test(std::chrono::milliseconds(1500));
  lc->started(dir / "logs", "0.1.0+0150");
  lc->planned("after_turn");
  lc->backdate_for_test(std::chrono::milliseconds(58400));  // 59.9 s after start
  lc->stop("signal sig=TERM");
  lc->stop("stdin_closed");  // only the first stop is recorded

  std::string text = read_logs(dir / "logs");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^\d\d:\d\d:\d\d\.\d{3} session=- event=helper_start pid=(\d+) version=0\.1\.0\+0150 since_launch_ms=(\d+)\n)")))
      << text;
  EXPECT_GE(std::stoi(m[2]), 1500);
  EXPECT_LT(std::stoi(m[2]), 2500);
  // 1500 + 58400 = 59900 ms is expected as 59, so uptime is cut to whole seconds, not rounded to
  // 60.
  EXPECT_NE(text.find(" session=- event=helper_stop pid=" + std::to_string(lc->pid()) +
                      " reason=shutdown mode=after_turn then=signal sig=TERM uptime_s=59\n"),
            std::string::npos)
      << text;
  // One start line and one stop line: planned() writes no line of its own, and its mode shows up
  // only inside the stop reason.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Lifecycle, StopBeforeTheLogFolderIsKnownWritesNoFile) {
  testing_support::TempDir dir;
  auto lc = tandrel::Lifecycle::create();
  lc->stop("stdin_closed");
  // started() is what passes in the folder, and it is not called here.
  EXPECT_FALSE(lc->log_dir().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace

namespace {

TEST(Lifecycle, TaskFailureIsRecordedAndThePreviousHookStillRuns) {
  testing_support::TempDir dir;
  bool previous_ran = false;
  // Must be set before install_panic_hook(), which has to find it in place as the previous hook.
  auto old = rt::set_panic_hook([&](const rt::PanicInfo&) { previous_ran = true; });
  auto lc = tandrel::Lifecycle::create();
  lc->install_panic_hook();
  lc->started(dir / "logs", "v");
  rt::report_panic({"src/x.cpp", 42, "boom"});
  // The lambda refers to a local variable, so it must not stay reachable through the global hook
  // after the test returns.
  rt::set_panic_hook(old);
  EXPECT_TRUE(previous_ran);
  // The newline straight after the line number pins that the message "boom" is not part of the
  // record.
  EXPECT_NE(read_logs(dir / "logs").find(" session=- event=helper_panic pid=" + std::to_string(lc->pid()) +
                                         " at=src/x.cpp:42\n"),
            std::string::npos);
}

}  // namespace
