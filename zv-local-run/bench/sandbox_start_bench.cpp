// The start-up cost of the read-only sandbox: bwrap running /bin/true with the sandbox's own /dev
// and its seccomp filter, against the layout without them (the host's /dev bound in, no filter),
// interleaved in the same run; also what building the filter costs once. Run by hand, not a
// test: "sandbox-start-bench [runs]".

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/value.h"
#include "local_exec/policy/sensitive.h"
#include "local_exec/sandbox/sandbox.h"
#include "proc/child.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One start of bwrap (or /bin/true itself, without arguments) to its end, in ms.
double start_once(const std::vector<std::string>& args, const std::string* filter) {
  proc::Command c;
  c.program = args.empty() ? "/bin/true" : sandbox::bwrap_path().string();
  c.args = args;
  if (!args.empty()) c.args.push_back("/bin/true");
  if (filter != nullptr) c.fd3_bytes = *filter;
  c.in = c.out = c.err = proc::Stdio::Null;
  const auto start = Clock::now();
  auto child = proc::Child::spawn(c);
  if (!child || child->wait_blocking().code() != 0) {
    std::fprintf(stderr, "a start failed\n");
    std::exit(1);
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const auto built = Clock::now();
  const std::string& filter = sandbox::filter_program();
  const double build_ms = ms_since(built);
  const auto probed = Clock::now();
  if (!sandbox::available() || !sandbox::filtered()) {
    std::fprintf(stderr, "the sandbox or its filter does not run here\n");
    return 1;
  }
  const double probe_ms = ms_since(probed);

  const char* home = std::getenv("HOME");
  auto guard = local_exec::Sensitive::create(home ? home : "/root", local_exec::SensitiveMode::Deny);
  auto sb = exec::read_only_sandbox(json::Object{{"read_only", true}}, guard, {});
  if (!sb) return 1;
  const auto empty = sandbox::empty_file();
  const std::vector<std::string> now = sb->bwrap_args(empty, true);
  std::vector<std::string> before = sb->bwrap_args(empty, false);
  auto dev = std::find(before.begin(), before.end(), "--dev");
  *dev = "--dev-bind";
  before.insert(dev + 1, "/dev");

  std::vector<double> bare, old_layout, own_dev, filtered;
  const std::vector<std::string> own_dev_args = sb->bwrap_args(empty, false);
  for (int i = 0; i < runs; ++i) {
    bare.push_back(start_once({}, nullptr));
    old_layout.push_back(start_once(before, nullptr));
    own_dev.push_back(start_once(own_dev_args, nullptr));
    filtered.push_back(start_once(now, &filter));
  }
  const double b = median(old_layout), d = median(own_dev), f = median(filtered);
  std::printf("runs=%d filter=%zu bytes built in %.3f ms, probe %.2f ms\n", runs, filter.size(), build_ms, probe_ms);
  std::printf("median start to end: /bin/true %.2f ms; sandbox with the host's /dev, no filter %.2f ms; "
              "own /dev %.2f ms; own /dev and filter %.2f ms (+%.2f ms)\n",
              median(bare), b, d, f, f - b);
  return 0;
}
