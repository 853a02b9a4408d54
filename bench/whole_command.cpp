// Times whole commands as a caller waits for them: from posix_spawn to the
// reaped exit, output to /dev/null. A Python or shell loop around the
// command adds its own fork and bookkeeping, which at a few milliseconds a
// command is a large part of what is measured.
//
//   whole_command RUNS [--parallel] -- COMMAND [ARG ...] [--- COMMAND ...]
//
// Each command runs RUNS times; with --parallel every round starts all the
// commands at once and times each. Prints the median and 95th percentile in
// milliseconds, over every timed run of every command. Exits 1 if a command
// fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Running {
  pid_t pid = 0;
  Clock::time_point start;
};

Running Start(const std::vector<char*>& argv, const posix_spawn_file_actions_t& actions) {
  Running running;
  running.start = Clock::now();
  if (int error = posix_spawn(&running.pid, argv[0], &actions, nullptr, argv.data(), environ); error != 0) {
    std::fprintf(stderr, "whole_command: cannot start %s: %s\n", argv[0], std::strerror(error));
    std::exit(1);
  }
  return running;
}

double Finish(const Running& running, const char* name) {
  int status = 0;
  while (waitpid(running.pid, &status, 0) < 0) {
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - running.start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "whole_command: %s failed\n", name);
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: whole_command RUNS [--parallel] -- COMMAND [ARG ...] [--- COMMAND ...]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  int at = 2;
  bool parallel = false;
  if (std::strcmp(argv[at], "--parallel") == 0) {
    parallel = true;
    ++at;
  }
  if (at >= argc || std::strcmp(argv[at], "--") != 0 || runs < 1) {
    std::fprintf(stderr, "whole_command: expected RUNS, then -- and a command\n");
    return 2;
  }
  std::vector<std::vector<char*>> commands(1);
  for (++at; at < argc; ++at) {
    if (std::strcmp(argv[at], "---") == 0) {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[at]);
    }
  }
  for (auto& command : commands) {
    if (command.empty()) {
      std::fprintf(stderr, "whole_command: an empty command\n");
      return 2;
    }
    command.push_back(nullptr);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<double> times;
  for (int round = 0; round < runs; ++round) {
    if (parallel) {
      std::vector<Running> running;
      for (const auto& command : commands) running.push_back(Start(command, actions));
      for (size_t i = 0; i < running.size(); ++i) times.push_back(Finish(running[i], commands[i][0]));
    } else {
      for (const auto& command : commands) times.push_back(Finish(Start(command, actions), command[0]));
    }
  }
  std::sort(times.begin(), times.end());
  auto at_fraction = [&](double p) {
    return times[std::min(times.size() - 1, static_cast<size_t>(p * static_cast<double>(times.size() - 1) + 0.5))];
  };
  std::printf("median %.2f ms  p95 %.2f ms  (%zu runs)\n", at_fraction(0.5), at_fraction(0.95), times.size());
  return 0;
}
