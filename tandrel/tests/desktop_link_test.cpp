// The desktop's input and output never wait for the blocking pool: with every pool thread
// held by session work, a ping still comes back at once.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "lifecycle.h"
#include "rt/runtime.h"
#include "stdin_loop.h"

namespace {

using namespace std::chrono_literals;

// Holds every thread of a pool until released.
class Gate {
 public:
  void hold() {
    std::unique_lock lock(m_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool wait_held(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return held_ >= n; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

// One line from `fd`, or what came before the bound ran out.
std::string read_line(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + bound;
  char c = 0;
  while (c != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return line;
    if (::read(fd, &c, 1) != 1) return line;
    line += c;
  }
  return line;
}

TEST(DesktopLink, PingsAreAnsweredWhileTheBlockingPoolIsHeld) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  constexpr int kPool = 2;
  rt::Runtime runtime(2, kPool);
  runtime.start();
  Gate gate;
  // More work than the pool has threads: the rest queues behind the held ones.
  for (int i = 0; i < 2 * kPool; ++i) boost::asio::post(runtime.blocking(), [&gate] { gate.hold(); });
  ASSERT_TRUE(gate.wait_held(kPool));

  auto loop = rt::spawn_future(tandrel::stdin_loop(in[0], out[1], tandrel::Lifecycle::create()));
  for (int i = 0; i < 3; ++i) {
    const std::string ping = R"({"id":)" + std::to_string(i) + R"(,"method":"helper.ping"})" "\n";
    ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
    EXPECT_EQ(read_line(out[0], 1s), R"({"id":)" + std::to_string(i) + R"(,"result":{"pong":true,"protocol":1}})" "\n");
  }
  ::close(in[1]);
  EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
  gate.open();
  runtime.shutdown();
  for (int fd : {in[0], out[0], out[1]}) ::close(fd);
}

}  // namespace
