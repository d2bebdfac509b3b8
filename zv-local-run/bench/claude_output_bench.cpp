// Speed of the Claude Code output reader (parse, turn into run events, mask, hand to a sink)
// against masking the same payloads alone; run by hand, not a test. Fails below 0.7 of it.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness/claude_code_proc.h"
#include "harness/sink_slot.h"
#include "json/parse.h"
#include "proc/child.h"
#include "rt/runtime.h"
#include "zv_redact/redactor.h"

namespace {

class NullSink : public local_runs::EventSink {
 public:
  std::expected<void, std::string> push(std::string, json::Value) override { return {}; }
  std::string session_id() const override { return "bench"; }
};

// A recorded session's mix: assistant text, tool calls and their results, system lines.
std::vector<std::string> recorded_lines(int n) {
  std::vector<std::string> out;
  out.reserve(n);
  const std::string text(300, 'w');
  const std::string output = "total 48\n" + std::string(1500, 'o') + "\nExit code 1";
  for (int i = 0; out.size() < static_cast<std::size_t>(n); ++i) {
    std::string id = std::to_string(i);
    out.push_back(R"({"type":"assistant","message":{"id":"m)" + id + R"(","content":[{"type":"text","text":"Looking at )" + text +
                  R"( with token sk-ant-api03-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123"}]}})");
    out.push_back(R"({"type":"assistant","message":{"id":"m)" + id + R"(b","content":[{"type":"tool_use","id":"t)" + id +
                  R"(","name":"Bash","input":{"command":"ls -la /tmp/project","description":"List"}}]}})");
    out.push_back(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t)" + id + R"(","content":")" +
                  output + R"("}]}})");
    out.push_back(R"({"type":"system","subtype":"status","session_id":"abc"})");
  }
  out.resize(n);
  return out;
}

double seconds_of(const auto& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100'000;
  rt::Runtime runtime(1, 1);
  runtime.start();
  const std::vector<std::string> lines = recorded_lines(n);
  std::vector<json::Value> payloads;
  payloads.reserve(lines.size());
  for (const auto& l : lines) payloads.push_back(*json::parse(l));

  auto slot = std::make_shared<claude_code::SinkSlot>();
  slot->bind(std::make_shared<NullSink>());
  auto proc = std::make_shared<claude_code::Proc>("/tmp/project", std::nullopt, slot, nullptr, "abc", std::nullopt);
  auto reader = [&] {
    rt::block_on([](std::shared_ptr<claude_code::Proc> p, const std::vector<std::string>& ls) -> boost::asio::awaitable<void> {
      for (const auto& l : ls) {
        auto handling = p->on_line(l);
        co_await std::move(handling);
      }
    }(proc, lines));
  };
  zv_redact::Redactor redactor;
  std::size_t kept = 0;
  auto masking = [&] {
    for (const auto& p : payloads) kept += redactor.redact_value(p).is_object();
  };
  reader();  // warm-up for both
  masking();
  const double reader_s = seconds_of(reader);
  const double mask_s = seconds_of(masking);
  const double ratio = mask_s / reader_s;
  std::printf("%d lines: output reader %.0f lines/s, masking alone %.0f payloads/s, ratio %.2f (%zu)\n", n,
              n / reader_s, n / mask_s, ratio, kept);
  return ratio >= 0.7 ? 0 : 1;
}
