// Params of the methods served before initialisation that scan folders and import sessions:
// "upload.scan", "sync.prescan" and the three "session_import." methods.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

namespace tandrel {

struct UploadScanParams {
  std::filesystem::path path;

  friend auto json_record(json::tag<UploadScanParams>) {
    return json::record("P", json::required("path", &UploadScanParams::path));
  }
};

struct SyncPrescanParams {
  std::filesystem::path path;
  std::vector<std::string> excludes;
  std::optional<std::uint64_t> max_files;
  std::optional<std::uint64_t> timeout_ms;

  friend auto json_record(json::tag<SyncPrescanParams>) {
    return json::record("P", json::required("path", &SyncPrescanParams::path),
                        json::defaulted("excludes", &SyncPrescanParams::excludes),
                        json::optional("max_files", &SyncPrescanParams::max_files),
                        json::optional("timeout_ms", &SyncPrescanParams::timeout_ms));
  }
};

// "session_import.list" alone takes null params as no source: read it as
// std::optional<SessionImportListParams>.
struct SessionImportListParams {
  std::optional<std::string> source;

  friend auto json_record(json::tag<SessionImportListParams>) {
    return json::record("P", json::optional("source", &SessionImportListParams::source));
  }
};

// "session_import.prepare" and "session_import.pack".
struct SessionImportPrepareParams {
  std::string id;
  std::filesystem::path out_dir;

  friend auto json_record(json::tag<SessionImportPrepareParams>) {
    return json::record("P", json::required("id", &SessionImportPrepareParams::id),
                        json::required("out_dir", &SessionImportPrepareParams::out_dir));
  }
};

}  // namespace tandrel
