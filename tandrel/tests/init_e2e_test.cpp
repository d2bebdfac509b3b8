// "helper.init" over pipes: the reply, its refusals, the private data directory and the
// lifecycle records it starts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>

#include "eventually.h"
#include "helper_process.h"
#include "temp_dir.h"

namespace {

using testing_support::HelperProcess;
using testing_support::TempDir;

// The whole `result` of a successful init, compared as text: a changed version, a new feature or
// another order of the list fails the tests that paste it in.
const std::string kInitReply =
    R"({"protocol":1,"version":"0.1.0","local_features":["local_exec","inventory","sync","session_import","local_run","handoff","upload"]})";

// The strings are pasted in without JSON escaping, so a quote or backslash in them changes the
// line itself. One caller uses that: it passes a backslash and a `t`, which the helper reads as a
// JSON tab.
std::string init_line(const std::string& data_dir, const std::string& device = "dev-1", int id = 1) {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"helper.init","params":{"data_dir":")" + data_dir +
         R"(","client_device_id":")" + device +
         R"(","device_name":"Box","platform":"linux","client_version":"1.2.3","legacy_data_dirs":[]}})";
}

// Reads the log named after today's local date; the ten characters of the date and the final NUL
// fit `buf`. A file that can't be opened gives an empty string, so the caller's search fails with
// nothing found. Callers wait for the helper to exit first, so that its stop record is in the
// file.
std::string today_log(const std::filesystem::path& logs) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  std::ifstream f(logs / (std::string("local-exec-") + buf + ".log"));
  return std::string(std::istreambuf_iterator<char>(f), {});
}

HelperProcess start() { return HelperProcess({TANDREL_BINARY, {}, {"TANDREL_LOG"}}); }

TEST(InitE2E, InitialisesOnceWithAPrivateDataDirectory) {
  TempDir tmp;
  // Neither `nested` nor `data` exists yet, so init has to create the parent as well.
  auto data = tmp / "nested" / "data";
  auto h = start();
  h.send_line(init_line(data.string()));
  EXPECT_EQ(h.read_line(), R"({"id":1,"result":)" + kInitReply + "}");

  // A second call is refused before its params are even read.
  h.send_line(R"({"id":2,"method":"helper.init","params":{"nonsense":true}})");
  EXPECT_EQ(h.read_line(), R"({"id":2,"error":{"code":"ALREADY_INITIALIZED","message":"helper.init was already called"}})");

  // The mask 0777 drops the file type bits from `st_mode`. The expected 0700 and 0600 leave group
  // and others no access, which a common umask of 022 would not achieve by itself (0755 and 0644).
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data / "helper.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
  std::string log = today_log(data / "logs");
  // The pid ties the start and stop records to this process.
  EXPECT_NE(log.find("event=helper_start pid=" + std::to_string(h.pid()) + " version=0.1.0+0150 since_launch_ms="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("event=helper_stop pid=" + std::to_string(h.pid()) + " reason=stdin_closed uptime_s="),
            std::string::npos)
      << log;
}

TEST(InitE2E, RefusalsLeaveTheHelperUninitialisedAndRetryable) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "blocked" / "helper.sqlite3");  // cannot be opened as a file
  auto h = start();
  struct Case {
    std::string line;
    std::string error;
  };
  // The cases cover a device id that is blank once trimmed, params without their fields, and
  // params that are null. Each is sent to the same process, so a refusal that left it initialised
  // would turn the next answer into ALREADY_INITIALIZED.
  const std::vector<Case> cases = {
      {init_line((tmp / "d").string(), " \\t "), R"({"code":"INVALID_ARGUMENT","message":"client_device_id is empty"})"},
      {R"({"id":1,"method":"helper.init","params":{}})", R"({"code":"INVALID_ARGUMENT","message":"missing field `data_dir`"})"},
      {R"({"id":1,"method":"helper.init","params":null})",
       R"({"code":"INVALID_ARGUMENT","message":"invalid type: null, expected struct InitParams"})"},
  };
  for (const Case& c : cases) {
    h.send_line(c.line);
    EXPECT_EQ(h.read_line(), R"({"id":1,"error":)" + c.error + "}") << c.line;
  }
  // The directory in the database's place makes the store fail to open, which comes after the
  // params were accepted. The code is checked and the message text is left open.
  h.send_line(init_line((tmp / "blocked").string()));
  auto refused = h.read_line();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with(R"({"id":1,"error":{"code":"STORE","message":")")) << *refused;
  EXPECT_EQ(refused->find("details"), std::string::npos);

  // A failed store open must not leave the helper half initialised: other methods are still
  // refused, and the init below still succeeds on another directory.
  h.send_line(R"({"id":5,"method":"devices.list"})");
  EXPECT_EQ(h.read_line(), R"({"id":5,"error":{"code":"NOT_INITIALIZED","message":"call helper.init first"}})");

  h.send_line(init_line((tmp / "ok").string(), "  dev  "));
  EXPECT_EQ(h.read_line(), R"({"id":1,"result":)" + kInitReply + "}");
  // Before init an unknown method is answered NOT_INITIALIZED, so METHOD_NOT_FOUND confirms that
  // the helper now looks names up.
  h.send_line(R"({"id":6,"method":"no.such"})");
  EXPECT_EQ(h.read_line(), R"({"id":6,"error":{"code":"METHOD_NOT_FOUND","message":"unknown method no.such"}})");
}

std::string init_with(const std::string& data_dir_json, const std::string& extra = "") {
  return R"({"id":1,"method":"helper.init","params":{"data_dir":)" + data_dir_json +
         R"(,"client_device_id":"dev-1","device_name":"Box","platform":"linux","client_version":"1.2.3",)"
         R"("legacy_data_dirs":[])" + extra + "}}";
}

// Cuts the message out between the fixed head and the closing `"}}`, which is the 3 in the length.
// Another reply comes back behind the words `not a STORE refusal`, so a caller's comparison fails
// and shows what was received. JSON escapes in the message are left as they are.
std::string store_message(const std::string& reply) {
  const std::string head = R"({"id":1,"error":{"code":"STORE","message":")";
  if (!reply.starts_with(head) || !reply.ends_with("\"}}")) return "not a STORE refusal: " + reply;
  return reply.substr(head.size(), reply.size() - head.size() - 3);
}

// The helper in a mount namespace of its own where `ro` is bound read-only: even root cannot
// write there, whatever the modes say.
HelperProcess start_with_read_only(const std::filesystem::path& ro) {
  // After the script, `sh` becomes `$0`, the directory `$1` and the binary `$2`, so the quoted
  // paths survive spaces. `exec` replaces the shell, so input, signals and the exit status belong
  // to the helper. The mount exists in the new namespace alone, and the test can still write to
  // the directory.
  return HelperProcess({"/usr/bin/unshare",
                        {},
                        {"TANDREL_LOG"},
                        {"-m", "sh", "-c", R"(mount --bind -o ro "$1" "$1" && exec "$2")", "sh", ro.string(),
                         TANDREL_BINARY}});
}

// Tries the same kind of mount on a throwaway directory. Without the needed privilege the command
// fails, and the caller skips its test.
bool read_only_mounts_work() {
  TempDir probe;
  std::string cmd = "unshare -m sh -c 'mount --bind -o ro \"$1\" \"$1\"' sh " + probe.path().string() + " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// C file calls stop at the first NUL, so a path cut there would name `victim` itself. Its mode,
// set to 0755 beforehand, and its emptiness show whether init worked on it.
TEST(InitE2E, PathsHoldingNulAreRefusedBeforeTouchingTheDisk) {
  TempDir tmp;
  auto victim = tmp / "victim";
  std::filesystem::create_directories(victim);
  ::chmod(victim.c_str(), 0755);
  {
    std::ofstream(tmp / "secret") << "user:password";
  }
  auto h = start();
  h.send_line(init_with("\"" + victim.string() + R"(\u0000/inner")"));
  EXPECT_EQ(h.read_line(), R"({"id":1,"error":{"code":"STORE","message":"invalid input parameter"}})");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(victim));

  // The file named before the NUL is not read in its place.
  h.send_line(init_with("\"" + (tmp / "d").string() + "\"", R"(,"zorvick_base":"http://127.0.0.1:9","basic_auth_file":")" +
                                                              (tmp / "secret").string() + R"(\u0000x")"));
  // An unreadable credentials file does not fail the init; the complaint goes to stderr, which is
  // read after the process has ended.
  EXPECT_EQ(h.read_line(), R"({"id":1,"result":)" + kInitReply + "}");
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
  EXPECT_NE(h.stderr_text().find("basic auth file not readable: invalid input parameter"), std::string::npos);
}

TEST(InitE2E, StoreFailuresReadAsFixedLowerCaseKinds) {
  TempDir tmp;
  {
    std::ofstream(tmp / "file-a") << "x";
    std::ofstream(tmp / "file-b") << "y";
  }
  auto h = start();
  // A refused init can be tried again, so one process serves the four calls. A missing reply runs
  // through `store_message` too and is caught below as not being a STORE refusal.
  auto refusal = [&](const std::string& data_dir_json) {
    h.send_line(init_with(data_dir_json));
    return store_message(h.read_line().value_or("no reply"));
  };
  // A braced list is evaluated from left to right, so the indexes below match the order of the
  // calls. The second and third fail alike on different files; equal texts mean that the path is
  // not in the message.
  const std::vector<std::string> messages = {
      refusal(R"("")"),
      refusal("\"" + (tmp / "file-a").string() + "\""),
      refusal("\"" + (tmp / "file-b").string() + "\""),
      refusal("\"" + (tmp / "file-a" / "below").string() + "\""),
  };
  EXPECT_EQ(messages[0], "invalid input parameter");
  EXPECT_EQ(messages[1], messages[2]);  // equal kinds, equal texts
  for (const std::string& m : messages) {
    std::string lower = m;
    // `std::tolower` is undefined for negative values other than EOF, which a plain `char` above
    // 127 can be, hence the cast to unsigned.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(m.empty() || m.starts_with("not a STORE")) << m;
    EXPECT_EQ(m, lower);
  }
}

TEST(InitE2E, ReadOnlyStateFileOrPlaceIsAStoreFailure) {
  if (!read_only_mounts_work()) GTEST_SKIP() << "no mount namespaces here";
  TempDir tmp;
  auto data = tmp / "data";
  std::filesystem::create_directories(data);
  {
    std::ofstream(data / "helper.sqlite3");  // an empty file is an empty database
  }
  // The database file is read-only while its directory stays writable, so the failure comes from
  // the database. Further down the parent directory is read-only, `data` can't be created in it,
  // and the message differs.
  auto h = start_with_read_only(data / "helper.sqlite3");
  h.send_line(init_line(data.string()));
  EXPECT_EQ(h.read_line(), R"({"id":1,"error":{"code":"STORE","message":"attempt to write a readonly database"}})");
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);

  auto place = tmp / "place";
  std::filesystem::create_directories(place);
  auto g = start_with_read_only(place);
  g.send_line(init_line((place / "data").string()));
  EXPECT_EQ(g.read_line(), R"({"id":1,"error":{"code":"STORE","message":"read-only filesystem or storage medium"}})");
}

TEST(HostE2E, ClosedStandardStreamsAreHeldByDevNull) {
  auto h = HelperProcess({TANDREL_BINARY, {}, {"TANDREL_LOG"}, {}, {1, 2}});
  h.send_line(R"({"id":1,"method":"helper.ping"})");
  // Before the fix the runtime's eventfd took number 1 and the replies went into it.
  auto held = [&](int fd) {
    // With an error code `read_symlink` doesn't throw: a descriptor that isn't open yet gives an
    // empty path, which is not `/dev/null`, and the polling goes on.
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/" + std::to_string(h.pid()) + "/fd/" + std::to_string(fd), ec);
    return link == "/dev/null";
  };
  // No reply can show that the helper has started, so the bound is only a guard against a hang.
  EXPECT_TRUE(testing_support::eventually([&] { return held(1) && held(2); }, std::chrono::seconds(60)));
  h.close_stdin();
  EXPECT_EQ(h.wait(), 0);
}

TEST(InitE2E, RequestRightBehindInitIsServedAfterIt) {
  TempDir tmp;
  auto h = start();
  // Both lines go out in one write, so the second is sent without waiting for the init's reply. A
  // helper that handled them side by side could answer it NOT_INITIALIZED.
  h.write(init_line((tmp / "d").string()) + "\n" + R"({"id":2,"method":"local_exec.status"})" "\n");
  EXPECT_EQ(h.read_line(), R"({"id":1,"result":)" + kInitReply + "}");
  auto second = h.read_line();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->find("NOT_INITIALIZED"), std::string::npos) << *second;
}

}  // namespace

namespace {

TEST(ShutdownE2E, RefusedModesKeepServingAndNowEndsTheHelper) {
  TempDir tmp;
  auto data = tmp / "d";
  auto h = start();
  h.send_line(init_line(data.string()));
  ASSERT_EQ(h.read_line(), R"({"id":1,"result":)" + kInitReply + "}");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"mode":"later"})", R"({"code":"INVALID_ARGUMENT","message":"mode must be now or after_turn"})"},
      {R"({"mode":5})", R"({"code":"INVALID_ARGUMENT","message":"invalid type: integer `5`, expected a string"})"},
  };
  for (const auto& [params, error] : refused) {
    h.send_line(R"({"id":3,"method":"helper.shutdown","params":)" + params + "}");
    EXPECT_EQ(h.read_line(), R"({"id":3,"error":)" + error + "}") << params;
  }
  // The embedded newline makes two requests of one send, so the ping is already on its way when
  // the shutdown is handled.
  h.send_line(R"({"id":4,"method":"helper.shutdown","params":{"mode":"now"}})" "\n" R"({"id":5,"method":"helper.ping"})");
  EXPECT_EQ(h.read_line(), R"({"id":4,"result":{}})");
  EXPECT_EQ(h.read_line(), std::nullopt);  // the line after the shutdown is never read
  EXPECT_EQ(h.wait(), 0);
  EXPECT_NE(today_log(data / "logs").find(" reason=shutdown mode=now uptime_s="), std::string::npos);
}

TEST(ShutdownE2E, SignalAfterAPlannedStopJoinsBothReasons) {
  TempDir tmp;
  auto data = tmp / "d";
  auto h = start();
  h.send_line(init_line(data.string()));
  ASSERT_TRUE(h.read_line().has_value());
  h.send_line(R"({"id":2,"method":"helper.shutdown","params":{"mode":"after_turn"}})");
  ASSERT_EQ(h.read_line(), R"({"id":2,"result":{}})");
  // The reply was read first, so the stop is planned before the signal goes out. How far the
  // helper has got by then is open, hence two accepted statuses and two accepted records.
  h.signal(SIGTERM);
  auto status = h.wait();
  // The loop may already have recorded its own stop; either way the planned text leads.
  ASSERT_TRUE(status == 0 || status == 143);
  std::string log = today_log(data / "logs");
  EXPECT_TRUE(log.find(" reason=shutdown mode=after_turn uptime_s=") != std::string::npos ||
              log.find(" reason=shutdown mode=after_turn then=signal sig=TERM uptime_s=") != std::string::npos)
      << log;
}

}  // namespace

namespace {

// A token whose payload is {"sub":"user-7"} (URL-safe base64 without padding).
const std::string kJwt = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1c2VyLTcifQ.sig";

TEST(AuthE2E, SetTakesTheUserFromTheTokenOrTheParamsAndClearAnswersEmpty) {
  TempDir tmp;
  auto h = start();
  h.send_line(R"({"id":0,"method":"auth.set","params":{"access_token":")" + kJwt + R"(","expires_at":5}})");
  EXPECT_EQ(h.read_line(), R"({"id":0,"error":{"code":"NOT_INITIALIZED","message":"call helper.init first"}})");
  h.send_line(init_line((tmp / "d").string()));
  ASSERT_TRUE(h.read_line().has_value());
  struct Case {
    std::string params;
    std::string reply;
  };
  // The user comes from the token's payload or from `user_id`, which is trimmed: `  u-1 ` becomes
  // `u-1`, and blanks alone count as not given. The replies are written without an id, which is
  // put in below.
  const std::vector<Case> cases = {
      {R"({"access_token":")" + kJwt + R"(","expires_at":4102444800000})",
       R"({"result":{"user_id":"user-7","expires_at":4102444800000}})"},
      {R"({"access_token":"opaque","expires_at":1,"user_id":"  u-1 "})", R"({"result":{"user_id":"u-1","expires_at":1}})"},
      {R"({"access_token":"opaque","expires_at":1,"user_id":"   "})",
       R"({"error":{"code":"INVALID_ARGUMENT","message":"access_token is not a JWT and no user_id given"}})"},
      {R"({"access_token":"opaque","expires_at":-1})",
       R"({"error":{"code":"INVALID_ARGUMENT","message":"invalid value: integer `-1`, expected u64"}})"},
  };
  // An expired sign-in may make the helper ask the desktop for a token ("auth.required").
  auto reply = [&h] {
    auto line = h.read_line();
    while (line && line->starts_with(R"({"event":"auth.required")")) line = h.read_line();
    return line;
  };
  for (const Case& c : cases) {
    h.send_line(R"({"id":2,"method":"auth.set","params":)" + c.params + "}");
    // `substr(1)` drops the opening brace so that the id can go in front: `{"result":{}}` would
    // become `{"id":2,"result":{}}`.
    EXPECT_EQ(reply(), R"({"id":2,)" + c.reply.substr(1)) << c.params;
  }
  // A sign-in carried by another request runs first; a string there fails the request.
  h.send_line(R"({"id":3,"method":"no.such","params":{"auth":"x"}})");
  // The method doesn't exist either, yet the sign-in's error is the one returned, so the sign-in
  // is handled before the method name.
  EXPECT_EQ(reply(), R"({"id":3,"error":{"code":"INVALID_ARGUMENT","message":"invalid type: string \"x\", expected struct Auth"}})");
  h.send_line(R"({"id":4,"method":"auth.clear"})");
  EXPECT_EQ(reply(), R"({"id":4,"result":{}})");
}

}  // namespace
