// Fuzz target for the strict record reader straight from text, on a record that uses every
// kind: a refusal must carry a position, and a record read from text must read the same from
// the parsed value (text mode is the stricter of the two).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/record.h"

namespace fuzz {

enum class Side { Cloud, Local, Both };
constexpr auto json_words(json::tag<Side>) {
  return json::words<Side>({{"cloud", Side::Cloud}, {"local", Side::Local}, {"both", Side::Both}});
}

struct Attachment {
  std::string kind;
  std::string ref;
  std::optional<std::string> name;
  std::optional<std::int64_t> size;
  friend bool operator==(const Attachment&, const Attachment&) = default;
  friend auto json_record(json::tag<Attachment>) {
    return json::record("Attachment", json::required("kind", &Attachment::kind),
                        json::required("ref", &Attachment::ref),
                        json::optional("name", &Attachment::name),
                        json::optional("size", &Attachment::size));
  }
};

struct Message {
  std::string id;
  std::filesystem::path path;
  std::vector<Attachment> attachments;
  std::optional<std::uint32_t> count;
  std::uint64_t total = 0;
  bool flag = false;
  std::map<std::string, std::string> bindings;
  json::Value extra;
  std::optional<Side> side;
  std::optional<Attachment> first;
  double ratio = 0;
  friend bool operator==(const Message&, const Message&) = default;
  friend auto json_record(json::tag<Message>) {
    return json::record(
        "Message", json::required("id", &Message::id), json::defaulted("path", &Message::path),
        json::defaulted("attachments", &Message::attachments),
        json::optional("count", &Message::count), json::defaulted("total", &Message::total),
        json::defaulted("flag", &Message::flag), json::defaulted("bindings", &Message::bindings),
        json::defaulted("extra", &Message::extra), json::optional("side", &Message::side),
        json::optional("first", &Message::first), json::defaulted("ratio", &Message::ratio));
  }
};

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto from_text = json::read_text_detailed<fuzz::Message>(text);
  if (!from_text) {
    const json::ReadError& e = from_text.error();
    if (e.line == 0 || e.column > size || e.message.empty()) __builtin_trap();
    return 0;
  }
  auto parsed = json::parse(text);
  if (!parsed) return 0;  // skipped members are not judged in text mode (e.g. 1e999)
  auto from_value = json::read<fuzz::Message>(*parsed);
  if (!from_value) __builtin_trap();
  // NaN never arises from text, so equality is well defined.
  if (!(*from_value == *from_text)) __builtin_trap();
  return 0;
}
