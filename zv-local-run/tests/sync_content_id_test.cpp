// Content ids held compactly: every text comes back as it was written, and compares as text.

#include "sync_engine/content_id.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace {

using sync_engine::ContentId;

const std::string kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(SyncContentId, EveryTextComesBackAsWritten) {
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> texts{
      kDigest,                              // held as bytes
      upper,                                // not our form of a digest: kept as text
      "",                                   // a delete's
      "dir",                                //
      std::string(32, 'x'),                 // the longest held inline
      std::string(33, 'x'),                 // past it
      kDigest.substr(0, 63) + "g",          // 64 characters that are no digest
      kDigest + "0",                        // 65
      std::string("a\0b", 3),               //
  };
  for (const std::string& t : texts) {
    const ContentId id(t);
    EXPECT_EQ(id.str(), t);
    EXPECT_TRUE(id == t) << t;
    EXPECT_EQ(id.empty(), t.empty()) << t;
    const ContentId copy = id;
    EXPECT_EQ(copy, id) << t;
    ContentId moved = ContentId(t);
    moved = copy;  // over a value of the same form
    EXPECT_EQ(moved.str(), t);
    for (const std::string& other : texts) {
      if (other == t) continue;
      EXPECT_FALSE(id == other) << t << " against " << other;
      EXPECT_FALSE(id == ContentId(other)) << t << " against " << other;
    }
  }
}

TEST(SyncContentId, AMapOfThemKeepsEachValueThroughItsMoves) {
  std::map<std::string, ContentId, std::less<>> base;
  const std::string long_text(80, 'z');
  base.insert_or_assign("a", kDigest);
  base.insert_or_assign("b", long_text);
  base.insert_or_assign("c", "dir");
  auto moved = std::move(base);
  moved.insert_or_assign("b", kDigest);  // a long text replaced by a digest
  moved.insert_or_assign("a", long_text);
  EXPECT_EQ(moved.at("a").str(), long_text);
  EXPECT_EQ(moved.at("b").str(), kDigest);
  EXPECT_EQ(moved.at("c"), "dir");
}

}  // namespace
