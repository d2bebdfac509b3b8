// A helper stand-in for the ledger's crash test: installs the ledger under the given folder,
// starts "sleep 600" as a background job, prints the job's process group and waits to be
// killed.

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "local_exec/exec/executor.h"
#include "pgroup/ledger.h"
#include "rt/runtime.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  rt::Runtime runtime(1, 1);
  runtime.start();
  if (!pgroup::install(argv[1])) return 3;
  auto roots = local_exec::Roots::create({argv[2]});
  if (!roots) return 4;
  auto ex = local_exec::Executor::create(*roots, "/bin/sh", exec::process_env(), {});
  ex->set_launch_hook(std::make_shared<const local_exec::LaunchHook>([](const local_exec::ExecLaunch& l) {
    std::printf("%u\n", l.pid);
    std::fflush(stdout);
  }));
  if (!ex->exec_background("sleep 600", std::nullopt)) return 5;
  for (;;) ::pause();
}
