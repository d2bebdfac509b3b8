// The directory package: a gzip-compressed ustar archive of an inventory folder, streamed as
// base64 chunks on "archive"; the inventory's promotion uploads the same package.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "local_exec/exec/op_error.h"
#include "local_exec/exec/capture.h"
#include "local_exec/exec/executor.h"
#include "local_exec/policy/sensitive.h"
#include "posix/tree_walk.h"

namespace archive {

struct Entry {
  std::string name;  // relative, "/"-joined
  bool is_dir = false;
  std::filesystem::path path;  // the raw names below the packed folder
};

// `guard` is the session's sensitive guard: what is packed for it never comes from a sensitive
// location but the one that holds the item.
std::expected<json::Value, local_exec::OpError> run_archive(const json::Value& args,
                                                            const local_exec::ArchiveResolver* resolver,
                                                            const std::optional<std::filesystem::path>& project,
                                                            const std::optional<local_exec::OutputSink>& sink,
                                                            std::optional<local_exec::Sensitive> guard = std::nullopt);

// The package bytes, at most `limit` long; the files read may total four times `limit`.
std::expected<std::string, local_exec::OpError> pack_dir(const local_exec::ArchiveSource& source, std::uint64_t limit,
                                                         std::optional<local_exec::Sensitive> guard = std::nullopt);

// The entries the walk meets, in its order, the first 4,000 kept and all counted up to 200,000.
std::expected<void, local_exec::OpError> collect_entries(posix::TreeWalk& walk, std::vector<Entry>& entries,
                                                         std::uint64_t& counter);

// One 512-byte header block; "too_large" "路径过长：{}" when the name cannot be stored.
std::expected<std::string, local_exec::OpError> ustar_header(std::string_view name, std::uint64_t size,
                                                             bool is_dir, std::uint32_t mode);

// Sends `bytes` on `stream` as base64 chunks of 49,152 input bytes each.
void send_base64_chunks(const local_exec::OutputSink& sink, std::string_view stream, std::string_view bytes);

}  // namespace archive
