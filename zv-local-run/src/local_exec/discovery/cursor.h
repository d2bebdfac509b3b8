// The stored feed position of each scope, under "discovery.feed.{scope}" in the state store.
#pragma once

#include <memory>

#include "local_exec/discovery/discovery.h"

namespace store {
class SharedStore;
}

namespace discovery {

class KvCursor final : public CursorStore {
 public:
  explicit KvCursor(std::shared_ptr<store::SharedStore> store) : store_(std::move(store)) {}

  // Missing, unreadable or a store failure: nothing.
  std::optional<Saved> load(const std::string& scope) override;
  // A failure is logged ("discovery cursor not saved") and otherwise ignored.
  void save(const std::string& scope, const Saved& saved) override;
  void clear(const std::string& scope) override;
  void retain_only(const std::string& scope) override;

 private:
  std::shared_ptr<store::SharedStore> store_;
};

}  // namespace discovery
