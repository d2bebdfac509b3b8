// A home whose ~/.config is a link into the session's project, as dotfile repositories lay it
// out, through the real binary: in mode "deny" a write into the project that would land in a
// login start-up location is refused even though that location does not exist yet, and ordinary
// writes in the project, also under the linked folder, go on.

#include <gtest/gtest.h>

#include <filesystem>

#include "channel_e2e.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Reply;

class LinkedConfigE2E : public channel_e2e::ChannelE2E {
 protected:
  LinkedConfigE2E() {
    // The project is the dotfiles folder; ~/.config and ~/.vim lead into it, the second to a
    // folder that is not there yet.
    fs::create_directories(work_ / "config/app");
    fs::create_directory_symlink(work_ / "config", home_ / ".config");
    fs::create_directory_symlink("work/vim", home_ / ".vim");
    server_.on("POST", "/v1/sessions/s1/local-exec:channel",
               Reply::json(200, R"({"channel_url":")" + server_.ws_url("/exec") +
                                    R"(","ticket":"tk-1","exec_policy":{"exec_enabled":true,"exec_scope":"project",)"
                                    R"("sensitive_paths_mode":"deny"}})"));
  }
  std::string write(const std::string& id, const std::string& path) {
    peer_->send_text(R"({"type":"request","request_id":")" + id + R"(","op":"write","args":{"file_path":")" + path +
                     R"(","content":"x"}})");
    return result_of(id);
  }
};

TEST_F(LinkedConfigE2E, StartUpLocationsThroughTheLinkAreRefused) {
  open();
  const fs::path project = fs::canonical(work_);
  const char* refused[] = {"config/autostart/x.desktop", "config/systemd/user/x.service", "config/environment.d/x.conf",
                           "config/git/config",          "config/fish/config.fish",       "vim/vimrc"};
  int n = 0;
  for (const char* path : refused) {
    const std::string r = write("w" + std::to_string(n++), path);
    EXPECT_NE(r.find(R"("ok":false,"error":{"code":"path_denied","message":"敏感位置，按本机策略拒绝访问：)" +
                     (project / path).string() + "\"}"),
              std::string::npos)
        << path << ": " << r;
    EXPECT_FALSE(fs::exists(project / path)) << path;
  }
  for (const char* path : {"notes.md", "config/app/settings.ini", "config/systemd/system/x.service"}) {
    const std::string r = write("w" + std::to_string(n++), path);
    EXPECT_NE(r.find(R"("ok":true)"), std::string::npos) << path << ": " << r;
    EXPECT_EQ(testing_support::read_file(project / path), "x") << path;
  }
}

}  // namespace
