// The worker as a client meets it: the built program runs
// `session host --pipe <name> --directory <dir>`, and the tests talk to its
// socket with a small client of their own, one request line and one answer
// line per connection.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ids.h"
#include "platform/process.h"
#include "session/session_names.h"
#include "support/temp_dir.h"

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Absolute or relative as the build sets it, the path holds a slash, so the tests run the program
// of this build and not one found through PATH.
const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

// A file that cannot be opened reads as an empty string. For host.log that means a search finds
// nothing; for snapshot.json it makes the JSON parser throw.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a descriptor that the caller closes, or -1. Success means that the socket listens and
// the connection is queued; the worker need not have accepted it yet, which is how a test can line
// up a second client behind a first.
int Connect(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure is zeroed and the copy stops one byte short of its end, so the path is
  // null-terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until a line feed or the end; empty when nothing came within
// `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  // One deadline covers the whole line: bytes that trickle in do not extend it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Only the last character is tested, so text after an inner line feed stays in the result and
  // SendLine can notice a second line. A line cut short by the end or the deadline comes back
  // without its line feed.
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line;
}

// Gives each test its own runtime directory, session directory, working directory and pipe name. A
// test calls StartWorker first, then Start to run a child in it; the requests after that go
// through Send, each on a new connection.
class WorkerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built";
    // The worker and this test agree on the socket through the runtime
    // directory they both see.
    setenv("XDG_RUNTIME_DIR", (temp_.path() / "run").c_str(), 1);
    fs::create_directories(temp_.path() / "run");
    // The last part of this path is the session id, and the worker is told it in no other way:
    // answers must carry the same id.
    directory_ = temp_.path() / "sessions" / NewSessionId();
    fs::create_directories(directory_);
    work_ = temp_.path() / "work";
    fs::create_directories(work_);
    pipe_ = NewPipeName();
  }
  // Many tests end with the worker still serving a sleeping child, so it is killed here. worker_
  // is null when SetUp failed or a test skipped itself before StartWorker.
  void TearDown() override {
    if (worker_ && !worker_->HasExited()) {
      worker_->KillGroup(SIGKILL);
      worker_->WaitFor(5s);
    }
  }

  void StartWorker() {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = {"session", "host", "--pipe", pipe_, "--directory", directory_.string()};
    // Relative capture paths are resolved against this directory.
    options.working_directory = work_.string();
    worker_ = platform::Process::Start(options);
    socket_ = SocketPathForPipe(pipe_);
    // The socket file appears at bind time, a moment before the worker
    // listens; a connection that the worker accepts is the sign of life.
    // The worker drops a connection that closes without a request.
    bool listening = false;
    // Up to 500 tries, 10 ms apart, give the worker about five seconds to come up before the test
    // fails with its log.
    for (int i = 0; i < 500 && !listening; ++i) {
      int fd = Connect(socket_);
      listening = fd >= 0;
      if (listening) {
        ::close(fd);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(listening) << ReadAll(directory_ / "host.log");
  }

  // One exchange; the parsed answer, or null when the worker answered
  // nothing.
  Json SendLine(const std::string& line, std::chrono::milliseconds limit = 10s) {
    int fd = Connect(socket_);
    // A failed connection gives null just as a missing answer does, so a test can also send to a
    // worker that has gone.
    if (fd < 0) return Json();
    std::string out = line + "\n";
    EXPECT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::string answer = ReadLine(fd, limit);
    ::close(fd);
    if (answer.empty()) return Json();
    EXPECT_EQ(answer.back(), '\n');
    // The first line feed must also be the last character, which rules out a second line in the
    // same answer.
    EXPECT_EQ(answer.find('\n'), answer.size() - 1) << "one line per answer";
    return Json::parse(answer);
  }
  // dump() without an indent writes no line breaks and escapes those inside strings, so a request
  // is one line whatever it holds. Text that is not valid JSON has to go through SendLine.
  Json Send(const Json& request, std::chrono::milliseconds limit = 10s) { return SendLine(request.dump(), limit); }

  // The command is a list of arguments, not shell text, hence the explicit "sh", "-c" in the
  // callers. The default size is the one behind the 80 x 24 cell count checked further down.
  Json Start(const std::vector<std::string>& command, int width = 80, int height = 24) {
    return Send(Json{{"operation", "start"}, {"command", command}, {"width", width}, {"height", height}});
  }

  // Reads until the screen text holds `text`.
  Json ReadUntil(const std::string& text, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    Json answer;
    while (std::chrono::steady_clock::now() < deadline) {
      answer = Send(Json{{"operation", "read"}, {"waitMs", 100}});
      // A null answer is skipped before its members are looked at, and the loop asks again.
      if (answer.is_object() && answer["session"]["text"].get<std::string>().find(text) != std::string::npos) break;
    }
    // Running out of time is no failure here: the last answer is returned and the caller has to
    // check it. Callers that ignore it only want the child to have got that far.
    return answer;
  }

  bool WaitForWorkerExit(std::chrono::milliseconds limit) { return worker_->WaitFor(limit); }

  // Throws on a missing or half-written file. Tests call this while the worker is writing, so it
  // relies on each snapshot replacing the file whole.
  Json StoredSnapshot() { return Json::parse(ReadAll(directory_ / "snapshot.json")); }

  // A leftover .tmp file would mean a write that was neither renamed into place nor cleaned up.
  // Subdirectories are not searched.
  void ExpectNoTemporaryFiles() {
    for (const auto& entry : fs::directory_iterator(directory_)) {
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
  }

  static mode_t Mode(const fs::path& path) {
    // Zeroed, so a failed stat yields mode 0, which does not match the 0600 the tests expect.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  test::TempDir temp_;
  fs::path directory_;
  fs::path work_;
  fs::path socket_;
  std::string pipe_;
  // Null until StartWorker, which also sets socket_.
  std::unique_ptr<platform::Process> worker_;
};

// Follows one session through its whole life. The order matters: "ready" is accepted only before
// the start, "read" only after it, and a second start is refused.
TEST_F(WorkerE2E, ReadyStartReadAndExitAfterTheChild) {
  StartWorker();
  Json ready = Send(Json{{"operation", "ready"}});
  EXPECT_TRUE(ready["success"].get<bool>());
  EXPECT_EQ(ready["session"]["state"], "starting");
  // No child has run yet, so the date is the earliest one and not a real time of change.
  EXPECT_EQ(ready["session"]["updatedAt"], "0001-01-01T00:00:00+00:00");
  EXPECT_EQ(Send(Json{{"operation", "read"}})["errorCode"], "session_not_started");

  // The sleep keeps the child alive during the exchanges below, yet ends early enough for the
  // eight-second wait at the end.
  Json started = Start({"sh", "-c", "echo hi; sleep 2"});
  ASSERT_TRUE(started["success"].get<bool>()) << started.dump();
  EXPECT_EQ(started["session"]["state"], "running");
  EXPECT_GT(started["session"]["processId"].get<int>(), 0);
  EXPECT_EQ(started["session"]["id"], directory_.filename().string());
  // Answers leave the structured screen out unless it is asked for; the stored file includes it.
  EXPECT_FALSE(started["session"].contains("screen"));
  // snapshot.json said "running" before the answer left.
  Json stored = StoredSnapshot();
  EXPECT_EQ(stored["state"], "running");
  EXPECT_TRUE(stored.contains("screen"));

  Json second = Start({"sh", "-c", "echo again"});
  EXPECT_FALSE(second["success"].get<bool>());
  EXPECT_EQ(second["errorCode"], "invalid_operation");
  EXPECT_EQ(second["error"], "Unsupported session operation 'start'.");
  // An error answer carries a blank session, not the one that is running.
  EXPECT_EQ(second["session"]["id"], "");
  Json ready_again = Send(Json{{"operation", "ready"}});
  EXPECT_EQ(ready_again["error"], "Unsupported session operation 'ready'.");

  Json read = ReadUntil("hi");
  EXPECT_EQ(read["session"]["text"], "hi");
  EXPECT_GT(read["session"]["version"].get<int64_t>(), 0);

  Json resize = Send(Json{{"operation", "resize"}, {"width", 501}, {"height", 24}});
  EXPECT_EQ(resize["errorCode"], "invalid_request");
  EXPECT_EQ(resize["error"], "Terminal dimensions must be 1-500. (Parameter 'width')");

  // Nobody asks anything more: the worker ends on its own after the child.
  ASSERT_TRUE(WaitForWorkerExit(8s));
  EXPECT_EQ(worker_->ExitCode(), 0);
  stored = StoredSnapshot();
  EXPECT_EQ(stored["state"], "exited");
  EXPECT_EQ(stored["exitCode"], 0);
  EXPECT_EQ(stored["text"], "hi");
  // The final snapshot has an expiry time, written with a numeric UTC offset and not with "Z".
  auto expires = stored["expiresAt"].get<std::string>();
  EXPECT_TRUE(expires.ends_with("+00:00")) << expires;
  EXPECT_FALSE(fs::exists(socket_)) << "a worker that stopped serving leaves no socket";
  ExpectNoTemporaryFiles();
  EXPECT_EQ(Mode(directory_ / "snapshot.json"), 0600u);
  EXPECT_EQ(Mode(directory_ / "host.log"), 0600u);
}

// A SIGTERM to the worker must not lose the session: the child is ended, its screen and exit code
// are stored, and only then does the worker exit. The state is "exited" here, while a stop request
// gives "stopped".
TEST_F(WorkerE2E, TerminationStillWritesTheFinalSnapshot) {
  StartWorker();
  ASSERT_TRUE(Start({"sh", "-c", "echo waiting; sleep 30"})["success"].get<bool>());
  ReadUntil("waiting");
  ::kill(worker_->Pid(), SIGTERM);
  ASSERT_TRUE(WaitForWorkerExit(5s));
  Json stored = StoredSnapshot();
  EXPECT_EQ(stored["state"], "exited");
  // SIGHUP is 1, so this is 129: the child died of the hangup and did not finish its 30-second
  // sleep.
  EXPECT_EQ(stored["exitCode"], 128 + SIGHUP);
  EXPECT_EQ(stored["text"], "waiting");
  EXPECT_FALSE(stored["expiresAt"].is_null());
  ExpectNoTemporaryFiles();
}

// The answer to a stop already holds the final state, text and exit code, so the client needs no
// further read, which could not be served anyway.
TEST_F(WorkerE2E, StopAnswersWithTheFinalStateAndEndsServing) {
  StartWorker();
  ASSERT_TRUE(Start({"sh", "-c", "echo up; sleep 30"})["success"].get<bool>());
  ReadUntil("up");
  Json stop = Send(Json{{"operation", "stop"}});
  ASSERT_TRUE(stop["success"].get<bool>()) << stop.dump();
  EXPECT_EQ(stop["session"]["state"], "stopped");
  EXPECT_EQ(stop["session"]["exitCode"], 128 + SIGHUP);
  EXPECT_EQ(stop["session"]["text"], "up");
  EXPECT_FALSE(stop["session"]["expiresAt"].is_null());
  ASSERT_TRUE(WaitForWorkerExit(5s));
  EXPECT_EQ(StoredSnapshot()["state"], "stopped");
  // The socket no longer accepts connections, so SendLine returns null.
  EXPECT_TRUE(Send(Json{{"operation", "read"}}).is_null());
}

TEST_F(WorkerE2E, BadLinesAfterTheStartGetAnErrorAndServingGoesOn) {
  StartWorker();
  ASSERT_TRUE(Start({"sh", "-c", "echo alive; sleep 30"})["success"].get<bool>());
  // Names are case-sensitive: "Read" is an unknown operation, and "Operation" is an ignored
  // property that leaves the operation empty. The raw value "1" is half of a two-digit hexadecimal
  // byte; compare "7f" in the input test.
  struct Case {
    const char* line;
    const char* code;
  } cases[] = {
      {"{not json", "invalid_request"},
      {"null", "invalid_request"},
      {R"({"operation":"read","waitMs":"x"})", "invalid_request"},
      {R"({"operation":"Read"})", "invalid_operation"},
      {R"({"Operation":"read"})", "invalid_operation"},
      {R"({"operation":"send"})", "unsupported_key"},
      {R"({"operation":"send","inputs":[{"type":"raw","value":"1"}]})", "invalid_request"},
      {R"({"operation":"capture"})", "invalid_request"},
  };
  for (const Case& c : cases) {
    Json answer = SendLine(c.line);
    ASSERT_TRUE(answer.is_object()) << c.line;
    EXPECT_FALSE(answer["success"].get<bool>()) << c.line;
    EXPECT_EQ(answer["errorCode"], c.code) << c.line;
    // The blank session of an error answer reads "starting" although the child is running. The
    // read after the loop shows that the real state is untouched.
    EXPECT_EQ(answer["session"]["state"], "starting") << c.line;
  }
  EXPECT_EQ(SendLine("null")["error"], "The managed session request was empty.");
  EXPECT_EQ(SendLine(R"({"Operation":"read"})")["error"], "Unsupported session operation ''.");
  EXPECT_EQ(ReadUntil("alive")["session"]["state"], "running");
}

TEST_F(WorkerE2E, ASilentClientIsDroppedAfterFiveSecondsAndOthersWait) {
  StartWorker();
  ASSERT_TRUE(Start({"sh", "-c", "sleep 30"})["success"].get<bool>());
  // Connects and sends nothing, which occupies the worker because it serves one connection at a
  // time.
  int silent = Connect(socket_);
  ASSERT_GE(silent, 0);
  auto begin = std::chrono::steady_clock::now();
  // A second client queues behind the silent one and is served once the
  // worker gives up on it.
  Json read = Send(Json{{"operation", "read"}}, 10s);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(read["success"].get<bool>());
  // The worker's five seconds may start slightly before the clock of this test does, so the lower
  // bound allows half a second. The upper bound stays below the ten-second limit of Send, so a
  // timeout cannot pass for an answer.
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 8s);
  EXPECT_EQ(ReadLine(silent, 1s), "") << "the silent client gets no answer";
  ::close(silent);
  EXPECT_NE(ReadAll(directory_ / "host.log").find("did not arrive within 5 seconds"), std::string::npos);
}

TEST_F(WorkerE2E, ClientsThatCloseWithoutARequestGetNothing) {
  StartWorker();
  // Such connections must not count as a start or use up the "ready" state, which is still
  // accepted afterwards.
  for (int i = 0; i < 3; ++i) ::close(Connect(socket_));
  EXPECT_TRUE(Send(Json{{"operation", "ready"}})["success"].get<bool>());
}

TEST_F(WorkerE2E, PeersOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  StartWorker();
  // Filled in before the fork, so the child has no strings to build.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
  pid_t child = fork();
  if (child == 0) {
    // Another user, still allowed through the 0700 directory, so that only
    // the worker's own check can refuse it.
    prctl(PR_SET_KEEPCAPS, 1);
    // Groups change first, because without the root user id the process may no longer change them.
    // Exit codes from 2 up mean that the set-up failed and the test is skipped; 0 means no answer,
    // 1 an answer.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    // PR_SET_KEEPCAPS preserves the permitted capabilities across the user change, but the
    // effective ones are cleared. capset turns on again just the two that get past directory
    // permissions.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    data[0].effective = data[0].permitted = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if (syscall(SYS_capset, &header, data) != 0) _exit(3);
    // Only system calls from here: this is a forked copy of the test.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(4);
    static const char kLine[] = "{\"operation\":\"ready\"}\n";
    if (::write(fd, kLine, sizeof kLine - 1) < 0) _exit(5);
    pollfd p{fd, POLLIN, 0};
    char byte;
    // A closed connection also makes poll report the socket as readable, so only a byte that is
    // really read counts as an answer.
    bool answered = ::poll(&p, 1, 5000) > 0 && ::read(fd, &byte, 1) > 0;
    // _exit skips destructors and exit handlers; otherwise the child could clean up the fixture's
    // directory under the parent.
    _exit(answered ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 2) GTEST_SKIP() << "cannot act as another user here (" << WEXITSTATUS(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer";
  EXPECT_NE(ReadAll(directory_ / "host.log").find("Refused a session connection"), std::string::npos);
  EXPECT_TRUE(Send(Json{{"operation", "ready"}})["success"].get<bool>());
}

TEST_F(WorkerE2E, InputReachesTheChildInTheModesItAskedFor) {
  StartWorker();
  // The program turns bracketed paste on and dumps the next 16 bytes it
  // reads, unchanged, in hexadecimal.
  ASSERT_TRUE(Start({"sh", "-c",
                     "printf '\\033[?2004h'; stty raw -echo; printf 'ready\\r\\n'; "
                     "head -c 16 | od -An -tx1 | tr -d ' \\n'; printf '\\r\\nend'; sleep 5"})["success"]
                  .get<bool>());
  // "ready" is printed after paste mode is on and the terminal is raw. Sent earlier, the paste
  // could go out without its markers, and ctrl+c would interrupt the child instead of arriving as
  // a byte.
  ReadUntil("ready");
  Json send = Send(Json{{"operation", "send"},
                        {"inputs", Json::array({Json{{"type", "paste"}, {"value", "a\x1b[201~b"}},
                                                Json{{"type", "key"}, {"value", "ctrl+c"}},
                                                Json{{"type", "raw"}, {"value", "7f"}}})}});
  ASSERT_TRUE(send["success"].get<bool>()) << send.dump();
  // "ready" is on the screen, but a successful send answers without the text; a read is needed to
  // get it.
  EXPECT_EQ(send["session"]["text"], "");
  Json read = ReadUntil("end");
  // The 16 bytes are ESC[200~ (6), "a" and "b" (2), ESC[201~ (6), 03 for ctrl+c and 7f from the
  // raw input. The end marker inside the pasted value is gone, so pasted text cannot close the
  // paste early.
  EXPECT_NE(read["session"]["text"].get<std::string>().find("1b5b3230307e61621b5b3230317e037f"), std::string::npos)
      << read["session"]["text"];
}

TEST_F(WorkerE2E, ReadsHoldAtMostOneHundredMilliseconds) {
  StartWorker();
  ASSERT_TRUE(Start({"sh", "-c", "echo still; sleep 30"})["success"].get<bool>());
  int64_t version = ReadUntil("still")["session"]["version"].get<int64_t>();
  auto begin = std::chrono::steady_clock::now();
  // The child is asleep and the version is current, so nothing can end the wait but the worker's
  // own cap. An answer well under two seconds shows that the requested 5000 ms was cut down.
  Json held = Send(Json{{"operation", "read"}, {"waitMs", 5000}, {"sinceVersion", version}});
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(held["success"].get<bool>());
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  // A different version is answered at once, with the structured screen
  // when asked.
  Json at_once = Send(Json{{"operation", "read"}, {"waitMs", 5000}, {"sinceVersion", version + 100},
                           {"includeStructuredScreen", true}});
  ASSERT_TRUE(at_once["session"].contains("screen"));
  // One flat list of 1,920 cells, blank positions included.
  EXPECT_EQ(at_once["session"]["screen"]["cells"].size(), 80u * 24u);
}

TEST_F(WorkerE2E, CaptureWritesSvgRelativeToTheWorkersDirectory) {
  StartWorker();
  ASSERT_TRUE(Start({"sh", "-c", "echo captured; sleep 30"})["success"].get<bool>());
  ReadUntil("captured");
  Json capture = Send(Json{{"operation", "capture"}, {"outputPath", "shots/deep/x.svg"}});
  ASSERT_TRUE(capture["success"].get<bool>()) << capture.dump();
  // The folders shots and deep did not exist: the capture creates missing parent directories.
  std::string svg = ReadAll(work_ / "shots" / "deep" / "x.svg");
  EXPECT_TRUE(svg.starts_with("<svg")) << svg.substr(0, 80);
  EXPECT_NE(svg.find("captured"), std::string::npos);

  // A crop travels with the request and shapes the picture.
  Json cropped = Send(Json{{"operation", "capture"},
                           {"outputPath", (work_ / "cropped.svg").string()},
                           {"renderOptions", Json{{"crop", Json{{"top", Json{{"value", 1}, {"unit", 1}}}}}}}});
  ASSERT_TRUE(cropped["success"].get<bool>()) << cropped.dump();
  // echo put the word on the first row, and cropping the top takes that row out of the picture.
  EXPECT_EQ(ReadAll(work_ / "cropped.svg").find("captured"), std::string::npos);

  ::chmod(work_.c_str(), 0500);
  Json denied = Send(Json{{"operation", "capture"}, {"outputPath", "denied.svg"}});
  ::chmod(work_.c_str(), 0700);
  // Root is not held back by directory permissions, so the refusal can be checked only for other
  // users. The mode is restored before this check, so the directory can be removed afterwards.
  if (geteuid() != 0) {
    EXPECT_EQ(denied["errorCode"], "permission_denied") << denied.dump();
  }
}

TEST_F(WorkerE2E, StoredSnapshotsNeverGoBackAndCatchUpWithTheScreen) {
  StartWorker();
  ASSERT_TRUE(
      Start({"sh", "-c", "i=0; while [ $i -lt 400 ]; do echo line $i; i=$((i+1)); done; echo done; sleep 30"})["success"]
          .get<bool>());
  int64_t last = -1;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    Json stored = StoredSnapshot();
    int64_t version = stored["version"].get<int64_t>();
    // Equal versions are fine: the file may be read several times between two writes.
    EXPECT_GE(version, last);
    last = version;
    if (stored["text"].get<std::string>().ends_with("done")) break;
  }
  Json read = Send(Json{{"operation", "read"}});
  // After "done" the child only sleeps, so the screen's version stands still. A lower stored
  // version would mean that the last change was never written.
  EXPECT_EQ(last, read["session"]["version"].get<int64_t>()) << "the debounced write carries the last change";
  ExpectNoTemporaryFiles();
}

TEST_F(WorkerE2E, AFailedSnapshotWriteIsLoggedAndServingGoesOn) {
  StartWorker();
  // The child blocks in read until input comes, so its next output happens after the file has been
  // blocked.
  ASSERT_TRUE(Start({"sh", "-c", "read x; echo got $x; sleep 30"})["success"].get<bool>());
  // A directory in the way makes the rename over snapshot.json fail.
  fs::remove(directory_ / "snapshot.json");
  fs::create_directories(directory_ / "snapshot.json" / "blocker");
  // The carriage return acts as Enter and completes the line the child is waiting for.
  ASSERT_TRUE(Send(Json{{"operation", "send"}, {"text", "one\r"}})["success"].get<bool>());
  EXPECT_EQ(ReadUntil("got one")["session"]["state"], "running");
  // Writes are delayed, so the message may come after the answer; up to 250 rounds of 20 ms give
  // it five seconds.
  for (int i = 0; i < 250; ++i) {
    if (ReadAll(directory_ / "host.log").find("Could not persist managed session snapshot: ") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(ReadAll(directory_ / "host.log").find("Could not persist managed session snapshot: "), std::string::npos);
  ExpectNoTemporaryFiles();
  // Once the way is clear the next change is written.
  fs::remove_all(directory_ / "snapshot.json");
  // A resize changes the snapshot without any help from the child, and the new width identifies
  // the write.
  ASSERT_TRUE(Send(Json{{"operation", "resize"}, {"width", 60}, {"height", 20}})["success"].get<bool>());
  for (int i = 0; i < 250 && !fs::is_regular_file(directory_ / "snapshot.json"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::is_regular_file(directory_ / "snapshot.json"));
  EXPECT_EQ(StoredSnapshot()["width"], 60);
}

// A program that cannot be run ends the worker with exit code 1. The client gets no error answer,
// just a closed connection, which SendLine turns into null; the reason is found only in host.log.
TEST_F(WorkerE2E, AFailedStartEndsTheWorkerWithItsReasonInTheLog) {
  StartWorker();
  Json answer = Start({"/nonexistent/program"});
  EXPECT_TRUE(answer.is_null()) << answer.dump();
  ASSERT_TRUE(WaitForWorkerExit(5s));
  EXPECT_EQ(worker_->ExitCode(), 1);
  EXPECT_NE(ReadAll(directory_ / "host.log").find("/nonexistent/program"), std::string::npos);
}

}  // namespace
}  // namespace scrivette::session
