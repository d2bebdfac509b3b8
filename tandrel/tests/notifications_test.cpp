// Notifications reach standard output as single {"event","data"} lines in queue order, beside
// replies; once the writer has ended they are dropped without error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "emit.h"
#include "helper.h"
#include "local_runs/run_events.h"
#include "rt/runtime.h"
#include "rt/task_set.h"

namespace {

class Notifications : public ::testing::Test {
 protected:
  Notifications() : rt_(2, 2) {
    std::signal(SIGPIPE, SIG_IGN);  // as the helper does: a closed reader is a failed write
    rt_.start();
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  ~Notifications() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string read_until_closed() {
    std::string all;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  rt::Runtime rt_;
  int fds_[2] = {-1, -1};
};

TEST_F(Notifications, QueuedEventsBecomeOrderedLinesBesideReplies) {
  auto [out, queue] = rt::channel<json::Value>();
  rt::TaskSet tasks;
  tasks.spawn(tandrel::stdout_writer(fds_[1], std::move(queue)));
  {
    auto events = tandrel::start_pump<local_runs::LocalRunEvent>(
        out, "local_run.event", [](const local_runs::LocalRunEvent& e) { return e.serialize(); });
    for (int i = 0; i < 3; ++i) {
      events.send(local_runs::LocalRunEvent{local_runs::LocalRunEvent::Resumed{"s" + std::to_string(i)}});
    }
    tandrel::auth_required_hook(out)();
    tandrel::emit(out, "notify", json::Object{{"kind", "turn_done"}, {"session_id", nullptr}});
  }  // the pump ends once its last sender is gone
  std::string text;
  std::thread reader([&] { text = read_until_closed(); });
  out.reset();  // the writer ends once the pump, holding the last sender, has drained
  rt::block_on(tasks.wait_idle());
  ::close(fds_[1]);
  fds_[1] = -1;
  reader.join();

  std::vector<std::string> events;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    events.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::vector<std::string> run_events;
  for (const auto& e : events) {
    if (e.starts_with(R"({"event":"local_run.event")")) run_events.push_back(e);
  }
  ASSERT_EQ(run_events.size(), 3u) << text;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_events[i], R"({"event":"local_run.event","data":{"kind":"resumed","sessionId":"s)" + std::to_string(i) + R"("}})");
  }
  EXPECT_NE(text.find(R"({"event":"auth.required","data":{}})" "\n"), std::string::npos);
  EXPECT_NE(text.find(R"({"event":"notify","data":{"kind":"turn_done","session_id":null}})" "\n"), std::string::npos);
}

TEST_F(Notifications, EmitAfterTheWriterEndedIsDroppedQuietly) {
  auto [out, queue] = rt::channel<json::Value>();
  ::close(fds_[0]);  // the desktop stopped reading: the first write fails and the writer ends
  fds_[0] = -1;
  rt::TaskSet tasks;
  tasks.spawn(tandrel::stdout_writer(fds_[1], std::move(queue)));
  tandrel::emit(out, "sync.event", json::Object{});
  rt::block_on(tasks.wait_idle());
  EXPECT_TRUE(out.is_closed());
  tandrel::emit(out, "sync.event", json::Object{});  // no error, nothing written
}

}  // namespace
