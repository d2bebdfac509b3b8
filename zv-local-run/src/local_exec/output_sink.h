// Where an operation sends its output while it runs: (stream name, text) items such as command
// output, the base64 chunks of "archive" and "image", through the request's unbounded queue.
// Sending never blocks; a closed queue drops the item.
#pragma once

#include <string>

#include "rt/queue.h"

namespace local_exec {

struct OutputItem {
  std::string stream;  // "stdout", "stderr", "archive" or "image"
  std::string text;
};

using OutputSink = rt::Sender<OutputItem>;

}  // namespace local_exec
