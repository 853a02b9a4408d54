// The session commands as an agent uses them: the built program, one JSON
// document per command on standard output, the message of a failure on
// standard error, and the exit code.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "common/ids.h"
#include "platform/process.h"
#include "session/process_info.h"
#include "session/session_inspect.h"
#include "session/session_manager.h"
#include "session/session_names.h"
#include "support/temp_dir.h"

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// Ordered, so that member order can be checked.
using Json = nlohmann::ordered_json;

// The build directory is compiled in through a macro, so the tests run the program of the same
// build tree and not one found on the PATH. SetUp checks that it exists.
const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

// The document stays a JSON null when the command printed nothing. On a null document operator[]
// turns it into an object and yields null, while value() throws, so a silent failure shows up
// differently depending on how a test looks up a member.
struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  Json document;
};

// A missing file gives an empty string and no error, because nothing can be copied out of a stream
// that failed to open. The polling loops rely on this while the snapshot has not been written yet.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a link would report its own mode and not that of its target. The zeroed struct
// makes a failed lstat return 0, which matches none of the expected modes. The mask keeps the nine
// permission bits and drops the file type.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// The data, runtime and temporary directories all lie under one TempDir for each test, so sessions
// of one test are invisible to the others and exact list counts hold. A session outlives the
// command that started it, which is why the fixture has to stop what remains.
class SessionCommands : public ::testing::Test {
 protected:
  // The "data" directory is only named here, not created. Session directories are therefore made
  // by the program itself, and a test can begin with no session root at all, as
  // EmptyListsAndStopAll does. A failed assertion here makes the framework skip the test body.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built";
    fs::create_directories(temp_.path() / "run");
    fs::create_directories(temp_.path() / "work");
    fs::create_directories(temp_.path() / "tmp");
    env_["XDG_DATA_HOME"] = (temp_.path() / "data").string();
    env_["XDG_RUNTIME_DIR"] = (temp_.path() / "run").string();
    env_["TMPDIR"] = (temp_.path() / "tmp").string();
    // ChildEnvironment depends on this value: the child must not see CI by default, and must see
    // exactly 1 with --no-delete-envs.
    env_["CI"] = "1";
  }
  // Runs even after a failed assertion in the body, and before temp_ is destroyed, so the session
  // files are still there to find the workers by. The --yes is needed because the command refuses
  // to stop sessions unasked when its standard input is redirected.
  void TearDown() override {
    // Whatever a failed test left running.
    Run({"session", "stop", "--all", "--yes"});
  }

  fs::path SessionRoot() const { return temp_.path() / "data" / "scrivette" / "sessions"; }

  // Runs the program to its end in the "work" directory, which is what relative paths such as
  // "x.svg" resolve against, with a limit of 60 seconds. Any output must be a single JSON document
  // of schema version 1. Malformed output makes the parser throw, which fails the test at once.
  RunResult Run(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = args;
    options.working_directory = (temp_.path() / "work").string();
    options.env_overrides = env_;
    platform::ProcessResult result = platform::RunProcess(options, {}, {}, 60s);
    RunResult run{result.exit_code, result.stdout_text, result.stderr_text, Json()};
    if (!run.out.empty()) {
      // The first newline has to be the last character. For "{}\n" the size is 3 and the newline
      // is found at 2, which passes; a second line or a missing newline breaks the equality.
      EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
      run.document = Json::parse(run.out);
      EXPECT_EQ(run.document["schemaVersion"], 1);
    }
    return run;
  }

  // Starts a session of 80 by 24 and returns its id. The "--" keeps options of the child, such as
  // "-c", from being taken as options of start. ASSERT cannot be used in a function that returns a
  // value, so a refused start is recorded as a failure and yields an empty id, which callers may
  // check.
  std::string StartSession(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"session", "start", "--width", "80", "--height", "24", "--"};
    args.insert(args.end(), command.begin(), command.end());
    RunResult start = Run(args);
    EXPECT_EQ(start.exit_code, 0) << start.out << start.err;
    return start.document.value("sessionId", "");
  }

  // Takes the worker's process id from the manifest on disk, so it works only while the session
  // directory exists. After a stop the file is gone, ReadAll gives an empty string and the parser
  // throws.
  pid_t WorkerPid(const std::string& id) {
    return Json::parse(ReadAll(SessionRoot() / id / "manifest.json"))["workerProcessId"].get<pid_t>();
  }

  test::TempDir temp_;
  std::map<std::string, std::optional<std::string>> env_;
};

// Takes one session through its whole life, each step using what the step before left on the
// screen or on disk. The --norc keeps a personal startup file from changing what the shell prints.
TEST_F(SessionCommands, AnAgentDrivesAShell) {
  RunResult start = Run({"session", "start", "--", "bash", "--norc"});
  ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
  std::string id = start.document["sessionId"];
  EXPECT_TRUE(id.starts_with("s_")) << id;
  EXPECT_EQ(start.document["state"], "running");
  // No size was given, so these are the defaults. The structured read below counts on them: 100
  // columns by 24 rows make 2400 cells.
  EXPECT_EQ(start.document["width"], 100);
  EXPECT_EQ(start.document["height"], 24);
  EXPECT_GT(start.document["processId"].get<int>(), 0);
  EXPECT_EQ(Mode(SessionRoot()), 0700u);
  EXPECT_EQ(Mode(SessionRoot() / id), 0700u);
  EXPECT_EQ(Mode(SessionRoot() / id / "manifest.json"), 0600u);

  RunResult send = Run({"session", "send", id, "--text", "echo hello", "--keys", "enter"});
  ASSERT_EQ(send.exit_code, 0) << send.out << send.err;
  // Compares the raw text and not the parsed document, which pins the member order, the absence of
  // blanks, the final newline and an exitCode that is null, not left out, while the child runs.
  EXPECT_EQ(send.out, "{\"schemaVersion\":1,\"sessionId\":\"" + id + "\",\"state\":\"running\",\"exitCode\":null}\n");

  RunResult wait = Run({"session", "wait", id, "--text", "hello", "--timeout", "10s"});
  ASSERT_EQ(wait.exit_code, 0) << wait.out << wait.err;
  EXPECT_EQ(wait.document["status"], "completed");
  EXPECT_FALSE(wait.document.contains("error"));
  EXPECT_EQ(wait.document["result"], "matched");
  EXPECT_EQ(wait.document["until"], "present");

  RunResult read = Run({"session", "read", id});
  ASSERT_EQ(read.exit_code, 0) << read.out << read.err;
  std::string text = read.document["screen"]["text"];
  EXPECT_NE(text.find("echo hello\nhello"), std::string::npos) << text;
  EXPECT_EQ(read.document["screen"]["scope"], "viewport");
  EXPECT_FALSE(read.document["screen"].contains("structured"));
  EXPECT_TRUE(read.document["exitCode"].is_null());

  RunResult structured = Run({"session", "read", id, "--structured"});
  auto screen = structured.document["screen"];
  // Json keeps members in the order they were parsed, so the first key and the last key here are
  // those of the printed text.
  EXPECT_EQ(screen.items().begin().key(), "width");
  EXPECT_EQ(screen["structured"]["cells"].size(), 100u * 24u);
  EXPECT_EQ((--screen.end()).key(), "structured") << "the structured screen comes last";

  RunResult capture = Run({"session", "capture", id, "-o", "x.svg"});
  ASSERT_EQ(capture.exit_code, 0) << capture.out << capture.err;
  fs::path svg = temp_.path() / "work" / "x.svg";
  // The command was given only "x.svg" and must report the full path it wrote to.
  EXPECT_EQ(capture.document["artifact"]["path"], svg.string());
  EXPECT_EQ(capture.document["artifact"]["format"], "svg");
  EXPECT_NE(ReadAll(svg).find("hello"), std::string::npos);

  RunResult stop = Run({"session", "stop", id});
  ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.document["state"], "stopped");
  EXPECT_FALSE(fs::exists(SessionRoot() / id)) << "stop removes the session directory";
  // A stopped session is forgotten altogether, so its id is unknown. A session that merely ended
  // keeps its directory and can still be read, as the next test shows.
  RunResult again = Run({"session", "read", id});
  EXPECT_EQ(again.document["error"]["code"], "session_not_found");
}

// SIGKILL gives the worker no chance to record the end of the session. The later commands have to
// notice that it is gone and work from the files it left.
TEST_F(SessionCommands, AKilledWorkerLeavesTheSessionEnded) {
  std::string id = StartSession({"sh", "-c", "echo up; sleep 30"});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Run({"session", "wait", id, "--text", "up", "--timeout", "10s"}).exit_code, 0);
  // The live screen shows "up" before the debounced snapshot file does; a
  // killed worker leaves only that file behind, so wait for it to hold "up".
  for (int i = 0; i < 200; ++i) {
    // The error_code overload reports a file system error without throwing. The loop gives up
    // after 200 rounds of 25 ms, about 5 seconds, without failing; the check of the screen text
    // further down then catches a snapshot that never held "up".
    std::error_code ec;
    if (std::filesystem::exists(SessionRoot() / id / "snapshot.json", ec) &&
        ReadAll(SessionRoot() / id / "snapshot.json").find("\"text\":\"up\"") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(25ms);
  }
  pid_t worker = WorkerPid(id);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  // Signal 0 sends nothing and only asks whether the process exists. The worker is not a child of
  // this test, so waitpid cannot be used, and the loop polls for at most about 2 seconds.
  for (int i = 0; i < 200 && ::kill(worker, 0) == 0; ++i) std::this_thread::sleep_for(10ms);

  // The terminal went with the worker, so the child got its hang-up.
  RunResult read;
  // The state may lag behind the death of the worker, so the read is repeated up to 50 times. If
  // it never turns to "exited", the last result is kept and the expectations below fail with it.
  for (int i = 0; i < 50; ++i) {
    read = Run({"session", "read", id});
    if (read.document.value("state", "") == "exited") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(read.exit_code, 0) << read.out << read.err;
  EXPECT_EQ(read.document["state"], "exited");
  EXPECT_EQ(read.document["screen"]["text"], "up");

  RunResult send = Run({"session", "send", id, "--text", "x"});
  EXPECT_EQ(send.exit_code, 1);
  EXPECT_EQ(send.document["status"], "error");
  EXPECT_EQ(send.document["error"]["code"], "session_exited");
  EXPECT_EQ(send.document["error"]["message"],
            "Session '" + id + "' is exited; it cannot accept input or be resized.");
  // The same message is given twice: inside the document for programs, and alone on a line of
  // standard error for people.
  EXPECT_EQ(send.err, send.document["error"]["message"].get<std::string>() + "\n");

  // An ended session is left out of the plain list but kept on disk, and only --all shows it. It
  // then carries expiresAt, which a running session does not have, as EmptyListsAndStopAll checks.
  RunResult list = Run({"session", "list"});
  EXPECT_EQ(list.document["sessions"].size(), 0u) << "only starting and running sessions by default";
  RunResult all = Run({"session", "list", "--all"});
  ASSERT_EQ(all.document["sessions"].size(), 1u);
  EXPECT_EQ(all.document["sessions"][0]["state"], "exited");
  EXPECT_TRUE(all.document["sessions"][0].contains("expiresAt"));

  // No worker is left to ask, so the picture has to come from the stored snapshot.
  RunResult capture = Run({"session", "capture", id, "-o", "after.svg"});
  EXPECT_EQ(capture.exit_code, 0) << capture.out << capture.err;
  EXPECT_NE(ReadAll(temp_.path() / "work" / "after.svg").find("up"), std::string::npos);

  // Stopping a session that has already ended succeeds and is what removes its directory.
  RunResult stop = Run({"session", "stop", id});
  EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
  EXPECT_EQ(stop.document["state"], "stopped");
  EXPECT_FALSE(fs::exists(SessionRoot() / id));
}

// Spoils the stored snapshot while the worker lives. A read that still succeeds can only have had
// its screen from the worker, and the same read after the worker's death must fail on the file.
TEST_F(SessionCommands, ALiveWorkerAnswersAReadWithoutTheStoredSnapshot) {
  std::string id = StartSession({"sh", "-c", "echo live; sleep 30"});
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Run({"session", "wait", id, "--text", "live", "--timeout", "10s"}).exit_code, 0);
  // Once the file holds the screen the worker has nothing more to write;
  // then the file is spoilt.
  const fs::path snapshot = SessionRoot() / id / "snapshot.json";
  for (int i = 0; i < 200 && ReadAll(snapshot).find("\"text\":\"live\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
  }
  // A lone brace is JSON that breaks off, so any attempt to parse the file fails. The temporary
  // stream is closed at the end of the statement, so the bytes are in the file before the next
  // command starts.
  std::ofstream(snapshot, std::ios::trunc) << "{";

  RunResult read = Run({"session", "read", id});
  ASSERT_EQ(read.exit_code, 0) << read.out << read.err;
  EXPECT_EQ(read.document["state"], "running");
  EXPECT_EQ(read.document["screen"]["text"], "live");

  // With the worker gone the file is all there is, and it is read.
  pid_t worker = WorkerPid(id);
  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  for (int i = 0; i < 200 && ::kill(worker, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  RunResult gone = Run({"session", "read", id});
  EXPECT_NE(gone.exit_code, 0) << gone.out;
  EXPECT_NE(gone.err.find("JSON text is invalid"), std::string::npos) << gone.err;
  std::error_code ec;
  // Removed by hand so that the stop in TearDown does not meet the spoilt snapshot.
  fs::remove_all(SessionRoot() / id, ec);
}

// A worker that takes the request and never answers: Ctrl+C or a
// termination request cancels the read before its 5 seconds run out, and a
// cancelled command prints no document (at the time-out it would print the
// "host_unavailable" one).
TEST_F(SessionCommands, ASignalCancelsAReadThatTheWorkerDoesNotAnswer) {
  const fs::path runtime = temp_.path() / "run" / "scrivette";
  fs::create_directories(runtime);
  // The mode from create_directories depends on the umask of whoever runs the tests. Replacing it
  // sets exactly 0700.
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  // Each signal gets a session id, a socket and a client of its own, so the second round cannot be
  // answered by remains of the first.
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    // This test process stands as the live worker.
    ManagedSessionManifest manifest;
    manifest.id = NewSessionId();
    manifest.pipe_name = NewPipeName();
    manifest.worker_process_id = getpid();
    // Process ids are reused once a process has ended, so the start time goes with the id to tell
    // this process from a later one of the same number.
    manifest.worker_started_at = GetProcessStartedAt(getpid());
    manifest.started_at = SessionTime::Now();
    const fs::path directory = SessionRoot() / manifest.id;
    fs::create_directories(directory);
    // Both files go through the program's own writer and JSON functions, so the command finds them
    // in the format that it reads.
    ManagedTerminalSessionManager::WriteJson(directory / "manifest.json", ManagedSessionJsonContext::Write(manifest));
    ManagedSessionSnapshot snapshot;
    snapshot.id = manifest.id;
    snapshot.state = "running";
    snapshot.updated_at = SessionTime::Now();
    ManagedTerminalSessionManager::WriteJson(directory / "snapshot.json", ManagedSessionJsonContext::Write(snapshot));

    const std::string socket_path = (runtime / manifest.pipe_name).string();
    // The socket is bound and listening before the client starts, so the connection cannot be
    // refused for coming too early. With SOCK_CLOEXEC the started program does not inherit the
    // descriptor.
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the terminating zero, which is already there because
    // the address was zeroed and memcpy copies only the characters. With the 108 bytes Linux has
    // here, a path of 107 fits; a longer temporary path fails the test and is not cut short.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);

    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = {"session", "read", manifest.id};
    options.working_directory = (temp_.path() / "work").string();
    options.env_overrides = env_;
    // Started without waiting for its end, unlike Run, because this thread has to play the worker
    // while the client runs.
    auto process = platform::Process::Start(options);
    // Polling first puts a limit of 10 seconds on the wait. A plain accept would hang the test if
    // the client never connected.
    pollfd waiting{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 10'000), 1);
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    // Once the request line is in, the client waits for the answer.
    std::string request;
    char chunk[4096];
    // A stream socket may deliver the request in pieces, so chunks are collected until the newline
    // that ends it. A read of 0 means that the client closed the connection early, and the
    // assertion stops the loop.
    while (request.find('\n') == std::string::npos) {
      pollfd in{peer, POLLIN, 0};
      ASSERT_EQ(::poll(&in, 1, 10'000), 1);
      ssize_t n = ::read(peer, chunk, sizeof chunk);
      ASSERT_GT(n, 0);
      request.append(chunk, static_cast<size_t>(n));
    }
    EXPECT_NE(request.find("\"operation\":\"read\""), std::string::npos) << request;

    ASSERT_EQ(::kill(process->Pid(), signal_number), 0);
    EXPECT_EQ(process->Wait(), 1);
    EXPECT_EQ(process->StdoutText(), "");
    ::close(peer);
    ::close(listener);
    ::unlink(socket_path.c_str());
    // The manifest names this test process as the worker, so the session must be gone before the
    // stop in TearDown looks for sessions to end.
    fs::remove_all(directory);
  }
}

// Several rows pair an unknown session with a bad option and expect the complaint about the
// option. This fixes the order of work: arguments are checked before the session is looked up.
TEST_F(SessionCommands, ErrorDocuments) {
  // Well formed but never started, so it gets the "Unknown or expired" message. "s_NOPE" is not a
  // possible id at all and gets the shorter one.
  std::string unknown = "s_" + NewHexId();
  struct Case {
    std::vector<std::string> args;
    std::string code;
    std::string message;
  } cases[] = {
      {{"session", "read", unknown}, "session_not_found", "Unknown or expired managed session ID '" + unknown + "'."},
      {{"session", "read", "s_NOPE"}, "session_not_found", "Unknown managed session ID 's_NOPE'."},
      {{"session", "start", "--width", "501", "--", "true"}, "invalid_request",
       "Terminal dimensions must be between 1 and 500."},
      {{"session", "start", "--cwd", "missing", "--", "true"}, "invalid_request",
       "Working directory does not exist: " + (temp_.path() / "work" / "missing").string()},
      {{"session", "capture", unknown, "-o", "shot.png"}, "invalid_request",
       "session capture currently supports SVG output only."},
      {{"session", "inspect", unknown}, "session_not_found", "Unknown or expired managed session ID '" + unknown + "'."},
      {{"session", "wait", unknown, "--text", "x", "--timeout", "0"}, "invalid_condition",
       "--timeout must be a positive duration such as 500ms, 1s, 2m, or 1h."},
      {{"session", "wait", unknown, "--text", "x", "--stable-for", "5S", "--timeout", "1h30m"}, "invalid_condition",
       "--stable-for must be a positive duration such as 500ms, 1s, 2m, or 1h."},
      {{"session", "wait", unknown, "--text", "x", "--timeout", "1e-9ms"}, "invalid_condition",
       "--timeout is too small to represent."},
      {{"session", "wait", unknown, "--text", ""}, "invalid_condition", "The screen text must not be empty. (Parameter 'text')"},
  };
  for (const Case& c : cases) {
    RunResult run = Run(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.message;
    Json expected = {{"schemaVersion", 1}, {"status", "error"}, {"error", {{"code", c.code}, {"message", c.message}}}};
    EXPECT_EQ(run.document, expected) << c.args[1];
    // The raw beginning is compared as well, because callers see the text: the version and status
    // come first, and there are no blanks.
    EXPECT_TRUE(run.out.starts_with(R"({"schemaVersion":1,"status":"error","error":{"code":)")) << run.out;
    EXPECT_EQ(run.err, c.message + "\n");
  }
}

// The first two commands run before any session directory exists and must report empty lists, not
// errors. With nothing to stop, --all needs no confirmation; once two sessions run, it does.
TEST_F(SessionCommands, EmptyListsAndStopAll) {
  RunResult list = Run({"session", "list"});
  EXPECT_EQ(list.out, "{\"schemaVersion\":1,\"sessions\":[]}\n");
  RunResult none = Run({"session", "stop", "--all"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "{\"schemaVersion\":1,\"stopped\":[],\"failed\":[]}\n");

  std::string a = StartSession({"sleep", "30"});
  std::string b = StartSession({"sleep", "30"});
  RunResult refused = Run({"session", "stop", "--all"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.document["error"]["message"],
            "session stop --all requires --yes when standard input is redirected.");
  // Both sessions are still listed, so the refused command stopped nothing before it gave up.
  RunResult listed = Run({"session", "list"});
  EXPECT_EQ(listed.document["sessions"].size(), 2u);
  EXPECT_TRUE(listed.document["sessions"][0]["exitCode"].is_null());
  EXPECT_FALSE(listed.document["sessions"][0].contains("expiresAt"));

  RunResult all = Run({"session", "stop", "--all", "--yes"});
  EXPECT_EQ(all.exit_code, 0) << all.out << all.err;
  EXPECT_EQ(all.document["stopped"].size(), 2u);
  EXPECT_EQ(all.document["failed"].size(), 0u);
  EXPECT_FALSE(fs::exists(SessionRoot() / a));
  EXPECT_FALSE(fs::exists(SessionRoot() / b));
}

TEST_F(SessionCommands, WaitForAbsenceStabilityAndTimeOut) {
  // An absent text counts as gone only once the wait has seen it, so "busy"
  // stays long enough for a slow start (a sanitizer build under load) of the
  // wait command to read it first.
  std::string id = StartSession({"sh", "-c", "echo busy; sleep 3; clear; echo idle; sleep 30"});
  // The upper-case "ABSENT" shows that the value is accepted in any case, and the document repeats
  // it as it was typed. The text must stay away for 300 ms before the wait counts as met.
  RunResult gone = Run({"session", "wait", id, "--text", "busy", "--until", "ABSENT", "--stable-for", "300ms",
                        "--timeout", "10s"});
  EXPECT_EQ(gone.exit_code, 0) << gone.out << gone.err;
  EXPECT_EQ(gone.document["until"], "ABSENT");
  EXPECT_EQ(gone.document["screen"]["text"], "idle");

  auto begin = std::chrono::steady_clock::now();
  // The screen holds "idle", and the capital letter keeps this from matching. Since text is
  // compared with regard to case, the wait has to run into its limit.
  RunResult timeout = Run({"session", "wait", id, "--text", "Idle", "--timeout", "400ms"});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(timeout.exit_code, 1);
  EXPECT_EQ(timeout.document["status"], "error");
  EXPECT_EQ(timeout.document["error"]["code"], "wait_timeout");
  EXPECT_EQ(timeout.document["error"]["message"], "Timed out waiting for text 'Idle'.");
  EXPECT_EQ(timeout.document["result"], "timeout");
  EXPECT_TRUE(timeout.document["timedOut"].get<bool>());
  EXPECT_EQ(timeout.document.items().begin().key(), "schemaVersion");
  // The lower bound proves that the command really waited. The upper bound is generous because the
  // time includes starting the program.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

// The text never appears and no time-out is given, so the end of the child has to end the wait.
// The exitCode of 0 in the document is the child's, while the command itself fails with 1.
TEST_F(SessionCommands, WaitEndsWhenTheSessionEnds) {
  std::string id = StartSession({"sh", "-c", "echo short; sleep 0.3"});
  RunResult wait = Run({"session", "wait", id, "--text", "never"});
  EXPECT_EQ(wait.exit_code, 1);
  EXPECT_EQ(wait.document["result"], "session-ended");
  EXPECT_EQ(wait.document["error"]["code"], "session_exited");
  EXPECT_EQ(wait.document["error"]["message"], "Session '" + id + "' ended before the condition matched.");
  EXPECT_EQ(wait.document["exitCode"], 0);
  // Text that is there matches even on an ended session.
  EXPECT_EQ(Run({"session", "wait", id, "--text", "short"}).exit_code, 0);
}

TEST_F(SessionCommands, ResizeAndInspect) {
  std::string id = StartSession({"sh", "-c", "echo look; sleep 30"});
  ASSERT_EQ(Run({"session", "wait", id, "--text", "look", "--timeout", "10s"}).exit_code, 0);
  RunResult bad = Run({"session", "resize", id, "--width", "501", "--height", "10"});
  EXPECT_EQ(bad.document["error"]["code"], "invalid_request");
  EXPECT_EQ(bad.document["error"]["message"], "Terminal dimensions must be 1-500. (Parameter 'width')");
  RunResult resize = Run({"session", "resize", id, "--width", "60", "--height", "10"});
  EXPECT_EQ(resize.exit_code, 0) << resize.out << resize.err;
  // Read straight after the resize with no wait between, so the new width must be in force by the
  // time resize returns.
  EXPECT_EQ(Run({"session", "read", id}).document["screen"]["width"], 60);

  RunResult inspect = Run({"session", "inspect", id});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.out << inspect.err;
  fs::path path = inspect.document["path"].get<std::string>();
  EXPECT_EQ(inspect.document["format"], "svg");
  EXPECT_EQ(path.filename(), "inspect.svg");
  // The path is built as the temporary directory, a root named with the prefix checked below, a
  // directory for this one call, and "inspect.svg". Going up three levels therefore arrives at
  // TMPDIR.
  EXPECT_EQ(path.parent_path().parent_path().parent_path(), temp_.path() / "tmp");
  EXPECT_TRUE(path.parent_path().parent_path().filename().string().starts_with("scrivette-inspect-"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(path.parent_path()), 0700u);
  EXPECT_EQ(Mode(path.parent_path().parent_path()), 0700u);
  EXPECT_NE(ReadAll(path).find("look"), std::string::npos);
  // Each call makes a directory of its own, so a picture that is still open in a viewer is not
  // overwritten by the next.
  RunResult second = Run({"session", "inspect", id});
  EXPECT_NE(second.document["path"], inspect.document["path"]);
}

TEST_F(SessionCommands, ChildEnvironment) {
  // In the shell ${CI-unset} gives "unset" only if the variable does not exist; an empty CI would
  // give nothing. The test can thus tell removal from blanking. The closing bracket is printed
  // last, so waiting for it means the whole line is on the screen.
  std::string id = StartSession({"sh", "-c", "echo \"[$COLUMNS x $LINES ci=${CI-unset}]\"; sleep 30"});
  RunResult wait = Run({"session", "wait", id, "--text", "]", "--timeout", "10s"});
  EXPECT_EQ(wait.document["screen"]["text"], "[80 x 24 ci=unset]");
  RunResult kept = Run({"session", "start", "--no-delete-envs", "--", "sh", "-c", "echo ci=$CI; sleep 30"});
  std::string kept_id = kept.document["sessionId"];
  EXPECT_EQ(Run({"session", "wait", kept_id, "--text", "ci=1", "--timeout", "10s"}).exit_code, 0);
}

// The program to run does not exist, so the session fails after it was asked for. The message must
// carry the host's own words, including the path, since the session directory that could explain
// the failure is not kept.
TEST_F(SessionCommands, AStartThatFailsLeavesNothingAndQuotesTheLog) {
  RunResult start = Run({"session", "start", "--", "/nonexistent/program"});
  EXPECT_EQ(start.exit_code, 1);
  EXPECT_EQ(start.document["error"]["code"], "invalid_request");
  std::string message = start.document["error"]["message"];
  EXPECT_NE(message.find(" Session host: "), std::string::npos) << message;
  EXPECT_NE(message.find("/nonexistent/program"), std::string::npos) << message;
  size_t sessions = 0;
  // Iterating over a missing directory would throw, and a start that leaves no root behind is just
  // as good as one that leaves it empty.
  if (fs::exists(SessionRoot())) {
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(SessionRoot())) ++sessions;
  }
  EXPECT_EQ(sessions, 0u);
}

// Blanks and path characters become underscores, dots and underscores at the ends are dropped, and
// an empty result becomes "shared". Three blanks thus turn to "___", then to nothing, then to
// "shared". Letters beyond ASCII are kept whole, and 40 characters are cut to 32.
TEST(SessionInspectFiles, UserNames) {
  struct Case {
    std::optional<std::string> name;
    std::string sanitized;
  } cases[] = {
      {std::nullopt, "shared"},
      {"", "shared"},
      {"   ", "shared"},
      {"DOMAIN\\user", "DOMAIN_user"},
      {"first last", "first_last"},
      {".dotted.", "dotted"},
      {"___", "shared"},
      {"..", "shared"},
      {"Jos\xC3\xA9", "Jos\xC3\xA9"},
      {"\xE7\x94\xA8\xE6\x88\xB7", "\xE7\x94\xA8\xE6\x88\xB7"},
      {"a/b:c", "a_b_c"},
      {std::string(40, 'x'), std::string(32, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionInspectFiles::SanitizeUserName(c.name), c.sanitized);
}

TEST(SessionInspectFiles, SweepKeepsRecentActivityAndNeverFollowsLinks) {
  test::TempDir temp;
  fs::path root = SessionInspectFiles::GetInspectRoot(temp.path());
  fs::path first = SessionInspectFiles::CreateInspectPath(temp.path());
  fs::path second = SessionInspectFiles::CreateInspectPath(temp.path());
  EXPECT_NE(first.parent_path(), second.parent_path());
  EXPECT_EQ(first.parent_path().parent_path(), root);

  auto age = [](const fs::path& path, std::chrono::hours hours) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - hours);
  };
  // Sets the time of the link itself. fs::last_write_time would follow the link and age the
  // directory it points to. UTIME_OMIT leaves the access time alone, and 3 * 86400 seconds puts
  // the change three days back.
  auto set_old_link = [](const fs::path& link) {
    timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3 * 86400, 0}};
    ::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW);
  };
  // An old directory with a file written just now survives.
  { std::ofstream(first) << "svg"; }
  // Has to come after the file is written, because creating an entry in a directory renews the
  // directory's own time.
  age(first.parent_path(), std::chrono::hours(48));
  // An old directory with an old file goes, and so does a stray old file.
  { std::ofstream(second) << "svg"; }
  age(second, std::chrono::hours(48));
  age(second.parent_path(), std::chrono::hours(48));
  fs::path stray = root / "stray.txt";
  { std::ofstream(stray) << "x"; }
  age(stray, std::chrono::hours(30));
  // An old link to something outside: the link goes, its target stays.
  fs::path outside = temp.path() / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "keep.txt") << "keep"; }
  fs::create_directory_symlink(outside, root / "link");
  set_old_link(root / "link");

  // The three are the second directory, counted once together with its file, the stray file and
  // the link.
  EXPECT_EQ(SessionInspectFiles::SweepStaleInspectFiles(SessionTime::Now(), temp.path()), 3);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second.parent_path()));
  EXPECT_FALSE(fs::exists(stray));
  // symlink_status looks at the link itself. A plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// The root is already there, but as a link to another directory. Creating a path must fail, a
// sweep must remove nothing, and the directory behind the link must stay empty, so neither call
// has worked through the link.
TEST(SessionInspectFiles, ARootThatIsNotOursIsRefused) {
  test::TempDir temp;
  fs::path root = SessionInspectFiles::GetInspectRoot(temp.path());
  fs::path elsewhere = temp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root);
  EXPECT_THROW(SessionInspectFiles::CreateInspectPath(temp.path()), IoError);
  EXPECT_EQ(SessionInspectFiles::SweepStaleInspectFiles(SessionTime::Now(), temp.path()), 0);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace scrivette::session
