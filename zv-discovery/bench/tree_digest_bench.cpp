// Throughput of the tree digest over a 256 MiB fixture tree, against sha256sum reading the
// same files in the same run, then a first and a second scan through the digests kept between
// scans. Run by hand: tree-digest-bench [MiB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "zv_discovery/digest.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A skill-like tree: a few large files and many small ones in nested folders.
std::size_t build_tree(const fs::path& root, std::size_t total) {
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (char& c : block) c = static_cast<char>(rng());
  std::size_t written = 0, n = 0;
  while (written < total) {
    fs::path dir = root / ("d" + std::to_string(n % 8)) / ("e" + std::to_string(n % 3));
    fs::create_directories(dir);
    std::size_t size = n % 4 == 0 ? (16u << 20) : (n % 4 == 1 ? (1u << 20) : 4096u);
    size = std::min(size, total - written);
    std::ofstream out(dir / ("f" + std::to_string(n) + ".bin"), std::ios::binary);
    for (std::size_t left = size; left > 0;) {
      std::size_t k = std::min(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(k));
      left -= k;
    }
    written += size;
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  fs::path root = fs::temp_directory_path() / ("tree-digest-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::size_t files = build_tree(root, mib << 20);
  double bytes = static_cast<double>(mib << 20);

  // Both read from the page cache: one untimed pass of each warms it the same way.
  (void)zv_discovery::digest::tree_digest(root);
  std::string cmd = "find '" + root.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");

  auto t0 = std::chrono::steady_clock::now();
  auto d = zv_discovery::digest::tree_digest(root);
  double ours = seconds_since(t0);
  t0 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  double theirs = seconds_since(t0);

  // Files changed within the settle time are read again by design; let the fresh tree age past it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
  zv_discovery::digest::FileDigests cache;
  t0 = std::chrono::steady_clock::now();
  auto first = zv_discovery::digest::tree_digest(root, &cache);
  double first_s = seconds_since(t0);
  const auto first_reads = cache.counts();
  cache.end_scan();
  t0 = std::chrono::steady_clock::now();
  auto second = zv_discovery::digest::tree_digest(root, &cache);
  double second_s = seconds_since(t0);
  const auto second_reads = cache.counts();
  fs::remove_all(root);
  if (!d || rc != 0 || !first || !second || *first != *d || *second != *d) {
    std::fprintf(stderr, "digest failed or differs between scans\n");
    return 1;
  }
  double ours_mbs = bytes / ours / 1e6, theirs_mbs = bytes / theirs / 1e6;
  std::printf("tree %zu MiB in %zu files: %s\n", mib, files, d->c_str());
  std::printf("tree_digest  %8.1f MB/s (%.3f s)\n", ours_mbs, ours);
  std::printf("sha256sum    %8.1f MB/s (%.3f s)\n", theirs_mbs, theirs);
  std::printf("ratio        %8.2f (target >= 0.80)\n", ours_mbs / theirs_mbs);
  std::printf("first scan   %8.3f s, %llu files read\n", first_s,
              static_cast<unsigned long long>(first_reads.files_read));
  std::printf("rescan       %8.3f s, %llu files read\n", second_s,
              static_cast<unsigned long long>(second_reads.files_read - first_reads.files_read));
  return 0;
}
