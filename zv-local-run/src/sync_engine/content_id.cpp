// Content ids held as digest bytes or as their text, and turned back into the text.

#include "sync_engine/content_id.h"

#include <cstring>
#include <ostream>

namespace sync_engine {

namespace {

// Holds an id in one 32-byte buffer whose meaning depends on form_: 0 to 32 is the length of an
// inline text, kDigest marks raw digest bytes, and kLong marks a pointer to a string the object
// owns. The constructor picks the form, and copying, comparing, printing and freeing all branch on
// it. A given text always gets the same form, so ids of different forms are never equal.
constexpr char kHex[] = "0123456789abcdef";

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: such a text is kept as it was written
}

// The 64 digits of a digest into `out`; false when `text` is not one.
bool decode(std::string_view text, std::array<char, 32>& out) {
  // A bad digit midway leaves `out` partly written, so its contents count only on true.
  if (text.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For "a7", hi is 10 and lo is 7, giving 10 << 4 | 7 = 167, or 0xa7.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

void encode(const std::array<char, 32>& bytes, char* out) {
  for (std::size_t i = 0; i < 32; ++i) {
    // Where char is signed, 0xa7 would be -89 and index before kHex without this cast.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0xf];
  }
}

}  // namespace

ContentId::ContentId(std::string_view text) {
  // "dir" is stored inline with form_ 3; an empty text gets form_ 0.
  if (text.size() <= bytes_.size()) {
    std::memcpy(bytes_.data(), text.data(), text.size());
    form_ = static_cast<std::uint8_t>(text.size());
  } else if (decode(text, bytes_)) {
    form_ = kDigest;
  } else {
    const std::string* held = new std::string(text);
    // Stores the pointer itself, not the text; long_text() copies the same bytes back out.
    std::memcpy(bytes_.data(), &held, sizeof held);
    form_ = kLong;
  }
}

const std::string* ContentId::long_text() const {
  const std::string* held = nullptr;
  std::memcpy(&held, bytes_.data(), sizeof held);
  return held;
}

void ContentId::release() {
  if (form_ == kLong) delete long_text();
  // Clearing the form keeps a second release from deleting the string again.
  form_ = 0;
}

ContentId::ContentId(const ContentId& other) : bytes_(other.bytes_), form_(other.form_) {
  // The copied bytes still point at the other id's string, so a long text gets its own.
  if (form_ == kLong) {
    const std::string* held = new std::string(*other.long_text());
    std::memcpy(bytes_.data(), &held, sizeof held);
  }
}

// The source becomes empty, so only one of the two deletes a long text.
ContentId::ContentId(ContentId&& other) noexcept : bytes_(other.bytes_), form_(other.form_) { other.form_ = 0; }

ContentId& ContentId::operator=(const ContentId& other) {
  // The copy is made first and then moved in, so a failed allocation leaves this id as it was.
  if (this != &other) *this = ContentId(other);
  return *this;
}

ContentId& ContentId::operator=(ContentId&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = other.bytes_;
    form_ = other.form_;
    other.form_ = 0;
  }
  return *this;
}

ContentId::~ContentId() { release(); }

std::string ContentId::str() const {
  if (form_ == kDigest) {
    std::string out(64, '\0');
    encode(bytes_, out.data());
    return out;
  }
  if (form_ == kLong) return *long_text();
  return std::string(bytes_.data(), form_);
}

bool operator==(const ContentId& a, const ContentId& b) {
  if (a.form_ != b.form_) return false;
  if (a.form_ == ContentId::kLong) return *a.long_text() == *b.long_text();
  // Bytes past an inline text are ignored, as a moved-from id keeps its old ones.
  const std::size_t n = a.form_ == ContentId::kDigest ? a.bytes_.size() : a.form_;
  return std::memcmp(a.bytes_.data(), b.bytes_.data(), n) == 0;
}

bool operator==(const ContentId& a, std::string_view b) {
  if (a.form_ == ContentId::kDigest) {
    char text[64];
    encode(a.bytes_, text);
    // The digits are lower case, so an upper-case spelling of the same digest does not match.
    return b == std::string_view(text, sizeof text);
  }
  if (a.form_ == ContentId::kLong) return std::string_view(*a.long_text()) == b;
  return b == std::string_view(a.bytes_.data(), a.form_);
}

std::ostream& operator<<(std::ostream& out, const ContentId& id) { return out << id.str(); }

}  // namespace sync_engine
