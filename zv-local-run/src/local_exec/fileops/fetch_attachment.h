// The exec-channel download of a message attachment over HTTPS into the session's working
// folder (".zv-attachments/<id>/<name>"), public addresses only, exact size, kept out of git.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/policy/roots.h"
#include "posix/unique_fd.h"

namespace net {
struct HttpError;
}
namespace proxy {
class Resolver;
}
namespace rt {
class Mutex;
}

namespace fetch_attachment {

inline constexpr std::uint64_t kMaxBytes = 26'214'400;
inline constexpr std::string_view kPartName = ".download.zv-part";

struct AttachmentArgs {
  std::string url;
  std::string attachment_id;
  std::string file_name;
  std::uint64_t size = 0;
};

std::expected<AttachmentArgs, local_exec::OpError> parse(const json::Value& args);
std::string sanitize_file_name(std::string_view name);
// (attachment folder, destination); creates the folder. Blocking.
std::expected<std::pair<std::filesystem::path, std::filesystem::path>, local_exec::OpError> prepare_dir(
    const std::filesystem::path& workdir, const local_exec::Roots& roots, const std::string& attachment_id,
    const std::string& file_name);
// The part file, created anew in its folder (reached without following a link): whatever a
// command left under its name is unlinked first, never written through. An errno on failure.
std::expected<posix::UniqueFd, int> create_part(const std::filesystem::path& part);
// Renames the part onto the destination within their folder, reached the same way; the
// system's error text on failure.
std::optional<std::string> move_into_place(const std::filesystem::path& part, const std::filesystem::path& dest);
// Removes the part's name, if any, reached the same way.
void remove_part(const std::filesystem::path& part);
// The lower-case hex SHA-256 of the bytes written into `part`.
boost::asio::awaitable<std::expected<std::string, local_exec::OpError>> download(AttachmentArgs args,
                                                                                  std::filesystem::path part);
// As download, with the proxy settings given instead of the process's.
boost::asio::awaitable<std::expected<std::string, local_exec::OpError>> download_with(
    AttachmentArgs args, std::filesystem::path part, std::shared_ptr<const proxy::Resolver> proxies);
std::string net_reason(const net::HttpError& error);
// The lock that keeps downloads into one attachment folder one at a time (they share the part
// file); hold it from before the part file is written until it is moved or removed.
std::shared_ptr<rt::Mutex> folder_lock(const std::filesystem::path& folder);
// Appends the attachment folder to the repository's exclude file once, unless that file lies in
// a sensitive location of the roots' guard (or is another name of a sensitive file) or is a
// link. Blocking; never fails.
void exclude_from_git(const std::filesystem::path& workdir, const local_exec::Roots& roots);

}  // namespace fetch_attachment
