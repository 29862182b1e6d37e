#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include "configuration/app_context.h"
#include "shell/core/process.h"
#include "shell/core/start_timeline.h"
#include "shell/linux/backend.h"
#include "src/app/run.h"

namespace {

// The usual runtime start: closed standard streams open on the null device, a broken pipe is
// an error value rather than a signal, and the main thread has a name.
void runtime_start() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  signal(SIGPIPE, SIG_IGN);
  pthread_setname_np(pthread_self(), "main");
}

}  // namespace

int main(int argc, char** argv) {
  shell::mark_start_step("main");
  runtime_start();
  int status = 0;
  shell::run_or_end_process([&] {
    status = quorvel::run(shell::linux_backend(argc, argv),
                          [] { return quorvel::build_app_context(quorvel_page_assets(), QUORVEL_APP_VERSION); });
  });
  return status;
}
