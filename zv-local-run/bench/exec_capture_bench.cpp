// A foreground command that writes 512 MiB (UTF-8 text) through the executor's capture, against
// the same command piped into "wc -m", in the same run; also the memory the capture took. Run
// by hand, not a test; exits 1 when slower than 1.5 times the pipe or not memory bounded.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "local_exec/exec/executor.h"
#include "local_exec/exec/foreground.h"
#include "rt/runtime.h"

namespace {

// Peak resident set of this process, in KiB.
long peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double seconds_of(const auto& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512ull << 20;
  const std::string writer = "yes '输出 output 行 line' | head -c " + std::to_string(bytes);
  rt::Runtime runtime(0, 1);  // workers sized as the helper sizes them
  runtime.start();
  auto roots = local_exec::Roots::create({std::filesystem::current_path()});
  auto ex = local_exec::Executor::create(*roots, "/bin/sh", exec::process_env(), {});

  std::string counted;
  double pipe = seconds_of([&] {
    auto r = rt::block_on(exec::run_foreground(ex, writer + " | wc -m", std::chrono::minutes(10), std::nullopt,
                                               nullptr, std::nullopt));
    if (r) counted = r->find("stdout")->as_string();
  });

  long before = peak_kib();
  auto [tx, rx] = rt::channel<local_exec::OutputItem>();
  std::uint64_t streamed = 0;
  std::string result_tail;
  double ours = seconds_of([&] {
    auto r = rt::block_on(exec::run_foreground(ex, writer, std::chrono::minutes(10), std::nullopt, nullptr, tx));
    if (r) {
      const std::string& out = r->find("stdout")->as_string();
      result_tail = out.substr(out.rfind('\n') + 1);
    }
  });
  while (auto item = rx.try_pop()) streamed += item->text.size();
  long grown = peak_kib() - before;

  double ratio = ours / pipe;
  std::printf("bytes=%llu pipe_wc_m=%.3fs (%s) capture=%.3fs ratio=%.2f streamed=%llu peak_growth=%ldKiB result=%s\n",
              bytes, pipe, counted.c_str(), ours, ratio, static_cast<unsigned long long>(streamed), grown,
              result_tail.c_str());
  bool ok = ratio <= 1.5 && grown < 64 * 1024;
  return ok ? 0 : 1;
}
