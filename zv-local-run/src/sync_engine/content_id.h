// A path's content id as the manifests and the sync base hold it: a SHA-256 kept as its 32 bytes
// rather than 64 hex digits, so that a folder of a few hundred thousand files stays small.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace sync_engine {

// What it was made from comes back unchanged from str(): 64 lower-case hex digits are held as
// their bytes, and any other text ("dir", an empty id, whatever a peer or an old store wrote) as
// it is, inline up to 32 bytes.
class ContentId {
 public:
  ContentId() = default;
  ContentId(std::string_view text);  // NOLINT: a content id is its text
  ContentId(const std::string& text) : ContentId(std::string_view(text)) {}  // NOLINT
  ContentId(const char* text) : ContentId(std::string_view(text)) {}         // NOLINT
  ContentId(const ContentId& other);
  ContentId(ContentId&& other) noexcept;
  ContentId& operator=(const ContentId& other);
  ContentId& operator=(ContentId&& other) noexcept;
  ~ContentId();

  std::string str() const;
  bool empty() const { return form_ == 0; }

  friend bool operator==(const ContentId& a, const ContentId& b);
  friend bool operator==(const ContentId& a, std::string_view b);
  friend bool operator==(const ContentId& a, const std::string& b) { return a == std::string_view(b); }
  friend bool operator==(const ContentId& a, const char* b) { return a == std::string_view(b); }

 private:
  static constexpr std::uint8_t kDigest = 33;  // bytes_ hold a SHA-256
  static constexpr std::uint8_t kLong = 34;    // bytes_ hold a pointer to a std::string of our own

  const std::string* long_text() const;
  void release();

  std::array<char, 32> bytes_{};
  std::uint8_t form_ = 0;  // 0..32: a text of that many bytes in bytes_
};

std::ostream& operator<<(std::ostream& out, const ContentId& id);

}  // namespace sync_engine
