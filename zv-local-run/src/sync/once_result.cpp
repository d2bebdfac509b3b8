// Writer of the one-shot sync answer.

#include "sync/once_result.h"

namespace sync_live {

json::Value OnceResult::serialize() const {
  json::Object o;
  o.reserve(5);
  o.push_back("path", path);
  o.push_back("up_to_date", up_to_date);
  o.push_back("files_pushed", files_pushed);
  o.push_back("files_pulled", files_pulled);
  o.push_back("conflicts", conflicts);
  return o;
}

}  // namespace sync_live
