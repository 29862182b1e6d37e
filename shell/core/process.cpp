/*
 * Runs a tool found on PATH, with standard input and standard error on /dev/null and standard
 * output on a pipe. It reads the pipe to its end and then reaps the child. The other functions end
 * the process at once.
 */
#include "shell/core/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace shell {

Result<std::string> run_tool_for_output(const std::string& program, const std::vector<std::string>& args) {
  int pipe_fds[2];
  // With O_CLOEXEC neither end leaks into the child; the child gets the write end only as its
  // standard output, through dup2.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or the read below would never see end of file once the
  // tool exits.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return fail(std::strerror(spawned));
  }
  std::string output;
  char buffer[4096];
  while (true) {
    ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
    if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || errno != EINTR) break;
  }
  close(pipe_fds[0]);
  int status = 0;
  // Reaping the child keeps it from lingering as a zombie; its status is not looked at.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return output;
}

void end_process(int code) {
  // _Exit does not flush stdio buffers, so they are flushed first.
  std::fflush(nullptr);
  std::_Exit(code);
}

void end_process_on_fatal_error(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  end_process(101);
}

}  // namespace shell
