// Feature table of the method prefixes.

#include "feature_gate.h"

#include <algorithm>
#include <array>
#include <utility>

namespace features {

namespace {

// The dot is part of each prefix, so "sync.now" matches and "sync_now" does not. No entry is a
// prefix of another, so their order does not affect the lookup.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPrefixes{{
    {"local_exec.", "local_exec"},
    {"inventory.", "inventory"},
    {"sync.", "sync"},
    {"session_import.", "session_import"},
    {"local_run.", "local_run"},
    {"harness.", "local_run"},
    {"handoff.", "handoff"},
    {"upload.", "upload"},
}};

// Must name every feature used in the table above, or gate() starts refusing that feature's
// methods.
constexpr std::array<std::string_view, 7> kLocalFeatures{
    "local_exec", "inventory", "sync", "session_import", "local_run", "handoff", "upload"};

// The platform the desktop protocol names in refusals; every feature is offered here, so the
// gate never refuses.
constexpr std::string_view kPlatform = "macos";

}  // namespace

// The returned view points into the constant table, not into the method name, so it outlives the
// argument.
std::optional<std::string_view> feature_of(std::string_view method) {
  for (const auto& [prefix, feature] : kPrefixes) {
    if (method.starts_with(prefix)) return feature;
  }
  return std::nullopt;
}

std::optional<tandrel::RpcError> gate(std::string_view method) {
  auto feature = feature_of(method);
  // A name outside the table, such as "auth.set", needs no feature and passes.
  if (!feature) return std::nullopt;
  if (std::find(kLocalFeatures.begin(), kLocalFeatures.end(), *feature) != kLocalFeatures.end()) {
    return std::nullopt;
  }
  // Repeats the two names from the message as separate fields, so a caller need not parse the
  // text.
  json::Object details;
  details.push_back("feature", std::string(*feature));
  details.push_back("platform", std::string(kPlatform));
  return tandrel::RpcError("UNSUPPORTED_PLATFORM",
                           std::string(*feature) + " is not supported on " + std::string(kPlatform))
      .with_details(json::Value(std::move(details)));
}

std::vector<std::string> local_features() {
  return std::vector<std::string>(kLocalFeatures.begin(), kLocalFeatures.end());
}

}  // namespace features
