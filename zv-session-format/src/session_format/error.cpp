// Constructors and display texts of the session bundle failures.

#include "session_format/error.h"

#include <fmt/format.h>

namespace zv_session_format {

Error Error::invalid_path(std::string path, std::string reason) {
  Error e{Kind::InvalidBundlePath};
  e.path = std::move(path);
  e.text = std::move(reason);
  return e;
}
Error Error::invalid_resume_ref(std::string ref) { return Error{Kind::InvalidResumeRef, std::move(ref)}; }
Error Error::unsupported(bundle::HarnessKind harness) {
  Error e{Kind::UnsupportedHarness};
  e.harness = harness;
  return e;
}
Error Error::too_large(std::uint64_t size, std::uint64_t limit) {
  Error e{Kind::InlineTooLarge};
  e.size = size;
  e.limit = limit;
  return e;
}
Error Error::only_bundle_ref() { return Error{Kind::OnlyBundleRef}; }
Error Error::invalid_base64(std::string text) { return Error{Kind::InvalidBase64, std::move(text)}; }
Error Error::transcript_not_found(std::filesystem::path path) {
  Error e{Kind::TranscriptNotFound};
  e.path = std::move(path);
  return e;
}
Error Error::symlink_refused(std::filesystem::path path) {
  Error e{Kind::SymlinkRefused};
  e.path = std::move(path);
  return e;
}
Error Error::invalid_package(std::string text) { return Error{Kind::InvalidPackage, std::move(text)}; }
Error Error::io_failed(std::filesystem::path path, std::error_code ec) {
  Error e{Kind::Io};
  e.path = std::move(path);
  e.io = ec;
  return e;
}

std::string Error::message() const {
  switch (kind) {
    case Kind::InvalidBundlePath: return fmt::format("session bundle path is invalid: {} ({})", path.string(), text);
    case Kind::InvalidResumeRef: return fmt::format("resume_ref is invalid: {}", text);
    case Kind::UnsupportedHarness:
      return fmt::format("session bundle layout for harness {} is not supported yet", bundle::display_name(harness));
    case Kind::InlineTooLarge:
      return fmt::format("session bundle inline content is {} bytes, exceeding the limit of {}; bundle_ref is required",
                         size, limit);
    case Kind::OnlyBundleRef: return "session bundle has only bundle_ref and no inline files; download it first";
    case Kind::InvalidBase64: return fmt::format("base64 content is invalid: {}", text);
    case Kind::TranscriptNotFound: return fmt::format("transcript not found: {}", path.string());
    case Kind::SymlinkRefused: return fmt::format("target path goes through a symlink; refusing to write: {}", path.string());
    case Kind::InvalidPackage: return fmt::format("handoff package is invalid: {}", text);
    case Kind::Io: return fmt::format("I/O failed ({}): {}", path.string(), io.message());
  }
  return "I/O failed";
}

}  // namespace zv_session_format
