// Manifest entries from file status, and their wire form.

#include "sync_engine/local_entry.h"

namespace sync_engine {

LocalEntry LocalEntry::from_stat(const struct ::stat& st, bool is_dir) {
  LocalEntry e;
  e.is_dir = is_dir;
  e.sha256 = is_dir ? ContentId(kDirMarker) : ContentId();
  e.size = is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  // A negative second count would wrap to a huge unsigned value, so such times stay 0. Otherwise
  // 12 s and 345,678,901 ns give 12,345.
  if (st.st_mtim.tv_sec >= 0) {
    e.mtime_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  }
  // Drops the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644.
  e.mode = static_cast<std::uint32_t>(st.st_mode) & 0777;
  return e;
}

json::Value LocalEntry::manifest(std::string_view path) const {
  json::Object o;
  o.reserve(6);
  o.push_back("path", std::string(path));
  o.push_back("kind", is_dir ? "dir" : "file");
  if (!is_dir) o.push_back("size", size);
  o.push_back("mtime_ms", mtime_ms);
  // Left out for a directory, so the "dir" marker held in this field is not sent as a digest.
  if (!is_dir) o.push_back("sha256", sha256.str());
  o.push_back("mode", static_cast<std::uint64_t>(mode));
  return o;
}

}  // namespace sync_engine
