// Telling the desktop that a folder waits while its cloud copy is still being attached.
#pragma once

#include <string>

#include "rt/queue.h"
#include "sync/direction.h"
#include "sync/sync_event.h"

namespace attach_wait {

struct Job {
  std::string sync_folder_id;
  std::string project_id;
  sync_live::Direction direction = sync_live::Direction::Push;
};

// One "folder_progress" with every count 0; nothing without a sink, and a closed queue is
// ignored.
void emit_waiting(const rt::Sender<sync_live::SyncEvent>* sink, const Job& job);

}  // namespace attach_wait
