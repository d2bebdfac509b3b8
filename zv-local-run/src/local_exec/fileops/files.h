// The server's file requests "list" and "read" for one project folder: credential-like names,
// private keys, hard links and sensitive locations are never shown; refusals carry a code only.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.h"
#include "local_exec/file_request.h"

namespace files {

json::Value serve(const std::filesystem::path& folder, const std::filesystem::path& home,
                  const local_exec::FileRequest& request);

// {"request_id", "ok": false, "error_code"}.
json::Value fail(const local_exec::FileRequest& request, std::string_view code);

bool excluded_name(std::string_view name, bool is_dir);
bool is_excluded(const std::filesystem::path& root, const std::filesystem::path& path, bool is_dir);
std::string_view content_type(const std::filesystem::path& path);
bool has_private_key_marker(std::string_view bytes);

}  // namespace files
