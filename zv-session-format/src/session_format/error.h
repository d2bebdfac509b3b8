// The failures of the session bundle code, each with its display text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "session_format/bundle.h"

namespace zv_session_format {

struct Error {
  enum class Kind : std::uint8_t {
    InvalidBundlePath,     // path, text: the reason
    InvalidResumeRef,      // text: the reference
    UnsupportedHarness,    // harness
    InlineTooLarge,        // size, limit
    OnlyBundleRef,
    InvalidBase64,         // text
    TranscriptNotFound,    // path
    SymlinkRefused,        // path
    InvalidPackage,        // text
    Io,                    // path, io
  };
  Kind kind = Kind::Io;
  std::string text;
  std::filesystem::path path;
  bundle::HarnessKind harness = bundle::HarnessKind::ClaudeCode;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;
  std::error_code io;

  static Error invalid_path(std::string path, std::string reason);
  static Error invalid_resume_ref(std::string ref);
  static Error unsupported(bundle::HarnessKind harness);
  static Error too_large(std::uint64_t size, std::uint64_t limit);
  static Error only_bundle_ref();
  static Error invalid_base64(std::string text);
  static Error transcript_not_found(std::filesystem::path path);
  static Error symlink_refused(std::filesystem::path path);
  static Error invalid_package(std::string text);
  static Error io_failed(std::filesystem::path path, std::error_code ec);

  std::string message() const;
};

}  // namespace zv_session_format
