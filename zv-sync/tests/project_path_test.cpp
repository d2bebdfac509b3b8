// Project path validation and folder path hashing.

#include <gtest/gtest.h>

#include "conflict/project_path.h"
#include "digest/sha256.h"
#include "encoding/hex_lower.h"
#include "path_hash/path_hash.h"
#include "temp_dir.h"

namespace {

using conflict::ProjectPathError;
using E = ProjectPathError;

// Covers path validation first, then the normalising and hashing of folder paths. The validation
// table pairs each path with the expected error, or with nothing when it must pass. The hashing
// tests compare spellings that should agree, first as plain text and then through a real folder
// and a link to it.
TEST(ProjectPath, ChecksInOrder) {
  const std::string two_byte = "\u00e9";  // 2 bytes
  // The limit counts bytes, not characters: 510 letters plus the two-byte letter make 512 and
  // pass, 511 make 513 and fail. Rows with two faults show the order, as "/a\\b" reports Absolute
  // before Backslash. U+0085 is a C1 control, while U+00A0 lies just past that range and passes.
  const std::vector<std::pair<std::string, std::optional<E>>> cases = {
      {"", E::Empty},
      {std::string(512, 'a'), std::nullopt},
      {std::string(513, 'a'), E::TooLong},
      {std::string(510, 'a') + two_byte, std::nullopt},
      {std::string(511, 'a') + two_byte, E::TooLong},
      {"/a\\b", E::Absolute},
      {"a\\b\x01", E::Backslash},
      {"a\tb", E::ControlCharacter},
      {"a\x7f", E::ControlCharacter},
      {"a\u0085b", E::ControlCharacter},
      {"a\u00a0b", std::nullopt},
      {"a\u200bb", std::nullopt},
      {"a/", E::BadSegment},
      {"a//b", E::BadSegment},
      {".", E::BadSegment},
      {"..", E::BadSegment},
      {"a/./b", E::BadSegment},
      {"a/../b", E::BadSegment},
      {".../.x/b c", std::nullopt},
  };
  for (const auto& [path, want] : cases) {
    auto got = conflict::validate_project_path(path);
    if (want) {
      // Must stop the test on failure, because error() may not be called on a result that holds no
      // error.
      ASSERT_FALSE(got) << path;
      EXPECT_EQ(got.error(), *want) << path;
    } else {
      EXPECT_TRUE(got) << path;
    }
  }
}

TEST(PathHash, NormalisesUnicodeAndTrailingSlashes) {
  using path_hash::NormalizeMode;
  EXPECT_EQ(path_hash::normalize("/Users/Caf\u0065\u0301/", NormalizeMode::Nfc), "/Users/Caf\u00e9");
  // A decomposed letter and a composed one with two trailing slashes both normalise to the same
  // bytes, hence the same hash.
  EXPECT_EQ(path_hash::normalized_hash("/x/e\u0301", NormalizeMode::Nfc),
            path_hash::normalized_hash("/x/\u00e9//", NormalizeMode::Nfc));
  EXPECT_EQ(path_hash::normalize("/", NormalizeMode::Nfc), "/");
  EXPECT_EQ(path_hash::normalize("//", NormalizeMode::Nfc), "/");
  EXPECT_EQ(path_hash::normalize("C:/", NormalizeMode::Nfc), "C:/");
  EXPECT_EQ(path_hash::normalized_hash("/tmp/a", NormalizeMode::Nfc), zv_sync::sha256_hex("/tmp/a"));
  EXPECT_EQ(zv_sync::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The explicit length is needed because the first byte is zero, where a plain C string would
  // end.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xff\x0a", 3)), "00ff0a");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(PathHash, LocalFolderHashFollowsLinks) {
  testing_support::TempDir t;
  // The name mixes a decomposed and a composed accent, so the expected hash below matches only if
  // the name is normalised.
  const auto dir = t / "e\u0301t\u00e9";
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink(dir, t / "link");
  auto real = path_hash::local_path_hash(dir);
  ASSERT_TRUE(real);
  EXPECT_EQ(path_hash::local_path_hash(t / "link"), real);
  // The temporary folder may itself sit behind a link, so its canonical path is used to build the
  // expected text.
  EXPECT_EQ(*real, path_hash::normalized_hash(std::filesystem::canonical(t.path()).string() + "/\u00e9t\u00e9",
                                              path_hash::NormalizeMode::Nfc));
  auto missing = path_hash::local_path_hash(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
