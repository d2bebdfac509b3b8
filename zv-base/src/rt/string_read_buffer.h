// Reading straight into a std::string: room left unwritten for a read, and a growable Asio
// dynamic buffer over a caller's string, for a message to land in the string that will hold it.
#pragma once

#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

namespace rt {

// Sets the string's size to `n`, leaving the bytes it gains unwritten, for a read to fill.
inline void resize_for_read(std::string& s, std::size_t n) {
  // g++ 12 hands the operation the new capacity, not the size: return our own count.
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

// Reads land in the string itself, and growing it leaves the new bytes unwritten, so a message
// costs one allocation and no extra copy when the first prepare asks for all of it.
class StringReadBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit StringReadBuffer(std::string& s) : s_(s) { s_.clear(); }
  StringReadBuffer(const StringReadBuffer&) = default;

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return s_.max_size(); }
  std::size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too large for a string");
    std::size_t want = size_ + n;
    if (s_.size() < want) {
      resize_for_read(s_, std::max(want, std::min(max_size(), s_.capacity() * 2)));
    }
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) { size_ += std::min(n, s_.size() - size_); }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }
  // Cuts the string to what was read.
  void finish() { s_.resize(size_); }

 private:
  std::string& s_;
  std::size_t size_ = 0;
};

}  // namespace rt
