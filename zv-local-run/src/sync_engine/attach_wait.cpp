// The waiting notice of a folder whose cloud copy is being attached.

#include "sync_engine/attach_wait.h"

namespace attach_wait {

void emit_waiting(const rt::Sender<sync_live::SyncEvent>* sink, const Job& job) {
  if (!sink || !*sink) return;
  sink->send(sync_live::SyncEvent{
      sync_live::SyncEvent::FolderProgress{job.sync_folder_id, job.project_id, job.direction, {}}});
}

}  // namespace attach_wait
