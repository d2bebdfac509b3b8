// Directory packages: the gzip header, a tree that GNU tar extracts as it was, names left out,
// header fields, the name split, entry and size limits, and the base64 chunks.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "json/parse.h"
#include "local_exec/fileops/archive.h"
#include "other_user.h"
#include "rt/queue.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Packs small trees from temporary folders and checks the result from the outside, by extracting
// it with the system's tar, and from the inside, by reading header bytes at their fixed offsets.
// Trees are compared as text: this helper writes a folder as "path/" and a file as "path=content",
// one entry per line. Failing packs are compared by error code and message, because both are part
// of the answer. The last tests follow the package through the output queue, where it travels as
// base64 pieces while the size and digest come back as the return value.
std::string tree_listing(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel + "=" + read_file(e.path()));
    }
  }
  // Directory iteration has no defined order, so the entries are sorted before they are compared.
  std::sort(out.begin(), out.end());
  std::string joined;
  for (auto& s : out) joined += s + "\n";
  return joined;
}

TEST(Archive, GnuTarExtractsTheSameTreeWithoutVersionControlOrLinks) {
  testing_support::TempDir tmp;
  const fs::path src = tmp / "src";
  write_file(src / "a.txt", "alpha");
  write_file(src / "bin/run.sh", "#!/bin/sh\n");
  ::chmod((src / "bin/run.sh").c_str(), 0700);
  write_file(src / ".env", "KEY=1");
  write_file(src / ".github/ci.yml", "on: push");
  write_file(src / ".git/HEAD", "ref");
  write_file(src / "deep/.svn/x", "x");
  write_file(src / "deep/.DS_Store", "x");
  fs::create_directories(src / "empty");
  fs::create_symlink(src / "a.txt", src / "link.txt");
  fs::create_directory_symlink(src / "bin", src / "linkdir");
  auto pkg = archive::pack_dir(src, 1 << 20);
  ASSERT_TRUE(pkg) << pkg.error().message;
  // The explicit length is needed because the literal holds zero bytes and would otherwise end at
  // the first one.
  EXPECT_EQ(pkg->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  write_file(tmp / "pkg.tgz", *pkg);
  fs::create_directories(tmp / "out");
  const std::string cmd = "tar -xzf " + (tmp / "pkg.tgz").string() + " -C " + (tmp / "out").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // ".github" stays although ".git" is skipped, so names are matched whole. "deep/" remains as an
  // empty folder once its two entries are left out, and both links are gone. The script's own
  // newline plus the listing's gives the blank line.
  EXPECT_EQ(tree_listing(tmp / "out"),
            ".env=KEY=1\n.github/\n.github/ci.yml=on: push\na.txt=alpha\nbin/\nbin/run.sh=#!/bin/sh\n\ndeep/\nempty/\n");
  // The source file had mode 0700: the package keeps the fact that it is executable, not its exact
  // permission bits.
  EXPECT_EQ(fs::status(tmp / "out/bin/run.sh").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(tmp / "out/a.txt").permissions() & fs::perms::all, fs::perms(0644));
}

TEST(Archive, HeaderFieldsAndTheNameSplit) {
  auto h = archive::ustar_header("dir/", 0, true, 0755);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 512u);
  EXPECT_EQ(h->substr(100, 8), std::string("0000755\0", 8));
  EXPECT_EQ(h->substr(124, 12), std::string("00000000000\0", 12));
  // Octal 14524770400 is 1700000000, a fixed modification time, so the header does not depend on
  // the clock or on the source file.
  EXPECT_EQ(h->substr(136, 12), std::string("14524770400\0", 12));
  EXPECT_EQ((*h)[156], '5');
  // The literal is in two parts because "\000" in one piece would be read as a single octal
  // escape.
  EXPECT_EQ(h->substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(h->substr(265, 5), std::string("root\0", 5));
  unsigned sum = 0;
  // The sum is taken over unsigned bytes with the checksum field itself, bytes 148 to 155, counted
  // as spaces. It is at most 512 * 255 = 130560, octal 377000, so six digits suffice.
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>((*h)[i]);
  char want[8];
  std::snprintf(want, sizeof want, "%06o", sum);
  EXPECT_EQ(h->substr(148, 8), std::string(want, 6) + std::string("\0 ", 2));

  const std::string name = std::string(119, 'p') + "/" + std::string(30, 'n');  // 150 bytes, "/" at 120
  auto split = archive::ustar_header(name, 3, false, 0644);
  ASSERT_TRUE(split);
  // 150 bytes exceed the 100-byte name field, so the path is cut at its slash: the last 30 bytes
  // go into the name and the 119 before the slash into the prefix at offset 345. The slash itself
  // is not stored.
  EXPECT_EQ(split->substr(0, 31), std::string(30, 'n') + '\0');
  EXPECT_EQ(split->substr(345, 120), std::string(119, 'p') + '\0');
  // Too long for the name field and without a slash to cut at, so no header can hold it.
  const std::string flat(160, 'x');
  EXPECT_EQ(archive::ustar_header(flat, 1, false, 0644).error(), (local_exec::OpError{"too_large", "路径过长：" + flat}));
}

TEST(Archive, EntryAndSizeLimits) {
  testing_support::TempDir tmp;
  // The folder "d" counts as an entry too, so 3,999 files make exactly 4,000; the packed root does
  // not count.
  for (int i = 0; i < 3999; ++i) write_file(tmp / "t/d" / std::to_string(i), "");
  ASSERT_TRUE(archive::pack_dir(tmp / "t", 1 << 20)) << "4,000 entries pack";
  write_file(tmp / "t/d/one-more", "");
  // Skipped names are not counted: the total in the message is 4001, not higher.
  write_file(tmp / "t/.git/objects/many", "");
  EXPECT_EQ(archive::pack_dir(tmp / "t", 1 << 20).error(),
            (local_exec::OpError{"too_large", "共 4001 个条目（文件与目录，已跳过 .git 等），超过上限 4000"}));

  write_file(tmp / "s/big", std::string(10, 'b'));
  EXPECT_EQ(archive::pack_dir(tmp / "s", 1).error(),
            (local_exec::OpError{"too_large", "原始大小已超过 0.0 MiB（10 字节，1 个条目），上限 0.0 MiB"}));
  // With the same limit of 1, two raw bytes get past the check on raw size that stopped ten, and
  // the finished package is what turns out too large. The prefix compared is one three-byte
  // character and a space.
  write_file(tmp / "e/tiny", "ab");
  EXPECT_EQ(archive::pack_dir(tmp / "e", 1).error().message.substr(0, 4), "包 ");
  EXPECT_EQ(archive::pack_dir(tmp / "missing", 10).error(), (local_exec::OpError{"not_found", "来源目录不在"}));
  EXPECT_EQ(archive::pack_dir(tmp / "e/tiny", 10).error(), (local_exec::OpError{"not_found", "来源不是目录"}));
}

TEST(Archive, AnUnlistableFolderFailsThePackage) {
  testing_support::TempDir tmp;
  write_file(tmp / "p/open/a", "a");
  // Mode 0700 shuts out the other user, while the temporary root is opened so that this user can
  // reach the tree. Leaving the folder out silently would yield "packed".
  fs::create_directories(tmp / "p/closed");
  ::chmod((tmp / "p/closed").c_str(), 0700);
  ::chmod(tmp.path().c_str(), 0755);
  std::string got = testing_support::as_other_user([&] {
    auto r = archive::pack_dir(tmp / "p", 1 << 20);
    return r ? std::string("packed") : r.error().code + " " + r.error().message;
  });
  EXPECT_EQ(got, "not_found Permission denied");
}

TEST(Archive, RunStreamsChunksBeforeTheDigest) {
  testing_support::TempDir tmp;
  // Incompressible bytes so that the package is larger than one chunk.
  std::string noise;
  std::uint32_t x = 12345;
  // Unsigned overflow wraps by definition, so the bytes are the same on each run. The top byte is
  // used because the low bits of such a generator repeat after short periods.
  for (int i = 0; i < 80'000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  write_file(tmp / "src/noise", noise);
  auto [sink, rx] = rt::channel<local_exec::OutputItem>();
  // The init-capture gives the lambda a variable of its own, since a structured binding cannot be
  // captured directly in every language version.
  auto drain = [&rx = rx] {
    std::vector<local_exec::OutputItem> out;
    while (auto item = rx.try_pop()) out.push_back(std::move(*item));
    return out;
  };
  std::optional<local_exec::OutputSink> opt_sink = sink;
  // source_root is a name for the resolver to look up, not a path: what it does not know is
  // denied.
  local_exec::ArchiveResolver resolver = [&](const std::string& root, const std::optional<fs::path>&) {
    return root == "skills/x" ? std::optional<fs::path>(tmp / "src") : std::nullopt;
  };
  auto r = archive::run_archive(*json::parse(R"({"source_root":"skills/x","max_bytes":100000000})"), &resolver,
                                std::nullopt, opt_sink);
  ASSERT_TRUE(r) << r.error().message;
  auto items = drain();
  const std::uint64_t size = r->find("size")->as_u64();
  ASSERT_GT(size, 49'152u);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].stream, "archive");
  EXPECT_EQ(items[0].text.size(), 65'536u);
  // The first chunk took 49,152 bytes, which is 65,536 base64 characters. The rest is rounded up
  // to whole groups of three: 30,001 bytes would give 4 * 10,001 = 40,004.
  EXPECT_EQ(items[1].text.size(), 4 * ((size - 49'152 + 2) / 3));
  EXPECT_EQ(r->find("sha256")->as_string().size(), 7u + 64u);
  EXPECT_EQ(archive::run_archive(*json::parse(R"({"source_root":"other"})"), &resolver, std::nullopt, opt_sink).error(),
            (local_exec::OpError{"denied", "这一项不在本机当前的清单里（或已关闭）"}));
  EXPECT_EQ(archive::run_archive(*json::parse(R"({"source_root":""})"), &resolver, std::nullopt, opt_sink).error().message,
            "缺少 source_root");
  // The two refused calls put nothing in the queue.
  EXPECT_TRUE(drain().empty());
}

TEST(Archive, ChunksCoverTheBytesExactly) {
  auto [sink, rx] = rt::channel<local_exec::OutputItem>();
  archive::send_base64_chunks(sink, "archive", std::string(49'152, 'a'));
  archive::send_base64_chunks(sink, "archive", std::string(49'153, 'a'));
  std::vector<std::size_t> sizes;
  while (auto item = rx.try_pop()) sizes.push_back(item->text.size());
  // An exact multiple leaves no empty chunk behind; one byte more becomes a padded group of four
  // characters.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 4}));
}

}  // namespace
