// The child that the crash test kills with SIGKILL: it writes to a state file without end and
// reports on standard output each write the store has acknowledged, as one line per write.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/store.h"

namespace {

void report(const std::string& line) {
  std::string out = line + "\n";
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// Arguments: the state file, the first key number, the run id. Every eighth write acknowledges
// the oldest pending outbox rows so the file sees deletes as well as inserts.
int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto opened = store::Store::open(argv[1]);
  if (!opened) return 1;
  store::Store& s = *opened;
  std::int64_t next = std::strtoll(argv[2], nullptr, 10);
  std::string run = argv[3];
  std::int64_t floor = 0;
  // Bounded, so a test that forgets to kill it does not leave it running for long.
  for (int i = 0; i < 200000; ++i, ++next) {
    std::string key = "crash." + std::to_string(next);
    if (!s.put(key, next)) return 1;
    report("put " + key + " " + std::to_string(next));

    auto pushed = s.outbox_push("crash-session", run, floor,
                                {"tick", json::Object{{"n", next}}, "2025-01-01T00:00:00.000Z"});
    if (!pushed || pushed->refused) return 1;
    floor = pushed->local_seq;
    report("push " + std::to_string(floor));

    if (i % 8 == 7) {
      auto batch = s.outbox_pending(run, 4);
      if (!batch) return 1;
      std::vector<std::int64_t> seqs;
      for (const auto& row : *batch) seqs.push_back(row.local_seq);
      if (!s.outbox_ack(run, seqs)) return 1;
      for (std::int64_t seq : seqs) report("ack " + std::to_string(seq));
    }
  }
  return 0;
}
