// The client's side of session directories, run against directories made
// here: liveness of the recorded worker and child, the states the client
// records itself, expiry, listing and the answers it gives from
// snapshot.json when no worker is there.
#include "session/session_manager.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ids.h"
#include "platform/process.h"
#include "session/process_info.h"
#include "session/session_files.h"
#include "session/session_names.h"
#include "support/temp_dir.h"
#include "terminal/terminal_emulator.h"

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Manager = ManagedTerminalSessionManager;

// A process id that no process has: a child that was reaped.
pid_t GonePid() {
  pid_t child = fork();
  // _exit skips the exit handlers and stream flushing inherited from the test process, which could
  // otherwise print buffered test output twice.
  if (child == 0) _exit(0);
  // Until it is waited for, the ended child remains a zombie and its id still counts as existing.
  waitpid(child, nullptr, 0);
  return child;
}

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed
// comparison or parse in the caller.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own data and runtime directories and the means to write sessions into them.
// Liveness is staged with real process ids: getpid() for something alive, GonePid() for something
// ended. A recorded start time tells a process apart from a later one with the same id.
class SessionDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment belongs to the whole process, so this must run before the test first asks
    // for the session root. The last argument overwrites the value left by the previous test. The
    // data directory itself is not created, which the listing test relies on.
    setenv("XDG_DATA_HOME", (temp_.path() / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (temp_.path() / "run").c_str(), 1);
    fs::create_directories(temp_.path() / "run");
    self_started_ = *GetProcessStartedAt(getpid());
  }

  // A session directory as a client and a worker would have left it.
  std::string MakeSession(const std::string& state, pid_t worker, std::optional<SessionTime> worker_started,
                          pid_t child, std::optional<SessionTime> child_started,
                          std::optional<SessionTime> expires = std::nullopt, bool with_screen = true) {
    std::string id = NewSessionId();
    fs::path directory = Manager::GetSessionRoot() / id;
    fs::create_directories(directory);
    ManagedSessionManifest manifest;
    manifest.id = id;
    // Nothing in these tests listens on this pipe, so answers must come from the files.
    manifest.pipe_name = NewPipeName();
    manifest.worker_process_id = worker;
    manifest.worker_started_at = worker_started;
    manifest.started_at = SessionTime::Now();
    Manager::WriteJson(directory / "manifest.json", ManagedSessionJsonContext::Write(manifest));
    ManagedSessionSnapshot snapshot;
    snapshot.id = id;
    snapshot.state = state;
    snapshot.process_id = child;
    snapshot.process_started_at = child_started;
    snapshot.width = 20;
    snapshot.height = 4;
    snapshot.text = "first\nsecond";
    snapshot.version = 3;
    // Dated a minute back, so an update stamped by the client during the test is later than this
    // one.
    snapshot.updated_at = SessionTime::Now().AddSeconds(-60);
    snapshot.expires_at = expires;
    if (with_screen) {
      TerminalEmulator emulator(20, 4, Theme::Dark());
      // The carriage return is needed: a line feed alone moves down without going back to the left
      // edge, and "second" would start in column 5.
      emulator.Parser().Process("first\r\nsecond");
      snapshot.screen = std::make_shared<const SnapshotScreen>(emulator.Buffer().CreateSnapshot());
    }
    Manager::WriteJson(directory / "snapshot.json", ManagedSessionJsonContext::Write(snapshot));
    return id;
  }

  // Reads the file directly instead of through the manager, because LoadManifest may itself
  // rewrite the state that a test wants to inspect.
  ManagedSessionSnapshot Stored(const std::string& id) {
    return *ManagedSessionJsonContext::ReadSnapshot(ReadAll(Manager::GetSessionRoot() / id / "snapshot.json"));
  }

  // The code must match in full, the message only at its start. Other exception types are not
  // caught here and fail the test, so errors outside ManagedSessionException need their own try
  // block.
  static void ExpectFailure(const std::function<void()>& action, const std::string& code,
                            const std::string& message_start) {
    try {
      action();
      ADD_FAILURE() << "no failure, expected " << code;
    } catch (const ManagedSessionException& e) {
      EXPECT_EQ(e.Code(), code);
      EXPECT_TRUE(std::string(e.what()).starts_with(message_start)) << e.what();
    }
  }

  test::TempDir temp_;
  SessionTime self_started_;
};

TEST_F(SessionDirectories, MalformedAndUnknownIds) {
  // A valid id is "s_" and 32 lowercase hexadecimal digits. These have uppercase letters, 31
  // digits, 33 digits, and the right total length without the prefix.
  for (std::string id : {"s_0123456789ABCDEF0123456789abcdef", "s_0123456789abcdef0123456789abcde",
                         "s_0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdef01"}) {
    ExpectFailure([&] { Manager::LoadManifest(id); }, "session_not_found", "Unknown managed session ID '" + id + "'.");
  }
  std::string id = NewSessionId();
  ExpectFailure([&] { Manager::LoadManifest(id); }, "session_not_found",
                "Unknown or expired managed session ID '" + id + "'.");
  // A directory without a manifest gets the same answer as no directory at all.
  fs::create_directories(Manager::GetSessionRoot() / id);
  ExpectFailure([&] { Manager::LoadManifest(id); }, "session_not_found", "Unknown or expired managed session ID '");
}

TEST_F(SessionDirectories, AGoneWorkerMakesTheSessionUnavailableThenExited) {
  // The child is this test process; the worker is gone.
  std::string id = MakeSession("running", GonePid(), std::nullopt, getpid(), self_started_);
  // Called for its side effect: finding the worker gone while the child lives, it records
  // "unavailable" in snapshot.json.
  Manager::LoadManifest(id);
  ManagedSessionSnapshot first = Stored(id);
  EXPECT_EQ(first.state, "unavailable");
  ASSERT_TRUE(first.expires_at);
  // The expiry is 86,400 seconds, one day, after the update, give or take one tick.
  EXPECT_NEAR(static_cast<double>(first.expires_at->Ticks() - first.updated_at.Ticks()),
              86'400.0 * SessionTime::kTicksPerSecond, 1.0);
  EXPECT_LE(first.updated_at, SessionTime::Now());
  EXPECT_TRUE(first.screen) << "the screen survives the client's rewrite";
  // A second load changes nothing.
  Manager::LoadManifest(id);
  // An equal timestamp shows that nothing was rewritten. If each load stamped the state again, the
  // expiry would keep moving and the session would never run out.
  EXPECT_EQ(Stored(id).updated_at, first.updated_at);

  // The child ends too: "exited", with a new expiry.
  fs::path manifest_path = Manager::GetSessionRoot() / id / "snapshot.json";
  ManagedSessionSnapshot changed = first;
  changed.process_id = GonePid();
  // This path leads to snapshot.json, so only the child's id changes and the manifest keeps the
  // same gone worker.
  Manager::WriteJson(manifest_path, ManagedSessionJsonContext::Write(changed));
  // Lets the clock move on, so that the strict comparison of the two expiry times below can hold.
  std::this_thread::sleep_for(10ms);
  Manager::LoadManifest(id);
  ManagedSessionSnapshot exited = Stored(id);
  EXPECT_EQ(exited.state, "exited");
  EXPECT_GT(*exited.expires_at, *first.expires_at);
}

// The child is gone in both halves, so the result depends on the worker alone. A start time 5
// seconds off means another process, while 1 second off is tolerated. With a live worker the
// client leaves "running" as it is, even though the child has ended.
TEST_F(SessionDirectories, AReusedWorkerIdCountsAsGone) {
  // This process is alive, but it started well apart from the recorded
  // start, so it is not the worker.
  std::string id = MakeSession("running", getpid(), self_started_.AddSeconds(-5), GonePid(), std::nullopt);
  Manager::LoadManifest(id);
  EXPECT_EQ(Stored(id).state, "exited");
  std::string live = MakeSession("running", getpid(), self_started_.AddSeconds(1), GonePid(), std::nullopt);
  Manager::LoadManifest(live);
  EXPECT_EQ(Stored(live).state, "running");
}

TEST_F(SessionDirectories, ListingSkipsStrangersAndRemovesExpiredSessions) {
  EXPECT_TRUE(Manager::List().empty());
  EXPECT_FALSE(fs::exists(Manager::GetSessionRoot())) << "listing creates nothing";

  std::string old_id = MakeSession("exited", GonePid(), std::nullopt, GonePid(), std::nullopt,
                                   SessionTime::Now().AddSeconds(-1));
  std::string kept = MakeSession("stopped", GonePid(), std::nullopt, GonePid(), std::nullopt,
                                 SessionTime::Now().AddSeconds(3600));
  std::string running = MakeSession("running", getpid(), self_started_, getpid(), self_started_);
  fs::create_directories(Manager::GetSessionRoot() / "not-a-session");
  fs::create_directories(Manager::GetSessionRoot() / NewSessionId());  // no files

  auto sessions = Manager::List();
  // Of five directories two are listed: the expired one is deleted, and the foreign name and the
  // id without files are skipped but not reported as errors.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_FALSE(fs::exists(Manager::GetSessionRoot() / old_id));
  EXPECT_TRUE(fs::exists(Manager::GetSessionRoot() / "not-a-session"));
  std::vector<std::string> ids = {sessions[0].id, sessions[1].id};
  EXPECT_NE(std::find(ids.begin(), ids.end(), kept), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), running), ids.end());
  // The list is ordered by update time, oldest first.
  EXPECT_LE(sessions[0].updated_at, sessions[1].updated_at);

  std::string expired = MakeSession("exited", GonePid(), std::nullopt, GonePid(), std::nullopt,
                                    SessionTime::Now().AddSeconds(-1));
  // Loading an expired session by its id deletes it as well, but says so with a code of its own
  // instead of "session_not_found".
  ExpectFailure([&] { Manager::LoadManifest(expired); }, "session_expired",
                "Managed session '" + expired + "' has expired.");
  EXPECT_FALSE(fs::exists(Manager::GetSessionRoot() / expired));
}

TEST_F(SessionDirectories, AnEndedSessionIsAnsweredFromItsSnapshot) {
  // The expiry lies an hour ahead, so loading does not remove the session before it can answer.
  std::string id = MakeSession("exited", GonePid(), std::nullopt, GonePid(), std::nullopt,
                               SessionTime::Now().AddSeconds(3600));
  ManagedSessionRequest read;
  read.operation = "read";
  ManagedSessionResponse answer = Manager::Request(id, read, {});
  EXPECT_TRUE(answer.success);
  EXPECT_EQ(answer.session.text, "first\nsecond");

  // Both operations need a running program, so the snapshot cannot serve them. The message quotes
  // the recorded state.
  for (const char* operation : {"send", "resize"}) {
    ManagedSessionRequest request;
    request.operation = operation;
    request.text = "x";
    ExpectFailure([&] { Manager::Request(id, request, {}); }, "session_exited",
                  "Session '" + id + "' is exited; it cannot accept input or be resized.");
  }

  ManagedSessionRequest capture;
  capture.operation = "capture";
  // ExpectFailure does not fit here: a missing path raises InvalidOperationError, which has no
  // session code.
  try {
    Manager::Request(id, capture, {});
    ADD_FAILURE() << "a capture without a path succeeded";
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "An output path is required for session capture.");
  }
  // The test does not create the "out" directory, so the capture has to.
  capture.output_path = (temp_.path() / "out" / "x.svg").string();
  Manager::Request(id, capture, {});
  EXPECT_NE(ReadAll(temp_.path() / "out" / "x.svg").find("second"), std::string::npos);

  ManagedSessionRequest stop;
  stop.operation = "stop";
  // The answer says "stopped" although the session had already exited. The worker is gone, so the
  // directory can be deleted without waiting.
  ManagedSessionResponse stopped = Manager::Request(id, stop, {});
  EXPECT_EQ(stopped.session.state, "stopped");
  EXPECT_FALSE(fs::exists(Manager::GetSessionRoot() / id)) << "a stop removes the session";
}

TEST_F(SessionDirectories, AnUnavailableSessionCannotBeStopped) {
  // The recorded child is this test process, so a stop that signalled the child directly would end
  // the test run. Without a worker the stop is refused and the files stay.
  std::string id = MakeSession("unavailable", GonePid(), std::nullopt, getpid(), self_started_,
                               SessionTime::Now().AddSeconds(3600));
  ManagedSessionRequest stop;
  stop.operation = "stop";
  ExpectFailure([&] { Manager::Request(id, stop, {}); }, "host_unavailable",
                "The host for session '" + id + "' is unavailable; it could not be stopped.");
  EXPECT_TRUE(fs::exists(Manager::GetSessionRoot() / id));
}

TEST_F(SessionDirectories, ATextOnlySnapshotIsRebuiltRowByRow) {
  std::string id = MakeSession("exited", GonePid(), std::nullopt, GonePid(), std::nullopt,
                               SessionTime::Now().AddSeconds(3600), /*with_screen=*/false);
  ManagedSessionSnapshot stored = Stored(id);
  ASSERT_FALSE(stored.screen);
  auto screen = Manager::RestoreLegacyTextSnapshot(stored, Theme::Dark());
  EXPECT_EQ(screen->GetCell(0, 0).Text(), "f");
  // The second row starts at its left edge, not where the first ended.
  EXPECT_EQ(screen->GetCell(1, 0).Text(), "s");
  // Column 5 tells the two layouts apart: "second" from the left edge has its "d" there, while a
  // row continued after the five letters of "first" would have its "s" there.
  EXPECT_EQ(screen->GetCell(1, 5).Text(), "d");
}

TEST_F(SessionDirectories, RemovalWaitsForTheWorkerAndKeepsFilesWhenItStays) {
  // A worker that ends on its own shortly: the removal waits for it.
  platform::ProcessOptions options;
  options.file = "/bin/sleep";
  options.args = {"0.3"};
  auto short_lived = platform::Process::Start(options);
  auto started = GetProcessStartedAt(short_lived->Pid());
  // The test is the parent of this worker, so someone must wait for it. Otherwise it would stay a
  // zombie after its 0.3 seconds, and its id would still exist while the removal waits for it to
  // go.
  std::thread reaper([&] { short_lived->Wait(); });
  std::string id = MakeSession("stopped", short_lived->Pid(), started, GonePid(), std::nullopt,
                               SessionTime::Now().AddSeconds(3600));
  auto [manifest, directory] = Manager::LoadManifest(id);
  auto begin = std::chrono::steady_clock::now();
  Manager::DeleteSessionDirectory(manifest, directory, {});
  reaper.join();
  // The bound is below 300 ms because the worker was already running before the clock started.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 200ms);
  EXPECT_FALSE(fs::exists(directory));

  // One that does not: after ten seconds the files stay.
  options.args = {"30"};
  auto stays = platform::Process::Start(options);
  // The true start time is recorded, so the process counts as the worker and not as a reused id.
  std::string kept = MakeSession("stopped", stays->Pid(), GetProcessStartedAt(stays->Pid()), GonePid(),
                                 std::nullopt, SessionTime::Now().AddSeconds(3600));
  auto [kept_manifest, kept_directory] = Manager::LoadManifest(kept);
  try {
    Manager::DeleteSessionDirectory(kept_manifest, kept_directory, {});
    ADD_FAILURE() << "the directory was removed under a live worker";
  } catch (const TimeoutError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The host for session '" + kept + "' did not stop in time; its files were retained.");
  }
  EXPECT_TRUE(fs::exists(kept_directory / "manifest.json"));
  // Ends the worker now, since it would otherwise go on sleeping for the rest of its 30 seconds.
  stays->KillGroup(SIGKILL);
}

}  // namespace
}  // namespace scrivette::session
