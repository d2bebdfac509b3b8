// Local scan speed against find | xargs sha256sum over the same generated tree, warm cache;
// run by hand (pin with taskset to compare on a given number of cores), not a test.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "rt/runtime.h"
#include "sync_engine/scan.h"

namespace {

namespace fs = std::filesystem;

double seconds_of(const auto& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fixed seed gives the same sizes and letters on each run, so runs with the same count hash
// equal trees. Each leaf folder takes 100 files and each top folder ten leaves: file 12345 goes to
// d12/s3/f12345.txt.
void generate(const fs::path& root, int files) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> size(256, 16384);
  std::string block(16384, '\0');
  for (char& c : block) c = static_cast<char>('a' + rng() % 26);
  for (int i = 0; i < files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 1000)) / ("s" + std::to_string(i / 100 % 10));
    // Opening a stream does not create folders, so the leaf is made at the first file of each
    // hundred, before the other 99 need it.
    if (i % 100 == 0) fs::create_directories(dir);
    // The start moves by 0 to 63 bytes so that neighbouring files differ. Taking 64 off the size
    // keeps the read inside the block: at most 63 + 16320 = 16383 of 16384 bytes.
    std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
        .write(block.data() + (i % 64), size(rng) - 64);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array, and root is
  // taken from it only afterwards.
  char tmpl[] = "/tmp/scan-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path root = tmpl;
  std::printf("generating %d files in %s\n", files, root.c_str());
  generate(root, files);

  const std::string sha256sum = "cd '" + root.string() + "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null";
  int rc = std::system(sha256sum.c_str());  // warms the cache
  rt::Runtime runtime;
  const sync_engine::HashPool pool = sync_engine::blocking_hash_pool();
  std::size_t entries = 0;
  auto ours = [&] {
    auto m = sync_engine::scan_versioned(root, {}, 3, pool);
    entries = m ? m->size() : 0;
  };
  ours();  // the same warm-up for both
  const double theirs_s = seconds_of([&] { rc |= std::system(sha256sum.c_str()); });
  const double ours_s = seconds_of(ours);
  // A ratio above 1 means the scan was faster: 2 s against 0.5 s prints 4.00.
  std::printf("cores %u, entries %zu\nsha256sum %.3f s, scan_versioned %.3f s, ratio %.2f\n", rt::usable_cores(),
              entries, theirs_s, ours_s, theirs_s / ours_s);
  fs::remove_all(root);
  return rc == 0 ? 0 : 1;
}
