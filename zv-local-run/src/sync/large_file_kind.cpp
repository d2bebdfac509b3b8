// Extension table of the large-file classification.

#include "sync/large_file_kind.h"

#include <array>
#include <string>

namespace sync_engine {
namespace {

// Sorts a path into a coarse kind by the extension of its last component, without opening the
// file. large_file_kind cuts out the name, lowercases what follows its last dot and scans the
// table for an exact match, falling back to "other". The views it returns point at string
// literals, so they outlive the path.
struct KindOf {
  std::string_view ext;
  std::string_view kind;
};

// Extensions are stored in lower case without the dot, the form the lookup compares; an entry with
// capitals would never match.
constexpr std::array<KindOf, 25> kKinds = {{
    {"pt", "model"},     {"h5", "model"},     {"pth", "model"},    {"bin", "model"},
    {"ckpt", "model"},   {"onnx", "model"},   {"gguf", "model"},   {"safetensors", "model"},
    {"db", "data"},      {"csv", "data"},     {"npy", "data"},     {"npz", "data"},
    {"jsonl", "data"},   {"arrow", "data"},   {"sqlite", "data"},  {"parquet", "data"},
    {"gz", "archive"},   {"7z", "archive"},   {"zip", "archive"},  {"tar", "archive"},
    {"mp4", "video"},    {"mov", "video"},    {"mkv", "video"},    {"avi", "video"},
    {"webm", "video"},
}};

}  // namespace

std::string_view large_file_kind(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Searching the name alone keeps a dot in a directory from counting: "v1.zip/readme" is "other",
  // while "a/x.tar.GZ" gives "gz", an archive.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "other";
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const KindOf& k : kKinds) {
    if (k.ext == ext) return k.kind;
  }
  return "other";
}

}  // namespace sync_engine
