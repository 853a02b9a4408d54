// Round trips to running session workers, inside one process:
//  - SocketRead: one "read" exchange on a worker's socket (connect, request
//    line, answer line, parse), the part a session command spends talking to
//    the worker; goal at most 1 ms;
//  - ClientRead: the same through the client, with what every command does
//    around it (session directory, manifest and liveness checks);
//  - both with 20 sessions read at once, one thread per session.
// The sessions are started with the built program (`session start`) in a
// private data and runtime directory and stopped at the end. A 100 x 24
// shell with a filled screen stands for a typical session.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "session/session_manager.h"
#include "session/session_names.h"

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;
constexpr int kSessions = 20;

struct Fixture {
  fs::path directory;
  fs::path program;
  std::vector<std::string> ids;
  std::vector<ManagedSessionManifest> manifests;
};

platform::ProcessResult RunProgram(const Fixture& f, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.file = f.program.string();
  options.args = args;
  return platform::RunProcess(options);
}

Fixture& Sessions() {
  static Fixture fixture;
  static std::once_flag once;
  std::call_once(once, [] {
    fixture.directory = fs::temp_directory_path() / ("scv-bench-" + NewHexId());
    fs::create_directories(fixture.directory / "run");
    setenv("XDG_DATA_HOME", (fixture.directory / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (fixture.directory / "run").c_str(), 1);
    fixture.program = platform::ExecutableDirectory().parent_path() / "scrivette";
    for (int i = 0; i < kSessions; ++i) {
      auto start = RunProgram(fixture, {"session", "start", "--", "sh", "-c",
                                        "seq 1 23; echo ready; exec sleep 600"});
      if (start.exit_code != 0) {
        fprintf(stderr, "session start failed: %s%s\n", start.stdout_text.c_str(), start.stderr_text.c_str());
        abort();
      }
      std::string id = nlohmann::json::parse(start.stdout_text)["sessionId"];
      fixture.ids.push_back(id);
      fixture.manifests.push_back(ManagedTerminalSessionManager::LoadManifest(id).first);
      RunProgram(fixture, {"session", "wait", id, "--text", "ready", "--timeout", "10s"});
    }
  });
  return fixture;
}

void StopSessions() {
  Fixture& f = Sessions();
  RunProgram(f, {"session", "stop", "--all", "--yes"});
  std::error_code ec;
  fs::remove_all(f.directory, ec);
}

void BM_SocketRead(benchmark::State& state) {
  const Fixture& f = Sessions();
  const fs::path socket_path = SocketPathForPipe(f.manifests[static_cast<size_t>(state.thread_index())].pipe_name);
  ManagedSessionRequest request;
  request.operation = "read";
  const std::string line = ManagedSessionJsonContext::Write(request);
  for (auto _ : state) {
    auto deadline = Clock::now() + std::chrono::seconds(5);
    SessionSocket socket = SessionSocket::Connect(socket_path, deadline, {});
    socket.WriteLine(line, deadline, {});
    auto answer = ManagedSessionJsonContext::ReadResponse(*socket.ReadLine(deadline, {}));
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ClientRead(benchmark::State& state) {
  const Fixture& f = Sessions();
  const std::string& id = f.ids[static_cast<size_t>(state.thread_index())];
  ManagedSessionRequest request;
  request.operation = "read";
  for (auto _ : state) {
    auto answer = ManagedTerminalSessionManager::Request(id, request, {});
    benchmark::DoNotOptimize(answer);
  }
}

BENCHMARK(BM_SocketRead)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(kSessions);
BENCHMARK(BM_ClientRead)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(kSessions);

}  // namespace
}  // namespace scrivette::session

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  scrivette::session::Sessions();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  scrivette::session::StopSessions();
  return 0;
}
