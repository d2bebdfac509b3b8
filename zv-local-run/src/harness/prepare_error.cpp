// Writer of the harness preparation error.

#include "harness/prepare_error.h"

namespace harness {
namespace {

using json::or_null;

// Writes a preparation error as a code word followed by the keys of the alternative held. Both
// code() and serialize() visit the variant through Overloaded, which merges one lambda per
// alternative into a single callable. No lambda is generic, so a new alternative does not compile
// until both visits handle it. serialize() takes its code word from code(), so the two cannot
// differ.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

// The views refer to string literals, so they stay valid after the error object is gone.
std::string_view PrepareError::code() const {
  return std::visit(
      Overloaded{
          [](const ChoiceNeeded&) { return std::string_view("HARNESS_CHOICE_NEEDED"); },
          [](const Old&) { return std::string_view("HARNESS_OLD"); },
          [](const NotHostable&) { return std::string_view("HARNESS_NOT_HOSTABLE"); },
          [](const NotInstalled&) { return std::string_view("HARNESS_NOT_INSTALLED"); },
      },
      variant);
}

json::Value PrepareError::serialize() const {
  json::Object o;
  o.push_back("code", std::string(code()));
  std::visit(Overloaded{
                 [&](const ChoiceNeeded& v) {
                   o.push_back("options", Detected::list_to_value(v.options));
                 },
                 [&](const Old& v) {
                   o.push_back("kind", std::string(name(v.kind)));
                   o.push_back("version", or_null(v.version));
                   o.push_back("minVersion", or_null(v.min_version));
                   o.push_back("installUrl", v.install_url);
                 },
                 [&](const NotHostable& v) {
                   o.push_back("kind", std::string(name(v.kind)));
                   o.push_back("installUrl", v.install_url);
                 },
                 [&](const NotInstalled& v) {
                   o.push_back("kind", std::string(name(v.kind)));
                   o.push_back("installUrl", v.install_url);
                 },
             },
             variant);
  return o;
}

}  // namespace harness
