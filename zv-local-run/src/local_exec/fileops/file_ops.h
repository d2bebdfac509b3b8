// The exec-channel file operations "read", "write", "edit", "glob" and "grep", run on the
// blocking pool inside the session's roots.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "json/value.h"
#include "local_exec/exec/executor.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec/capture.h"
#include "local_exec/policy/roots.h"

namespace exec {

using OpResult = std::expected<json::Value, local_exec::OpError>;

// "read": an image read when the file is a PNG, JPEG, GIF or WebP (and "read_as" allows it),
// else the numbered text read with "encoding" "text". `sink` receives the image chunks; an
// image decode ends early once `halt` answers true.
OpResult read_op(const json::Value& args, const local_exec::Roots& roots, const std::filesystem::path& cwd,
                 const local_exec::ExecLimits& limits, const std::optional<local_exec::OutputSink>& sink,
                 const std::function<bool()>& halt = {});

// "read" (text only), "write", "edit", "glob", "grep"; any other name is "protocol".
OpResult file_op(std::string_view op, const json::Value& args, const local_exec::Roots& roots,
                 const std::filesystem::path& cwd, const local_exec::ExecLimits& limits);

}  // namespace exec
