// Parser speed against nlohmann::json on the same bytes: typical request lines and server
// answers, a sync manifest of 50,000 entries and one object of 100,000 keys. Run by hand:
//   build/zv-base/json-bench [seconds per measurement, default 0.5]

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/parse.h"
#include "json/write.h"

namespace {

using Clock = std::chrono::steady_clock;

// `text` holds one JSON value per line; main() splits it and parses each line by itself.
struct Doc {
  std::string name;
  std::string text;
};

// Repeatable filler that looks like a hash: the same seed gives the same 64 digits, so runs
// measure the same bytes. Each step takes bits 16 to 19 of a linear congruential generator, whose
// low bits repeat too soon. Seed 0 becomes 12345, whose bits there are 0, then 3554416254, which
// gives 12: the string starts "0c".
std::string hex64(unsigned seed) {
  static const char* digits = "0123456789abcdef";
  std::string s(64, '0');
  for (auto& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = digits[(seed >> 16) & 15];
  }
  return s;
}

std::vector<Doc> corpus() {
  std::vector<Doc> docs;
  docs.push_back({"request lines (x6)",
                  R"({"id":1,"method":"helper.ping"})"
                  "\n"
                  R"({"id":2,"method":"sync.retry","params":{"sync_folder_id":"sf_8d1c2e7a","direction":"push"}})"
                  "\n"
                  R"({"id":3,"method":"local_run.send","params":{"session_id":"ses_01HZX3","message":{"clientMsgId":"m-1f2e","session_id":"ses_01HZX3","text":"Please refactor the \"sync\" module and run the tests.\nThen summarise.","attachments":[{"kind":"file","ref":"att_1","name":"notes.md","size":5321}],"control_epoch":17}}})"
                  "\n"
                  R"({"id":4,"method":"helper.init","params":{"data_dir":"/Users/me/Library/Application Support/com.quovanta.cloud/helper","client_device_id":"0b9f4c5e-7d11-4b1f-9c3a-2f6de1a0c7b2","device_name":"MacBook Pro","platform":"macos","client_version":"1.4.2","zorvick_base":"https://api.example.test"}})"
                  "\n"
                  R"({"id":5,"method":"inventory.sync_selected","params":{"add":[{"family":"claude","kind":"skill","scope":"user","name":"pdf"},{"family":"codex","kind":"mcp","scope":"project","name":"github"}],"remove":[]}})"
                  "\n"
                  R"({"id":6,"method":"local_exec.preview_restart","params":{"session_id":"ses_01HZX3","port":5173,"wait_seconds":20,"auth":{"access_token":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1In0.sig","expires_at":1767225600000}}})"});
  std::string devices = R"({"devices":[)";
  for (int i = 0; i < 40; ++i) {
    if (i) devices += ',';
    devices += R"({"device_id":"dev_)" + std::to_string(i) +
               R"(","client_device_id":"0b9f4c5e-7d11-4b1f-9c3a-)" + hex64(i).substr(0, 12) +
               R"(","name":"Workstation )" + std::to_string(i) +
               R"(","platform":"macos","client_version":"1.4.2","status":"active","last_seen_at":"2026-12-15T18:24:55Z","created_at":"2026-01-02T03:04:05Z"})";
  }
  devices += "]}";
  docs.push_back({"device list answer", devices});
  std::string feed = R"({"cursor":"c_9981","changes":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) feed += ',';
    // Each entry mixes an integer too large for 32 bits, small integers and a fraction (entry 7
    // has a score of 7.25), so that different number paths are timed.
    feed += R"({"session_id":"ses_)" + std::to_string(1000 + i) +
            R"(","state":"running","roles":["exec","sync"],"updated_at":)" +
            std::to_string(1767225600000LL + i) +
            R"(,"project_id":"prj_42","cwd_hint":"/Users/me/src/app","revision":)" +
            std::to_string(i * 3) + R"(,"score":)" + std::to_string(i) + ".25}";
  }
  feed += "]}";
  docs.push_back({"session-change feed answer", feed});
  std::string manifest = R"({"type":"manifest","folder":"sf_8d1c2e7a","entries":[)";
  for (int i = 0; i < 50000; ++i) {
    if (i) manifest += ',';
    // Paths spread over 97 folders, and the running file number keeps each one unique. Sizes stay
    // between 1,000 and 90,999: entry 3,000 gets 1000 + 111000 % 90000 = 22,000.
    manifest += R"({"path":"src/module)" + std::to_string(i % 97) + "/file" + std::to_string(i) +
                R"(.ts","size":)" + std::to_string(1000 + (i * 37) % 90000) +
                R"(,"mtime":)" + std::to_string(1767225600000LL + i * 13) + R"(,"hash":")" +
                hex64(static_cast<unsigned>(i)) + R"(","mode":420,"deleted":false})";
  }
  manifest += "]}";
  docs.push_back({"sync manifest, 50,000 entries", manifest});
  std::string wide = "{";
  for (int i = 0; i < 100000; ++i) {
    if (i) wide += ',';
    wide += "\"key_" + std::to_string(i) + "\":";
    // Odd keys hold strings and even ones numbers: "key_7":"value 7", "key_8":8. As no key
    // repeats, the object really has 100,000 members.
    wide += i % 2 ? "\"value " + std::to_string(i) + "\"" : std::to_string(i);
  }
  wide += "}";
  docs.push_back({"one object, 100,000 keys", wide});
  return docs;
}

// Best time of one pass over the lines of `text`, repeated for about `budget` seconds.
template <class F>
double best_seconds(const std::vector<std::string>& lines, double budget, F&& parse_one) {
  // Larger than any real pass, so the first one replaces it.
  double best = 1e100;
  auto start = Clock::now();
  int runs = 0;
  // Makes at least three passes whatever the budget. The time is checked only between passes, so a
  // slow document can run well over it.
  do {
    auto t0 = Clock::now();
    for (const std::string& l : lines) parse_one(l);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The minimum is kept rather than the mean, because interruptions by other work only ever add
    // time.
    if (s < best) best = s;
    ++runs;
  } while (runs < 3 || std::chrono::duration<double>(Clock::now() - start).count() < budget);
  return best;
}

// "a\nb" gives "a" and "b". Text ending in a newline would give an empty last line, which is not
// valid JSON and would make main() stop, so the corpus texts end without one.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is not a number gives 0, which leaves just the three passes that
  // best_seconds() makes at least.
  double budget = argc > 1 ? std::atof(argv[1]) : 0.5;
  std::printf("%-32s %10s %12s %12s %8s\n", "document", "bytes", "ours MB/s", "nlohmann MB/s",
              "ratio");
  double ours_total = 0, theirs_total = 0;
  bool all_ok = true;
  for (const Doc& d : corpus()) {
    std::vector<std::string> lines = split_lines(d.text);
    std::size_t bytes = 0;
    for (const auto& l : lines) bytes += l.size();
    // Both parsers must accept the same bytes before being timed.
    for (const auto& l : lines) {
      // This check also lets the timed code below use the result without testing it.
      auto v = json::parse(l);
      if (!v || !nlohmann::json::accept(l)) {
        std::printf("%s: not accepted by both parsers\n", d.name.c_str());
        return 1;
      }
    }
    // Collects something from every parsed value, so that the compiler cannot drop the parsing as
    // unused work.
    std::size_t sink = 0;
    double ours = best_seconds(lines, budget, [&](const std::string& l) {
      auto v = json::parse(l);
      sink += v->is_object() ? v->as_object().size() : 1;
    });
    double theirs = best_seconds(lines, budget, [&](const std::string& l) {
      auto v = nlohmann::json::parse(l);
      sink += v.size();
    });
    double mb = static_cast<double>(bytes) / 1e6;
    // Above 1 when our parser is faster: 2 ms against 5 ms for nlohmann gives 2.5.
    double ratio = theirs / ours;
    all_ok &= ratio >= 1.0;
    // Sums of times, not of ratios, so the large documents weigh most in the overall figure.
    ours_total += ours;
    theirs_total += theirs;
    std::printf("%-32s %10zu %12.1f %12.1f %8.2f%s\n", d.name.c_str(), bytes, mb / ours,
                mb / theirs, ratio, sink == 0 ? "?" : "");
  }
  std::printf("overall ratio (nlohmann time / ours): %.2f%s\n", theirs_total / ours_total,
              all_ok ? "" : "  (below 1.0 on some document)");
  // A low ratio is only printed and does not change the exit status; a document that one of the
  // parsers rejects gives 1.
  return 0;
}
