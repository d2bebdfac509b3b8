// Masking by literal values and by the built-in credential patterns.

#include "zv_redact/redactor.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/write.h"

namespace {

using zv_redact::apply_patterns;
using zv_redact::MARK;
using zv_redact::Redactor;

const std::string M(MARK);

std::string rep(char c, std::size_t n) { return std::string(n, c); }

struct PatternCase {
  std::string input;
  std::string expected;
};

class Patterns : public testing::TestWithParam<PatternCase> {};

TEST_P(Patterns, Mask) { EXPECT_EQ(apply_patterns(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, Patterns,
    testing::Values(
        PatternCase{"", ""}, PatternCase{"nothing to see here", "nothing to see here"},
        // Private-key blocks: two blocks, the text between them kept; the end label may differ.
        PatternCase{"a -----BEGIN RSA PRIVATE KEY-----\nx\n-----END RSA PRIVATE KEY----- mid "
                    "-----BEGIN PRIVATE KEY-----y-----END OPENSSH PRIVATE KEY----- z",
                    "a " + M + " mid " + M + " z"},
        PatternCase{"-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----",
                    "-----BEGIN PUBLIC KEY-----x-----END PUBLIC KEY-----"},
        PatternCase{"key=sk-" + rep('a', 16) + " x", "key=" + M + " x"},
        PatternCase{"sk-" + rep('a', 15), "sk-" + rep('a', 15)},
        PatternCase{"xsk-" + rep('a', 20), "xsk-" + rep('a', 20)},
        PatternCase{"é" + std::string("sk-") + rep('a', 20), "é" + M},
        PatternCase{"t ghp_" + rep('A', 20), "t " + M},
        PatternCase{"t ghx_" + rep('A', 20), "t ghx_" + rep('A', 20)},
        PatternCase{"github_pat_" + rep('A', 10) + "_" + rep('b', 10), M},
        PatternCase{"AKIA" + rep('Z', 16), M},
        PatternCase{"ASIA" + rep('0', 16) + ".", M + "."},
        PatternCase{"AKIA" + rep('Z', 16) + "x", "AKIA" + rep('Z', 16) + "x"},
        PatternCase{"AKIA" + rep('Z', 16) + "_", "AKIA" + rep('Z', 16) + "_"},
        PatternCase{"xoxb-" + rep('1', 10), M},
        PatternCase{"eyJ" + rep('a', 10) + "." + rep('b', 10) + "." + rep('c', 10), M},
        PatternCase{"eyj" + rep('a', 10) + "." + rep('b', 10) + "." + rep('c', 10),
                    "eyj" + rep('a', 10) + "." + rep('b', 10) + "." + rep('c', 10)},
        // Bearer: the word and its spaces stay; 16 token characters are enough, 15 are not.
        PatternCase{"Authorization: Bearer  " + rep('t', 16) + "==;", "Authorization: Bearer  " + M + ";"},
        PatternCase{"bearer " + rep('t', 15), "bearer " + rep('t', 15)},
        PatternCase{"BEARER\t" + rep('t', 20), "BEARER\t" + M},
        PatternCase{"BeArEr\u3000" + rep('t', 20), "BeArEr\u3000" + M},
        PatternCase{"bearer sk-" + rep('a', 20), "bearer " + M},
        // Keyword and value: 7 characters stay, 8 are masked; quotes stay around the marker.
        PatternCase{"password: 1234567", "password: 1234567"},
        PatternCase{"password: 12345678", "password: " + M},
        PatternCase{"\"token\": \"abcdefgh\"", "\"token\": \"" + M + "\""},
        PatternCase{"API_KEY=abcdefgh,x", "API_KEY=" + M + ",x"},
        PatternCase{"Access-Key = abcdefgh", "Access-Key = " + M},
        PatternCase{"apikey=abcdefgh", "apikey=" + M},
        PatternCase{"my-secret=abcdefgh", "my-secret=" + M},
        PatternCase{"a.secret=abcdefgh", "a.secret=" + M},
        // A keyword that is one part of an underscore-joined name counts; glued to a letter or
        // digit it does not.
        PatternCase{"secret_name=abcdefgh", "secret_name=" + M},
        PatternCase{"csrf_token=abcdefgh", "csrf_token=" + M},
        PatternCase{"AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG", "AWS_SECRET_ACCESS_KEY=" + M},
        PatternCase{"export DATABASE_PASSWORD='hunter2hunter2'", "export DATABASE_PASSWORD='" + M + "'"},
        PatternCase{"STRIPE_SECRET_KEY: rk_live_abcdefgh", "STRIPE_SECRET_KEY: " + M},
        PatternCase{"NPM_TOKEN=\"npm_abcdefgh\"", "NPM_TOKEN=\"" + M + "\""},
        PatternCase{"GOOGLE_API_KEY=AIzaSyAbcdefgh", "GOOGLE_API_KEY=" + M},
        PatternCase{"NPM_TOKEN=short", "NPM_TOKEN=short"},
        PatternCase{"token2=abcdefgh", "token2=abcdefgh"},
        PatternCase{"TOKENS=abcdefgh", "TOKENS=abcdefgh"},
        PatternCase{"mytoken_x=abcdefgh", "mytoken_x=abcdefgh"},
        PatternCase{"NODE_ENV=production DATABASE_URL=postgres://localhost/app",
                    "NODE_ENV=production DATABASE_URL=postgres://localhost/app"},
        PatternCase{"PassWord=abcdefgh", "PassWord=" + M},
        // The Kelvin sign is no k, and the long s no s.
        PatternCase{"to\u212Aen=abcdefgh", "to\u212Aen=abcdefgh"},
        PatternCase{"pa\u017Fsword=abcdefgh", "pa\u017Fsword=abcdefgh"},
        // A value that an earlier row already masked is left as the marker.
        PatternCase{"token=ghp_" + rep('A', 20), "token=" + M},
        // Characters, not bytes: eight CJK characters are a value worth masking.
        PatternCase{"secret=密密密密密密密", "secret=密密密密密密密"},
        PatternCase{"secret=密密密密密密密密", "secret=" + M},
        PatternCase{"password=abcdefgh password=abcdefgh", "password=" + M + " password=" + M}));

TEST(Redactor, KeepsCandidatesOfEightCharactersOnceLongestFirst) {
  Redactor r({"1234567", "12345678", "密码密码密码密", "密码密码密码密码", "12345678", "abcdefghij",
              "zyxwvuts"});
  EXPECT_EQ(r.secrets(),
            (std::vector<std::string>{"abcdefghij", "12345678", "密码密码密码密码", "zyxwvuts"}));
}

TEST(Redactor, LongerSecretMaskedWholeBeforeShorterOne) {
  Redactor r({"abcdefgh", "xxabcdefghyy"});
  EXPECT_EQ(r.redact_str("1 xxabcdefghyy 2 abcdefgh abcdefgh"), "1 " + M + " 2 " + M + " " + M);
  EXPECT_EQ(r.redact_str("nothing"), "nothing");
  EXPECT_EQ(r.redact_str("a 密码密码密码密码 b"), "a 密码密码密码密码 b");
  Redactor cjk({"密码密码密码密码"});
  EXPECT_EQ(cjk.redact_str("a 密码密码密码密码 b"), "a " + M + " b");
  // Literals first, then the patterns.
  EXPECT_EQ(r.redact_str("abcdefgh sk-" + rep('q', 16)), M + " " + M);
}

TEST(Redactor, ValuesMaskStringsNeverMemberNames) {
  auto v = json::parse(R"({"password":"abcdefgh","list":["token=abcdefgh",1,null,true],)"
                       R"("n":{"secret=abcdefgh":2}})");
  ASSERT_TRUE(v.has_value());
  Redactor r;
  json::Value masked = r.redact_value(*v);
  EXPECT_EQ(json::to_string(masked),
            R"({"password":"abcdefgh","list":["token=)" + M +
                R"(",1,null,true],"n":{"secret=abcdefgh":2}})");
  r.redact_value_in_place(*v);
  EXPECT_EQ(*v, masked);
}

}  // namespace
