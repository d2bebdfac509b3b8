// The failure of an operation on a local harness, shown to the user as it stands.
#pragma once

#include <string>

namespace harness {

struct HarnessError {
  enum class Kind { NoHarness, Failed, TranscriptMissing };
  Kind kind = Kind::Failed;
  std::string detail;

  static HarnessError no_harness() { return {Kind::NoHarness, {}}; }
  static HarnessError failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static HarnessError transcript_missing(std::string detail) { return {Kind::TranscriptMissing, std::move(detail)}; }

  // "No harness is available on this computer", "harness: {}" or "transcript missing: {}".
  std::string display() const {
    switch (kind) {
      case Kind::NoHarness: return "No harness is available on this computer";
      case Kind::Failed: return "harness: " + detail;
      case Kind::TranscriptMissing: return "transcript missing: " + detail;
    }
    return detail;
  }

  friend bool operator==(const HarnessError&, const HarnessError&) = default;
};

}  // namespace harness
