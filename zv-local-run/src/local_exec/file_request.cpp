// Reader of file requests.

#include "local_exec/file_request.h"

namespace local_exec {

// Reads one request or a whole list through json::read_detailed, driven by the json_record that
// the header declares for FileRequest.
std::expected<FileRequest, json::ReadError> FileRequest::from_value(const json::Value& v) {
  return json::read_detailed<FileRequest>(v);
}

std::expected<std::vector<FileRequest>, json::ReadError> FileRequest::list_from_value(
    const json::Value& v) {
  return json::read_detailed<std::vector<FileRequest>>(v);
}

}  // namespace local_exec
