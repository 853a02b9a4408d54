// Times whole commands as a caller waits for them: from posix_spawn to the
// reaped exit, output to /dev/null. A Python or shell loop around the
// command adds its own fork and bookkeeping, which at a few milliseconds a
// command is a large part of what is measured.
//
//   whole_command RUNS [--parallel] -- COMMAND [ARG ...] [--- COMMAND ...]
//
// Each command runs RUNS times; with --parallel every round starts all the
// commands at once and times each. Prints the median and 95th percentile in
// milliseconds, over every timed run of every command, and the median CPU
// time (user and system, every thread of the command) of one run: when many
// commands start at once, that is what they compete for. Exits 1 if a
// command fails.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

struct Finished {
  double ms = 0;
  double cpu_ms = 0;
};

double Milliseconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

Finished Ended(const Running& running, int status, const rusage& usage, const char* name) {
  Finished finished;
  finished.ms = std::chrono::duration<double, std::milli>(Clock::now() - running.start).count();
  finished.cpu_ms = Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "whole_command: %s failed\n", name);
    std::exit(1);
  }
  return finished;
}

Finished Finish(const Running& running, const char* name) {
  int status = 0;
  rusage usage{};
  while (wait4(running.pid, &status, 0, &usage) < 0) {
  }
  return Ended(running, status, usage, name);
}

double AtFraction(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5))];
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
  std::vector<double> cpu_times;
  auto record = [&](const Finished& finished) {
    times.push_back(finished.ms);
    cpu_times.push_back(finished.cpu_ms);
  };
  for (int round = 0; round < runs; ++round) {
    if (parallel) {
      std::vector<Running> running;
      for (const auto& command : commands) running.push_back(Start(command, actions));
      // Each is timed when it ends, in whatever order they end: waiting for
      // them in the order they started would time a quick one to the end of
      // a slow one before it.
      for (size_t left = running.size(); left > 0; --left) {
        int status = 0;
        rusage usage{};
        pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0) {
          ++left;
          continue;
        }
        for (size_t i = 0; i < running.size(); ++i) {
          if (running[i].pid == pid) record(Ended(running[i], status, usage, commands[i][0]));
        }
      }
    } else {
      for (const auto& command : commands) record(Finish(Start(command, actions), command[0]));
    }
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("median %.2f ms  p95 %.2f ms  cpu %.2f ms  (%zu runs)\n", AtFraction(times, 0.5),
              AtFraction(times, 0.95), AtFraction(cpu_times, 0.5), times.size());
  return 0;
}
