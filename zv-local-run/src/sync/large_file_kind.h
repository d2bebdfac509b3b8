// Classifies a large file by its extension, so that a too-large report can say what kind of
// files make a project big (models, data, archives, videos).
#pragma once

#include <string_view>

namespace sync_engine {

// "model", "data", "archive", "video" or "other", from the text after the last dot of the
// path's last component, compared in lower case.
std::string_view large_file_kind(std::string_view path);

}  // namespace sync_engine
