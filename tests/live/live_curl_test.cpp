// The built program's live server answered with curl, and its start-up
// messages.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/live_support.h"
#include "platform/process.h"

namespace scrivette {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

// The program with its standard input held open (the recorder ends the
// session at the end of its input) and its standard error watched.
class LiveProcess {
 public:
  // The callback captures this and may run while the test thread reads err_, so both sides take
  // the mutex. It also ties the object to its address, which is why it must not be moved or copied
  // once started.
  explicit LiveProcess(std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.file = kProgram;
    options.args = std::move(args);
    options.pipe_stdin = true;
    options.on_stderr = [this](std::string_view text) {
      std::lock_guard<std::mutex> lock(mutex_);
      err_ += text;
    };
    process_ = platform::Process::Start(options);
  }
  // Covers a test that leaves early on a failed assertion: without the kill, the server and its 60
  // second sleep would live on and keep the port.
  ~LiveProcess() {
    if (!process_->HasExited()) process_->KillGroup(SIGKILL);
  }
  // Polls every 20 ms until the text shows up, the program exits or the time is over. Returns
  // false instead of failing, so that the caller can print what was received.
  bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        // Held only for the search. Keeping the lock during the sleep would block the callback
        // that delivers the awaited text.
        std::lock_guard<std::mutex> lock(mutex_);
        if (err_.find(text) != std::string::npos) return true;
      }
      if (process_->HasExited()) break;
      std::this_thread::sleep_for(20ms);
    }
    // One last look, since text may have arrived between the previous search and the exit or
    // timeout that ended the loop.
    std::lock_guard<std::mutex> lock(mutex_);
    return err_.find(text) != std::string::npos;
  }
  // Ends the session the way a closed terminal does.
  int EndInput() {
    process_->CloseStdin();
    return process_->Wait();
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
  }
  platform::Process& process() { return *process_; }

 private:
  std::mutex mutex_;
  std::string err_;
  // Declared last so that it is destroyed first, while the mutex and string its callback uses
  // still exist.
  std::unique_ptr<platform::Process> process_;
};

// -i puts the status line and headers in front of the body, so tests can compare the raw response.
// The exit code is dropped on purpose: the event stream is cut off by a time limit, which curl
// reports as an error although the output is wanted. A refused connection gives an empty string,
// which fails the comparisons.
std::string Curl(std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.file = "curl";
  options.args = {"-s", "-i"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  return platform::RunProcess(options, {}, {}, 30s).stdout_text;
}

class LiveCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!platform::FindExecutable("curl")) GTEST_SKIP() << "curl is not installed";
  }
};

TEST_F(LiveCurlTest, EveryRouteOnALiveRun) {
  const int port = live::test::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  LiveProcess live({"live-server", "127.0.0.1:" + std::to_string(port), "--", "sh", "-c",
                    "echo curl-checks; sleep 60"});
  // The closing slash and newline matter: they show that the line is complete and that the port is
  // not just the start of a longer number.
  ASSERT_TRUE(live.WaitForErr("Live terminal: " + base + "/\n")) << live.err();

  EXPECT_EQ(Curl({base + "/health"}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}");
  EXPECT_EQ(Curl({base + "/missing"}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot found");
  std::string page = Curl({base + "/"});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // stops before the length, which changes with the page.
  EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u);
  EXPECT_NE(page.find("new EventSource('/events')"), std::string::npos);
  std::string settings = Curl({base + "/settings"});
  EXPECT_EQ(settings.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0), 0u);
  EXPECT_NE(settings.find("<title>Terminal display settings</title>"), std::string::npos);

  // The first picture is rendered once the screen has held still.
  std::string snapshot;
  // Up to 100 tries with 50 ms between them, so at least five seconds of patience. The surrounding
  // markup makes sure the text was drawn as an element of its own, not merely quoted as part of
  // the command.
  for (int i = 0; i < 100 && snapshot.find(">curl-checks</text>") == std::string::npos; ++i) {
    snapshot = Curl({base + "/snapshot.svg"});
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(snapshot.rfind("HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml; charset=utf-8\r\nContent-Length: ", 0), 0u);
  EXPECT_NE(snapshot.find(">curl-checks</text>"), std::string::npos);

  // The stream has no end of its own, so --max-time closes it after three seconds; -N turns off
  // curl's output buffering. The heartbeat checked below has to arrive within that time.
  std::string events = Curl({"-N", "--max-time", "3", base + "/events"});
  EXPECT_EQ(events.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
                         "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\nevent: background\ndata: <svg ", 0),
            0u)
      << events.substr(0, 300);
  // The leading blank line is what ends an event in a stream of this type, so these searches also
  // check that the previous event was closed properly.
  EXPECT_NE(events.find("\n\nevent: window\ndata: <svg "), std::string::npos);
  EXPECT_NE(events.find("\n\nevent: text\ndata: <svg "), std::string::npos);
  EXPECT_NE(events.find(">curl-checks</text>"), std::string::npos);
  EXPECT_NE(events.find("\n\nevent: heartbeat\ndata: ping\n\n"), std::string::npos);

  // The command still has most of its sleep left, so a zero here shows that closing the input ends
  // the session cleanly without waiting for it.
  EXPECT_EQ(live.EndInput(), 0);
}

TEST_F(LiveCurlTest, StartUpRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const int busy_port = live::test::FreePort();
  LiveProcess busy({"live-server", "127.0.0.1:" + std::to_string(busy_port), "--", "sleep", "60"});
  // The port has to be taken before the last case tries it, or that case would start a server
  // instead of being refused.
  ASSERT_TRUE(busy.WaitForErr("Live terminal: "));
  // 0 and 65536 lie just outside the accepted range on either side. The .invalid domain is
  // reserved and never resolves, so that case doesn't depend on the network.
  for (const Case& c : std::vector<Case>{
           {{"live-server", "0"}, "live-server port must be between 1 and 65535.\n"},
           {{"live-server", "65536"}, "live-server port must be between 1 and 65535.\n"},
           {{"live-server", "no-such-host.invalid:8080"},
            "live-server host 'no-such-host.invalid' is not a valid IP address or host name.\n"},
           {{"live-server", "127.0.0.1:" + std::to_string(busy_port)},
            "Unable to listen on http://127.0.0.1:" + std::to_string(busy_port) +
                "/: Address already in use\n"}}) {
    platform::ProcessOptions options;
    options.file = kProgram;
    options.args = c.args;
    platform::ProcessResult result = platform::RunProcess(options, {}, {}, 30s);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    // Compared whole, so a second message or a stray warning fails the test too.
    EXPECT_EQ(result.stderr_text, c.message);
    // Nothing was drawn on the terminal.
    EXPECT_EQ(result.stdout_text, "");
  }
  // The server that held the port must have survived the rival's attempt and still end normally.
  EXPECT_EQ(busy.EndInput(), 0);
}

// A host name listens on the first IPv4 address it resolves to, and the
// listening line shows that address rather than the name.
TEST_F(LiveCurlTest, HostNameListensOnItsAddress) {
  const int port = live::test::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  LiveProcess live({"live-server", "localhost:" + std::to_string(port), "--", "sleep", "60"});
  ASSERT_TRUE(live.WaitForErr("Live terminal: " + base + "/\n")) << live.err();
  EXPECT_EQ(Curl({base + "/health"}),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}");
  EXPECT_EQ(live.EndInput(), 0);
  // Read after the program has ended, so the search covers everything it wrote to standard error.
  EXPECT_EQ(live.err().find("localhost"), std::string::npos);
}

TEST_F(LiveCurlTest, DefaultsToLoopback) {
  // The default port may be taken on a shared machine; the listening line
  // still names the loopback address whichever way it goes.
  LiveProcess live({"live-server", "--", "sleep", "60"});
  // Matches both outcomes: the listening line when the port is free, and the "Unable to listen on"
  // message when it isn't.
  ASSERT_TRUE(live.WaitForErr("http://127.0.0.1:38473/")) << live.err();
  // The exit code is ignored because it depends on which of the two happened.
  live.EndInput();
}

}  // namespace
}  // namespace scrivette
