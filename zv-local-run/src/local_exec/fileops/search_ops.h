// The bodies of "glob" and "grep", called by the file-operation dispatcher.
#pragma once

#include <filesystem>

#include "json/value.h"
#include "local_exec/exec/executor.h"
#include "local_exec/fileops/file_ops.h"
#include "local_exec/policy/roots.h"

namespace exec {

OpResult glob_op(const json::Value& args, const local_exec::Roots& roots, const std::filesystem::path& cwd,
                 const local_exec::ExecLimits& limits);
OpResult grep_op(const json::Value& args, const local_exec::Roots& roots, const std::filesystem::path& cwd,
                 const local_exec::ExecLimits& limits);

}  // namespace exec
