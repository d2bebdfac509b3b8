// The session bundle record: the agent, its resume reference and the transcript files inline,
// with the rules for the paths the files may carry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace zv_session_format {

struct Error;

namespace bundle {

enum class HarnessKind : std::uint8_t { ClaudeCode, Codex, Pi, Opencode, Hermes, DeepseekDsh };

constexpr auto json_words(json::tag<HarnessKind>) {
  return json::words<HarnessKind>({{"claude_code", HarnessKind::ClaudeCode},
                                   {"codex", HarnessKind::Codex},
                                   {"pi", HarnessKind::Pi},
                                   {"opencode", HarnessKind::Opencode},
                                   {"hermes", HarnessKind::Hermes},
                                   {"deepseek_dsh", HarnessKind::DeepseekDsh}});
}

std::string_view to_word(HarnessKind kind);
// "ClaudeCode", "Codex", … as messages name them.
std::string_view display_name(HarnessKind kind);

// Every file of a Claude Code bundle sits below this directory.
inline constexpr std::string_view kTranscriptDir = "claude-config/projects/zv/";
// The most inline content a bundle carries, decoded; also the longest JSON text of a package.
inline constexpr std::uint64_t kInlineLimit = 4'194'304;

struct SessionFile {
  std::string path;
  std::string content_b64;

  friend auto json_record(json::tag<SessionFile>) {
    return json::record("SessionFile", json::required("path", &SessionFile::path),
                        json::required("content_b64", &SessionFile::content_b64));
  }
};

struct SessionBundle {
  HarnessKind harness = HarnessKind::ClaudeCode;
  std::optional<std::string> harness_version;
  std::optional<std::string> resume_ref;
  std::optional<std::vector<SessionFile>> files;
  std::optional<std::string> bundle_ref;

  friend auto json_record(json::tag<SessionBundle>) {
    return json::record("SessionBundle", json::required("harness", &SessionBundle::harness),
                        json::optional("harness_version", &SessionBundle::harness_version),
                        json::optional("resume_ref", &SessionBundle::resume_ref),
                        json::optional("files", &SessionBundle::files),
                        json::optional("bundle_ref", &SessionBundle::bundle_ref));
  }

  // Compact, keys in declared order, absent fields left out.
  std::string to_json() const;
  static std::expected<SessionBundle, std::string> from_json(std::string_view text);
};

// The part of a bundle path below the transcript directory, or why the path is refused.
std::expected<std::string, Error> validate_bundle_path(HarnessKind harness, std::string_view path);

// 1 to 255 bytes of ASCII letters, digits, ".", "-" and "_", not beginning with "." or "-".
std::expected<void, Error> check_resume_ref(std::string_view ref);

// The decoded size of every file together, refused over the inline limit; a content whose length
// is not a multiple of 4 is refused as invalid base64.
std::expected<std::uint64_t, Error> check_inline_limit(const std::vector<SessionFile>& files);

}  // namespace bundle
}  // namespace zv_session_format
