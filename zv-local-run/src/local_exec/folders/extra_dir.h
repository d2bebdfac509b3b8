// One extra directory of a project. A project's list is stored as one JSON array under
// "local_exec.extra_dirs.{}" and the same objects travel in the exec channel's hello.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace local_exec {

struct ExtraDir {
  std::string path;
  std::string name;
  std::string note;       // empty when the user left none
  std::string source_id;  // empty while the server keeps no source for it

  // The object, "note" and "source_id" left out when empty.
  json::Value serialize() const;

  // The stored list: compact text of an array of these objects, "[]" when empty.
  static std::string list_to_json_text(const std::vector<ExtraDir>& dirs);
  // Every element or none. A refused element's index is given as the refusal's key path
  // ("[1]") beside the text's line and column, so the caller can log which one failed.
  static std::expected<std::vector<ExtraDir>, json::ReadError> list_from_json_text(
      std::string_view text);

  friend auto json_record(json::tag<ExtraDir>) {
    return json::record("ExtraDir", json::required("path", &ExtraDir::path),
                        json::required("name", &ExtraDir::name),
                        json::defaulted("note", &ExtraDir::note),
                        json::defaulted("source_id", &ExtraDir::source_id));
  }
};

}  // namespace local_exec
