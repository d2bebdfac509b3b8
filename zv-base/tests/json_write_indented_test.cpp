// The indented form of JSON text: levels, empty containers and no trailing line break.

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace {

// Parses one nested document and writes it both indented and compact, so the two writers are held
// to the same value, then indents an empty array and a bare number, which stay on one line.
TEST(JsonIndented, LevelsAndEmptyContainers) {
  auto v = json::parse(R"({"a":1,"b":[true,{"c":null,"d":[]}],"e":{},"f":"x\ny"})").value();
  EXPECT_EQ(json::to_indented_string(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": null,\n"
            "      \"d\": []\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": \"x\\ny\"\n"
            "}");
  // The line break inside "f" stays escaped in both forms, so only layout differs.
  EXPECT_EQ(json::to_string(v), R"({"a":1,"b":[true,{"c":null,"d":[]}],"e":{},"f":"x\ny"})");
  EXPECT_EQ(json::to_indented_string(json::Value(json::Array{})), "[]");
  EXPECT_EQ(json::to_indented_string(json::Value(7)), "7");
}

}  // namespace
