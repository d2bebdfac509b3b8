// Session bundles: path and reference rules, prefix rewriting, packing a session directory and
// unpacking it elsewhere (killed at each file too), the inline limit, and the gzip package.

#include <gtest/gtest.h>
#include <zlib.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "encoding/base64.h"
#include "rt/crash_point.h"
#include "session_format/bundle.h"
#include "session_format/handoff.h"
#include "session_format/pack.h"
#include "session_format/rewrite.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace sf = zv_session_format;
using sf::bundle::HarnessKind;

// Exercises the bundle code from the path rules up to whole round trips, on real files in a
// temporary directory. Session folders are built with the two small helpers here, packed or
// unpacked, and then compared by path list, content and error. Refusals are checked twice over: by
// the error returned and by what is, or is not, on disk afterwards. The kill test forks, so that a
// real SIGKILL ends the unpacking while the parent inspects what remains.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SessionBundlePaths, RulesInOrder) {
  struct Case {
    // A std::string and not a char pointer, because the NUL case is built with its explicit length
    // of 29 and would otherwise end at the "a".
    std::string path;
    const char* want;  // the rest, or the reason
    bool ok;
  };
  // Several paths break more than one rule, and the expected reason fixes which is reported.
  // "/claude-config/..." also begins with an empty segment but must be called absolute, and
  // "claude-config//projects/zv/a" is also outside the transcript directory but must be called an
  // empty segment.
  const Case cases[] = {
      {"claude-config/projects/zv/abc.jsonl", "abc.jsonl", true},
      {"claude-config/projects/zv/abc/sub/x.txt", "abc/sub/x.txt", true},
      {"claude-config/projects/zv/", "empty segment", false},
      {"claude-config/projects/zv", "not under the transcript directory", false},
      {"", "empty path", false},
      {std::string("claude-config/projects/zv/a\0b", 29), "contains NUL", false},
      {"claude-config\\projects", "contains a backslash", false},
      {"/claude-config/projects/zv/a", "absolute path", false},
      {"C:claude-config/projects/zv/a", "drive-letter path", false},
      {"claude-config//projects/zv/a", "empty segment", false},
      {"claude-config/projects/zv/../a", "contains a . or .. segment", false},
      {"other/projects/zv/a", "not under the transcript directory", false},
  };
  for (const Case& c : cases) {
    auto r = sf::bundle::validate_bundle_path(HarnessKind::ClaudeCode, c.path);
    ASSERT_EQ(r.has_value(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().message(), "session bundle path is invalid: " + c.path + " (" + c.want + ")");
    }
  }
  // The path is one that the ClaudeCode layout would accept, so the refusal comes from the harness
  // alone.
  EXPECT_EQ(sf::bundle::validate_bundle_path(HarnessKind::Codex, "claude-config/projects/zv/a").error().message(),
            "session bundle layout for harness Codex is not supported yet");

  // 255 characters is the longest reference accepted. A leading "." or "-" is refused while a
  // trailing "-" passes: a reference that starts with "-" would read as an option on a command
  // line.
  const std::pair<std::string, bool> refs[] = {
      {std::string(255, 'a'), true}, {std::string(256, 'a'), false}, {"", false},
      {".a", false},                 {"a b", false},                 {"a.b-c_D9", true},
      {"--dangerously-skip-permissions", false}, {"-a", false},      {"a-", true},
  };
  for (const auto& [ref, ok] : refs) EXPECT_EQ(sf::bundle::check_resume_ref(ref).has_value(), ok) << ref;
  EXPECT_EQ(sf::bundle::check_resume_ref("a b").error().message(), "resume_ref is invalid: a b");
}

TEST(SessionBundleRewrite, TokenBoundariesAndJsonEscaping) {
  struct Case {
    const char* text;
    const char* old_prefix;
    const char* new_prefix;
    bool json;
    const char* want;
  };
  // The second row holds one blocked occurrence for each kind of neighbour, before or after the
  // prefix. "éa/w/p" needs the two-byte letter before the match decoded whole. In the JSON row the
  // prefix C:\w\p is searched for with doubled backslashes, and the `\\a` after it stays as it
  // was. The last two rows return early: one prefix is equal after trimming, the other is empty.
  const Case cases[] = {
      {"cd /w/p && ls /w/p/src \"/w/p\" /w/p", "/w/p/", "/h/q", false, "cd /h/q && ls /h/q/src \"/h/q\" /h/q"},
      {"/w/p2 /w/p-x /w/p.y /w/p_z x/w/p a/w/pé", "/w/p", "/h/q", false, "/w/p2 /w/p-x /w/p.y /w/p_z x/w/p a/w/pé"},
      {"/w/pé /w/p", "/w/p", "/h/q", false, "/w/pé /h/q"},
      {"éa/w/p", "a/w/p", "X", false, "éa/w/p"},
      {R"({"cwd":"C:\\w\\p","x":"C:\\w\\p\\a"})", "C:\\w\\p", "/h/q", true, R"({"cwd":"/h/q","x":"/h/q\\a"})"},
      {R"(C:\w\p)", "C:\\w\\p", "/h/q", false, "/h/q"},
      {"same /w/p", "/w/p", "/w/p/", false, "same /w/p"},
      {"/", "/", "/x", false, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sf::rewrite::rewrite_prefix(c.text, c.old_prefix, c.new_prefix, c.json), c.want) << c.text;
  }
}

TEST(SessionBundlePack, PacksSortedFilesAndUnpacksElsewhere) {
  testing_support::TempDir t;
  fs::path session = t / "from";
  write(session / "s1.jsonl", "{\"cwd\":\"/w/p\"}\n");
  write(session / "s1" / "b.txt", "at /w/p");
  write(session / "s1" / "a" / "z.json", "{\"p\":\"/w/p/x\"}");
  // "a-" beside "a" tells order by level from order by whole path. As plain strings "s1/a-/y"
  // would come before "s1/a/z.json", since "-" sorts before "/"; walking level by level puts
  // folder "a" first.
  write(session / "s1" / "a-" / "y", "y");
  // The byte FF never occurs in UTF-8, so this file must travel unrewritten although it contains
  // "/w/p". The length of 5 is that byte plus the four characters of the path.
  write(session / "s1" / "bin", std::string("\xff/w/p", 5));
  write(session / "other.jsonl", "not ours");
  fs::create_symlink(session / "other.jsonl", session / "s1" / "link");

  auto packed = sf::pack::pack_claude_code(session, "s1", "2.1", sf::pack::PrefixRewrite{"/w/p", "/h/q"});
  ASSERT_TRUE(packed) << packed.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *packed->files) paths.push_back(f.path);
  const std::string d = "claude-config/projects/zv/";
  EXPECT_EQ(paths, (std::vector<std::string>{d + "s1.jsonl", d + "s1/a/z.json", d + "s1/a-/y", d + "s1/b.txt",
                                             d + "s1/bin"}));
  EXPECT_EQ(base64_decode((*packed->files)[0].content_b64).value(), "{\"cwd\":\"/h/q\"}\n");
  EXPECT_EQ(base64_decode((*packed->files)[4].content_b64).value(), std::string("\xff/w/p", 5));
  EXPECT_TRUE(packed->to_json().starts_with(R"({"harness":"claude_code","harness_version":"2.1","resume_ref":"s1","files":[{"path")"));

  // The bundle goes through the gzip package before it is unpacked, so the files checked below
  // have passed through every stage.
  auto package = sf::handoff::encode_package(*packed);
  ASSERT_TRUE(package);
  auto decoded = sf::handoff::decode_package(*package);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The target folders do not exist yet, and the rewrite starts from "/h/q", the prefix that
  // packing put in.
  auto written = sf::pack::unpack(*decoded, t / "to" / "deep", sf::pack::PrefixRewrite{"/h/q", "/home/me/p"});
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->size(), 5u);
  // unpack reports paths below the canonical root, so the expected ones must be resolved too, in
  // case the temporary directory itself lies behind a link.
  fs::path root = fs::canonical(t / "to" / "deep");
  EXPECT_EQ((*written)[1], root / "s1" / "a" / "z.json");
  EXPECT_EQ(read(root / "s1" / "a" / "z.json"), "{\"p\":\"/home/me/p/x\"}");
  EXPECT_EQ(read(root / "s1" / "b.txt"), "at /home/me/p");
  EXPECT_FALSE(fs::exists(root / "s1" / "link"));
  // A finished unpacking has renamed each temporary to its final name, so none may remain beside
  // the files.
  for (const auto& e : fs::directory_iterator(root / "s1")) {
    EXPECT_EQ(e.path().filename().string().find(".zv-tmp"), std::string::npos) << e.path();
  }

  // Missing pieces of the session directory.
  fs::create_symlink(session / "s1.jsonl", session / "s2.jsonl");
  // "s2.jsonl" is a link to a valid transcript; the open refuses links, which counts as not found.
  EXPECT_EQ(sf::pack::pack_claude_code(session, "s2", std::nullopt, std::nullopt).error().kind,
            sf::Error::Kind::TranscriptNotFound);
  write(session / "s3.jsonl", "x");
  // With no "s3" folder the transcript is packed alone, and that is no error.
  EXPECT_EQ(sf::pack::pack_claude_code(session, "s3", std::nullopt, std::nullopt)->files->size(), 1u);
}

// Unpacking killed after each file's temporary is written, before its rename: what it left is
// never packed as part of the conversation, and the next unpacking takes it away, keeping a
// file of the user's that only looks like one.
TEST(SessionBundlePack, AKilledUnpackingLeavesNothingThatIsPackedOrKept) {
  sf::bundle::SessionBundle b;
  b.resume_ref = "s1";
  // Each file lies in a different folder (the root, "s1" and "s1/a"), so the three rounds leave
  // their temporary in three different places.
  b.files = std::vector<sf::bundle::SessionFile>{{"claude-config/projects/zv/s1.jsonl", base64_encode("{}\n")},
                                                 {"claude-config/projects/zv/s1/b.txt", base64_encode("b")},
                                                 {"claude-config/projects/zv/s1/a/notes.txt", base64_encode("notes")}};
  // It has the leading dot and the mark, but "mine" is not 32 hex digits, so neither packing nor
  // the sweep may take it for a temporary.
  const std::string mine = ".b.txt.zv-tmp-mine";
  for (std::size_t n = 0; n < b.files->size(); ++n) {
    SCOPED_TRACE("killed at file " + std::to_string(n + 1));
    testing_support::TempDir t;
    const fs::path root = t / "session";
    write(root / "s1" / mine, "the user's");
    // The unpacking runs in a child so that SIGKILL ends it with no destructor or clean-up run.
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::size_t passed = 0;
      std::function<void(std::string_view)> hook = [&](std::string_view step) {
        // The step is reached once per file, after the write and before the rename. With n = 1 the
        // first file is renamed and the second is left as a temporary. The counter moves only when
        // the step's name matches.
        if (step == "unpack.written" && passed++ == n) ::raise(SIGKILL);
      };
      rt::set_crash_hook(&hook);
      (void)sf::pack::unpack(b, root, std::nullopt);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Shows that the hook fired: a child that got through the whole unpacking would have left by
    // `_exit(0)`.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::size_t left = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) left += e.path().filename().string().find(".zv-tmp-") != std::string::npos;
    // Each round has a fresh root, so the count is the same for each n.
    ASSERT_EQ(left, 2u) << "the temporary of the killed write beside the user's file";

    // In the last round the first two files are in place and only the third is a temporary, so the
    // list shows finished files and the user's file packed and the leftover in "s1/a" skipped.
    if (n == b.files->size() - 1) {
      auto packed = sf::pack::pack_claude_code(root, "s1", std::nullopt, std::nullopt);
      ASSERT_TRUE(packed) << packed.error().message();
      std::vector<std::string> paths;
      for (const auto& f : *packed->files) paths.push_back(f.path.substr(std::string("claude-config/projects/zv/").size()));
      EXPECT_EQ(paths, (std::vector<std::string>{"s1.jsonl", "s1/" + mine, "s1/b.txt"}));
    }
    // The second unpacking writes into all three folders, and each is swept before its first
    // write, wherever the kill happened.
    ASSERT_TRUE(sf::pack::unpack(b, root, std::nullopt));
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(e.path(), root).string());
    std::sort(names.begin(), names.end());
    // Folders are listed too. "s1.jsonl" comes before "s1/..." because "." sorts before "/".
    EXPECT_EQ(names, (std::vector<std::string>{"s1", "s1.jsonl", "s1/" + mine, "s1/a", "s1/a/notes.txt", "s1/b.txt"}));
    EXPECT_EQ(read(root / "s1" / "a" / "notes.txt"), "notes");
  }
}

TEST(SessionBundlePack, UnpackRefusesBeforeWritingAnything) {
  testing_support::TempDir t;
  const std::string d = "claude-config/projects/zv/";
  sf::bundle::SessionBundle b;
  b.resume_ref = "s1";
  // The harmless file comes first, so a check made only file by file while writing would already
  // have put "s1.jsonl" on disk.
  b.files = std::vector<sf::bundle::SessionFile>{{d + "s1.jsonl", base64_encode("t")},
                                                  {d + "s1/x/f", base64_encode("f")}};
  fs::create_directories(t / "elsewhere");
  fs::create_directories(t / "root" / "s1");
  // The second file's parent folder is a link, so writing it would land in "elsewhere".
  fs::create_symlink(t / "elsewhere", t / "root" / "s1" / "x");
  auto r = sf::pack::unpack(b, t / "root", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, sf::Error::Kind::SymlinkRefused);
  EXPECT_FALSE(fs::exists(t / "root" / "s1.jsonl"));
  EXPECT_TRUE(fs::is_empty(t / "elsewhere"));

  (*b.files)[1].content_b64 = "abc";
  EXPECT_EQ(sf::pack::unpack(b, t / "root2", std::nullopt).error().message(),
            "base64 content is invalid: length 3 is not a multiple of 4");
  // Content is decoded before the root is created, so bad base64 leaves not even the folder
  // behind.
  EXPECT_FALSE(fs::exists(t / "root2"));

  // With neither files nor bundle_ref there is nothing to write, which is a success with an empty
  // list; once bundle_ref is set, the same call is an error.
  sf::bundle::SessionBundle empty;
  EXPECT_TRUE(sf::pack::unpack(empty, t / "root3", std::nullopt)->empty());
  EXPECT_FALSE(fs::exists(t / "root3"));
  empty.bundle_ref = "ref";
  EXPECT_EQ(sf::pack::unpack(empty, t / "root3", std::nullopt).error().message(),
            "session bundle has only bundle_ref and no inline files; download it first");
}

// Packing opens nothing through a link: a linked sub-folder (here towards a stand-in ~/.ssh) or a
// link inside it stays out whole, and a FIFO is neither read nor waited on.
TEST(SessionBundlePack, PackingFollowsNoLink) {
  testing_support::TempDir t;
  write(t / "ssh" / "id_ed25519", "PRIVATE KEY BYTES");
  fs::path session = t / "from";
  write(session / "s1.jsonl", "own\n");
  // Here the conversation's own folder is the link, so opening it fails and the transcript travels
  // alone.
  fs::create_directory_symlink(t / "ssh", session / "s1");
  auto packed = sf::pack::pack_claude_code(session, "s1", std::nullopt, std::nullopt);
  ASSERT_TRUE(packed) << packed.error().message();
  ASSERT_EQ(packed->files->size(), 1u);
  // File content is stored as base64, so the encoded form is what has to be absent from the JSON.
  EXPECT_EQ(packed->to_json().find(base64_encode("PRIVATE KEY BYTES")), std::string::npos);

  write(session / "s2.jsonl", "own\n");
  write(session / "s2" / "a.txt", "a");
  fs::create_directory_symlink(t / "ssh", session / "s2" / "keys");
  fs::create_symlink(t / "ssh" / "id_ed25519", session / "s2" / "key");
  // A plain blocking open of a FIFO for reading waits for a writer, so a packing that opened it
  // that way would hang here.
  ASSERT_EQ(::mkfifo((session / "s2" / "pipe").c_str(), 0600), 0);
  packed = sf::pack::pack_claude_code(session, "s2", std::nullopt, std::nullopt);
  ASSERT_TRUE(packed) << packed.error().message();
  std::vector<std::string> paths;
  for (const auto& f : *packed->files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"claude-config/projects/zv/s2.jsonl", "claude-config/projects/zv/s2/a.txt"}));
  // The reference is checked before the directory is opened, hence this kind and not
  // TranscriptNotFound.
  EXPECT_EQ(sf::pack::pack_claude_code(session, "-s2", std::nullopt, std::nullopt).error().kind,
            sf::Error::Kind::InvalidResumeRef);
}

// A bundle writes only its own conversation: a file named after another conversation of the
// session directory refuses the whole bundle and leaves that conversation as it was.
TEST(SessionBundlePack, UnpackWritesOnlyItsOwnConversation) {
  testing_support::TempDir t;
  const std::string d = "claude-config/projects/zv/";
  write(t / "root" / "other.jsonl", "the user's own conversation\n");
  // Most of these names begin with "s1" or resemble its transcript: a bare prefix test would let
  // "s10.jsonl", "s1.jsonl.bak" and "s1x/f" through. Only exactly "s1.jsonl" or a path starting
  // with "s1/" belongs to the conversation.
  for (const std::string& foreign : {d + "other.jsonl", d + "s10.jsonl", d + "s1.jsonl.bak", d + "s1x/f", d + "other/f"}) {
    sf::bundle::SessionBundle b;
    b.resume_ref = "s1";
    b.files = std::vector<sf::bundle::SessionFile>{{d + "s1.jsonl", base64_encode("mine")},
                                                    {foreign, base64_encode("planted")}};
    auto r = sf::pack::unpack(b, t / "root", std::nullopt);
    ASSERT_FALSE(r) << foreign;
    EXPECT_EQ(r.error().message(),
              "session bundle path is invalid: " + foreign + " (not part of the conversation of resume_ref)");
    // The bundle's own file comes first and is valid, yet it must not be written either.
    EXPECT_FALSE(fs::exists(t / "root" / "s1.jsonl")) << foreign;
  }
  EXPECT_EQ(read(t / "root" / "other.jsonl"), "the user's own conversation\n");
  // Without resume_ref no file can be shown to belong to the conversation, so even a well-formed
  // path is refused.
  sf::bundle::SessionBundle nameless;
  nameless.files = std::vector<sf::bundle::SessionFile>{{d + "other.jsonl", base64_encode("planted")}};
  EXPECT_EQ(sf::pack::unpack(nameless, t / "root", std::nullopt).error().kind, sf::Error::Kind::InvalidBundlePath);
  EXPECT_EQ(read(t / "root" / "other.jsonl"), "the user's own conversation\n");
}

TEST(SessionBundleLimits, InlineLimitAndPackageBounds) {
  const std::string d = "claude-config/projects/zv/";
  // 4,194,303 + 1 bytes is exactly the limit and passes; one more byte in "b" makes 4,194,305 and
  // fails. The sizes are those of the decoded content, not of the longer base64 text.
  std::vector<sf::bundle::SessionFile> files{{d + "a", base64_encode(std::string(4'194'303, 'a'))},
                                              {d + "b", base64_encode("b")}};
  EXPECT_EQ(sf::bundle::check_inline_limit(files).value(), 4'194'304u);
  files[1].content_b64 = base64_encode("bb");
  EXPECT_EQ(sf::bundle::check_inline_limit(files).error().message(),
            "session bundle inline content is 4194305 bytes, exceeding the limit of 4194304; bundle_ref is required");

  // A small package that inflates past the limit stops there.
  std::string zeros(8 * 1024 * 1024, ' ');
  z_stream z{};
  // Built with zlib directly, since encode_package refuses JSON over the limit. The window value
  // 31 is 15 + 16, the gzip wrapper that decode_package expects.
  ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&z, zeros.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  gz.resize(z.total_out);
  deflateEnd(&z);
  auto bomb = sf::handoff::decode_package(gz);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().kind, sf::Error::Kind::InlineTooLarge);
  // Decoding stops in the round that crosses the limit, so the reported size is at most 4,194,304
  // + 65,536, far below the 8 MiB in the package.
  EXPECT_LT(bomb.error().size, 4'194'304u + 65'537u);

  EXPECT_TRUE(sf::handoff::decode_package("not gzip").error().message().starts_with(
      "handoff package is invalid: session bundle is not valid gzip: "));
  sf::bundle::SessionBundle b;
  b.harness = HarnessKind::Codex;
  // The package format takes a bundle of any harness; it is unpack that refuses Codex, before it
  // touches the root.
  auto pkg = sf::handoff::encode_package(b).value();
  EXPECT_EQ(sf::handoff::decode_package(pkg)->harness, HarnessKind::Codex);
  EXPECT_EQ(sf::pack::unpack(*sf::handoff::decode_package(pkg), "/nonexistent", std::nullopt).error().kind,
            sf::Error::Kind::UnsupportedHarness);
  EXPECT_EQ(sf::bundle::SessionBundle::from_json(R"({"harness":"codex"} x)").has_value(), false);
  // The 23 characters end just after the comma and space, so the rest of the message is left
  // unchecked.
  EXPECT_EQ(sf::bundle::SessionBundle::from_json(R"({"harness":"vim"})").error().substr(0, 23), "unknown variant `vim`, ");
  // Surrounding blanks and an unknown key are accepted, while other text after the object, as in
  // the first of these cases, is not.
  EXPECT_TRUE(sf::bundle::SessionBundle::from_json(R"( {"harness":"pi","other":1} )"));
}

}  // namespace
