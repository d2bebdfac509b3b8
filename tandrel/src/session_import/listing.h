// The listing of the sessions one agent keeps on this computer: the newest transcripts, each
// read line by line into a summary with a masked title.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "zv_redact/redactor.h"

namespace session_import {

inline constexpr std::size_t SESSION_SCAN_LIMIT = 500;
inline constexpr std::uint64_t MAX_SESSION_BYTES = 52'428'800;

struct TranscriptFile {
  std::string id;
  std::string project_dir;
  std::filesystem::path path;
  std::uint64_t byte_size = 0;
  std::int64_t modified = 0;  // whole seconds since the epoch; 0 when unknown or earlier
};

struct SessionSummary {
  std::optional<std::string> named_title;
  std::optional<std::string> first_user_title;
  std::optional<std::string> cwd;
  std::optional<std::string> started_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> model;
  std::uint64_t message_count = 0;
  std::optional<std::string> session_id;
};

// Why a transcript gives no summary.
enum class NoSummary { ReadFailed, Subagent };

// The reply objects of "session_import.list"; they never fail.
json::Value list(const std::filesystem::path& root);
json::Value list_codex(const std::filesystem::path& root);

std::expected<SessionSummary, NoSummary> summarize(const std::filesystem::path& path,
                                                   const zv_redact::Redactor& redactor);

// White space runs collapsed to one space, masked, cut to 80 characters plus "…".
std::string title_line(std::string_view text, const zv_redact::Redactor& redactor);

std::vector<json::Value> rows(const std::vector<TranscriptFile>& files,
                              const zv_redact::Redactor& redactor);

// Newest first, stable for equal seconds, at most SESSION_SCAN_LIMIT.
void choose_newest(std::vector<TranscriptFile>& files);

namespace codex {

struct DateDir {
  std::string name;
  std::filesystem::path path;
};

std::expected<SessionSummary, NoSummary> summarize(const std::filesystem::path& path,
                                                   const zv_redact::Redactor& redactor);
std::vector<json::Value> rows(const std::vector<TranscriptFile>& files,
                              const zv_redact::Redactor& redactor, std::uint64_t& internal);
std::vector<TranscriptFile> collect_files(const std::filesystem::path& root);
// Sub-directories (no links) whose names are exactly `digits` ASCII digits, in listing order.
std::vector<DateDir> date_dirs(const std::filesystem::path& dir, std::size_t digits);

}  // namespace codex

}  // namespace session_import
