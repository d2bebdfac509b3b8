// Reader and writer of a project's stored extra directories.

#include "local_exec/folders/extra_dir.h"

#include "json/object_builder.h"
#include "json/parse.h"
#include "json/write.h"

namespace local_exec {

json::Value ExtraDir::serialize() const {
  return json::ObjectBuilder(4)
      .add("path", path)
      .add("name", name)
      .add_nonempty("note", note)
      .add_nonempty("source_id", source_id)
      .take();
}

std::string ExtraDir::list_to_json_text(const std::vector<ExtraDir>& dirs) {
  return json::to_string(json::to_value(dirs));
}

std::expected<std::vector<ExtraDir>, json::ReadError> ExtraDir::list_from_json_text(
    std::string_view text) {
  auto dirs = json::read_text_detailed<std::vector<ExtraDir>>(text);
  if (!dirs) {
    // Text refusals carry a line and column; the element's index comes from reading the
    // parsed value again. A fault only text shows (a repeated key) leaves it unnamed.
    if (auto v = json::parse(text)) {
      auto again = json::read_detailed<std::vector<ExtraDir>>(*v);
      if (!again) dirs.error().where = again.error().where;
    }
  }
  return dirs;
}

}  // namespace local_exec
