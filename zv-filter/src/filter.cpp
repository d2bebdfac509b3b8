// Deciding one path against the built-in rules and the ignore layers.

#include "filter.h"

#include <algorithm>
#include <array>

#include "fold.h"
#include "private_key.h"

namespace zv_filter {
namespace {

// Decides whether a path is left out of sync and by which rule. decide walks the path from its
// first segment, growing a prefix, and stops at the first excluded one; decide_entry takes a
// single such step. Both settle version-control names first and hand other segments to
// test_segment, which tries the built-in names and then the layers that add_gitignore keeps
// sorted. Since the built-in names come first, a "!" line cannot bring them back.
constexpr std::array<std::string_view, 13> kBuiltinDirs = {
    "node_modules", ".venv", "__pycache__", ".cache", "build", "target", "dist",
    ".ssh",         ".aws",  ".gnupg",      ".config", ".docker", ".kube",
};

// Written in lower case because they are compared with folded names. A star stands at one end
// only, which is all secret_matches understands.
constexpr std::array<std::string_view, 22> kSecretFiles = {
    ".env*",   "*.env",  "*.pem",    "*.key",      "*.p12",        "*.pfx",       "*.crt",     "*.cer",
    "*.der",   "*.jks",  "*.keystore", "id_rsa*",  "id_dsa*",      "id_ecdsa*",   "id_ed25519*", ".npmrc",
    ".netrc",  ".pypirc", ".git-credentials", "auth.json", "credentials.json", ".credentials.json",
};

// A trailing star makes a prefix test, so "id_rsa*" takes "id_rsa.pub"; a leading one makes a
// suffix test. The pattern must not be empty, as its ends are read unchecked.
bool secret_matches(std::string_view pattern, std::string_view name) {
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  if (pattern.front() == '*') return name.ends_with(pattern.substr(1));
  return name == pattern;
}

// Counts the segments of a normalized base: "" is 0, "a" is 1, "a/b" is 2.
std::size_t depth(std::string_view base) {
  return base.empty() ? 0 : static_cast<std::size_t>(std::count(base.begin(), base.end(), '/')) + 1;
}

// Calls f(segment) for each segment that is neither empty nor ".".
template <class F>
void for_each_segment(std::string_view path, F f) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    if (!seg.empty() && seg != ".") f(seg);
    start = slash + 1;
  }
}

}  // namespace

Filter Filter::with_version(bool include_git, std::uint32_t version) {
  Filter f;
  f.include_git_ = include_git;
  f.version_ = version > 2 ? 3 : 2;
  return f;
}

std::expected<void, Error> Filter::add_gitignore(std::string_view dir, std::string_view text) {
  std::string base;
  // Turns "./a//b/" into "a/b", the same form in which decide builds its prefixes, so that the two
  // can be compared as text.
  for_each_segment(dir, [&](std::string_view seg) {
    if (!base.empty()) base += '/';
    base += seg;
  });
  // Filled on the side and inserted only after the last line has parsed, so a refused line leaves
  // layers_ untouched.
  Layer layer{base, {}};
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto added = layer.matcher.add_line(line); !added) return std::unexpected(Error::gitignore(base, added.error()));
    start = nl + 1;
  }
  const std::size_t d = depth(base);
  // Stable: insert after every layer at least as deep, before the shallower ones.
  auto at = std::find_if(layers_.begin(), layers_.end(), [&](const Layer& l) { return depth(l.base) < d; });
  // With bases "a/b", "a" and "", a new "c" has depth 1 and lands just before "".
  layers_.insert(at, std::move(layer));
  return {};
}

std::optional<Exclusion> Filter::test_segment(std::string_view prefix, std::string_view folded, bool is_dir) const {
  if (!is_dir) {
    for (std::string_view pattern : kSecretFiles) {
      if (secret_matches(pattern, folded)) return Exclusion{Exclusion::Kind::SecretFile, std::string(pattern)};
    }
  } else {
    for (std::string_view name : kBuiltinDirs) {
      if (folded == name) return Exclusion{Exclusion::Kind::BuiltinDir, std::string(name)};
    }
    if (version_ == 3 && !include_git_ && folded == kAttachmentsDir) {
      return Exclusion{Exclusion::Kind::Attachments, std::string(kAttachmentsDir)};
    }
  }
  for (const Layer& layer : layers_) {
    std::string_view rel = prefix;
    if (!layer.base.empty()) {
      // The size test comes first so that the index is valid. The "/" test keeps base "a" from
      // claiming "ab/x", and "a" itself is not below its own layer.
      if (prefix.size() <= layer.base.size() || !prefix.starts_with(layer.base) || prefix[layer.base.size()] != '/') {
        continue;
      }
      rel = prefix.substr(layer.base.size() + 1);
    }
    // The layers see the prefix as spelled, not folded; only the built-in tests ignore case.
    const gitignore::Match m = layer.matcher.matched(rel, is_dir);
    if (m == gitignore::Match::Ignore) return Exclusion{Exclusion::Kind::Ignored, layer.base};
    // A deeper "!" line overrules the shallower layers, so they are not asked.
    if (m == gitignore::Match::Whitelist) break;
  }
  return std::nullopt;
}

std::optional<Exclusion> Filter::decide(std::string_view path, bool is_dir) const {
  std::vector<std::string_view> segs;
  for_each_segment(path, [&](std::string_view seg) { segs.push_back(seg); });
  std::string prefix;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) prefix += '/';
    prefix += segs[i];
    const std::string folded = fold_segment(segs[i]);
    if (is_git_folded(folded)) {
      // Ends the walk: in ".git/build/x" the later "build" is never tested, while
      // "node_modules/.git" has already been excluded at its first segment.
      if (include_git_) return std::nullopt;
      return Exclusion{Exclusion::Kind::Git, {}};
    }
    if (!include_git_ && is_other_vcs_folded(folded)) return Exclusion{Exclusion::Kind::Git, {}};
    // Every segment before the last must be a directory, whatever is_dir says about the path
    // itself.
    if (auto answer = test_segment(prefix, folded, i + 1 < segs.size() || is_dir)) return answer;
  }
  return std::nullopt;
}

std::optional<Exclusion> Filter::decide_entry(std::string_view path, std::string_view name, bool is_dir) const {
  const std::string folded = fold_segment(name);
  if (is_git_folded(folded)) {
    if (include_git_) return std::nullopt;
    return Exclusion{Exclusion::Kind::Git, {}};
  }
  if (!include_git_ && is_other_vcs_folded(folded)) return Exclusion{Exclusion::Kind::Git, {}};
  return test_segment(path, folded, is_dir);
}

std::optional<Exclusion> Filter::decide_with_head(std::string_view path, std::string_view head) const {
  auto answer = decide(path, false);
  // When git metadata is included, its files are also exempt from the content test.
  if (!answer && !has_git_segment(path) && has_private_key_marker(head)) {
    return Exclusion{Exclusion::Kind::PrivateKey, {}};
  }
  return answer;
}

}  // namespace zv_filter
