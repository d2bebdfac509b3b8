// Times "session_import.list" over 500 transcripts of 1 MiB against reading the same files line
// by line and parsing each line with nlohmann::json, in the same run; prints the ratio.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "session_import/listing.h"

namespace fs = std::filesystem;

namespace {

// A transcript of about 1 MiB: user and assistant turns with tool uses carrying large inputs,
// the shape that makes real transcripts big.
std::string transcript(std::mt19937& rng, int n) {
  // Each pass appends one user line, one assistant line and one tool-result line, a little over 5
  // KB together, so a transcript takes about 200 turns. The size is tested only before a turn, so
  // the result ends on a whole line and may run past 1 MiB by less than one turn.
  std::string out;
  std::string filler;
  // Only the letters a to z, so the text can be pasted into the JSON strings below without
  // escaping.
  for (int i = 0; i < 3000; ++i) filler += static_cast<char>('a' + rng() % 26);
  int turn = 0;
  while (out.size() < (1u << 20)) {
    ++turn;
    out += R"({"type":"user","timestamp":"2025-01-02T03:04:05.000Z","cwd":"/work/p)" + std::to_string(n) +
           R"(","sessionId":"s","uuid":"u)" + std::to_string(turn) +
           R"(","message":{"role":"user","content":"please look at turn )" + std::to_string(turn) + R"("}})" "\n";
    out += R"({"type":"assistant","timestamp":"2025-01-02T03:04:06.000Z","message":{"model":"claude-x","role":"assistant","content":[{"type":"text","text":"Reading )" +
           filler.substr(0, 200) + R"("},{"type":"tool_use","id":"t)" + std::to_string(turn) +
           R"(","name":"Write","input":{"file_path":"/work/a.txt","content":")" + filler + R"("}}]},"usage":{"input_tokens":12,"output_tokens":34}})" "\n";
    out += R"({"type":"user","timestamp":"2025-01-02T03:04:07.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" +
           std::to_string(turn) + R"(","content":")" + filler.substr(0, 1500) + R"("}]}})" "\n";
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("session-list-bench-" + std::to_string(::getpid()));
  // The fixed seed gives the same transcripts on every run, which keeps figures from different
  // runs comparable.
  std::mt19937 rng(7);
  std::uint64_t total = 0;
  for (int i = 0; i < 500; ++i) {
    // Spreads the files over 20 directories of 25 each: s0, s20 and s40 all land in proj0.
    const fs::path dir = root / ("proj" + std::to_string(i % 20));
    fs::create_directories(dir);
    std::string t = transcript(rng, i);
    total += t.size();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(dir / ("s" + std::to_string(i) + ".jsonl"), std::ios::binary) << t;
  }
  // Collected outside the timed part, so the loop pays only for reading and parsing, while the
  // listing starts from the root alone.
  std::vector<fs::path> files;
  for (const auto& d : fs::directory_iterator(root)) {
    for (const auto& f : fs::directory_iterator(d.path())) files.push_back(f.path());
  }

  // Larger than any real time, so the first round replaces it.
  double best_list = 1e9;
  double best_loop = 1e9;
  std::size_t listed = 0;
  std::size_t parsed = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    json::Value reply = session_import::list(root);
    best_list = std::min(best_list, seconds_since(t0));
    listed = reply.find("sessions")->as_array().size();

    t0 = std::chrono::steady_clock::now();
    // Reset each round, so the printed count is that of one pass and not the sum of three.
    parsed = 0;
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        // With false as the last argument a malformed line yields a discarded value instead of an
        // exception, and is left out of the count.
        nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
        parsed += v.is_discarded() ? 0 : 1;
      }
    }
    best_loop = std::min(best_loop, seconds_since(t0));
  }
  fs::remove_all(root);
  std::printf("%zu transcripts, %.1f MiB; listed %zu, %zu lines parsed by the loop\n", files.size(),
              static_cast<double>(total) / (1 << 20), listed, parsed);
  std::printf("session_import.list %.3f s, nlohmann line loop %.3f s, ratio %.2f (limit 1.50)\n",
              best_list, best_loop, best_list / best_loop);
  // The exit status carries the verdict: 0.30 s against 0.25 s is 1.20 and returns 0, 0.40 s
  // against 0.25 s is 1.60 and returns 1.
  return best_list / best_loop <= 1.5 ? 0 : 1;
}
