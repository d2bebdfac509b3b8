// Masks secrets in texts and JSON values before they are stored or leave this computer: the
// literal values a caller hands over, then the built-in credential patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace zv_redact {

// What every masked piece becomes.
inline constexpr std::string_view MARK = "[已打码]";

// The built-in credential patterns alone, applied in their fixed order; the first call compiles
// them once for the whole process.
std::string apply_patterns(std::string_view text);

class Redactor {
 public:
  // Only the built-in patterns apply.
  Redactor() = default;
  // Keeps the candidates of at least 8 characters, each once, longest first (equal lengths in
  // the order given), so that a secret holding a shorter one is masked whole.
  explicit Redactor(const std::vector<std::string>& candidates);

  std::string redact_str(std::string_view text) const;
  // Every string at any depth; member names, numbers, booleans and null stay.
  json::Value redact_value(const json::Value& value) const;
  void redact_value_in_place(json::Value& value) const;

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::vector<std::string> secrets_;
};

}  // namespace zv_redact
