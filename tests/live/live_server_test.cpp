// The whole live server in-process: the recorder runs a command (without
// the host console, as for a tmux pane) while clients watch.
#include "live/live_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "live/live_support.h"

namespace scrivette::live {
namespace {

using namespace std::chrono_literals;
using test::EventReader;

// Runs the server on a thread of its own for the lifetime of the object. The destructor asks it to
// stop and joins it, so a test that leaves early through a failed ASSERT still cleans up.
class RunningServer {
 public:
  // Blocks until the server reports its port, for ten seconds at most. If it never does, port()
  // stays 0, which is why tests check it first.
  explicit RunningServer(AppOptions options) {
    LiveServerSeams seams;
    // Called on the server's thread, with the promise carrying the port across. A promise can be
    // set only once, so the server must report its port just once per run.
    seams.on_listening = [this](int port) { listening_.set_value(port); };
    thread_ = std::thread([this, options = std::move(options), seams] {
      // The exit code is stored before the flag, so whoever sees done_ as true also reads the
      // final code.
      code_ = RunLiveServer(options, stop_.get_token(), seams);
      done_ = true;
    });
    auto future = listening_.get_future();
    if (future.wait_for(10s) == std::future_status::ready) port_ = future.get();
  }
  ~RunningServer() {
    stop_.request_stop();
    thread_.join();
  }
  int port() const { return port_; }
  // Polls instead of joining, so a server that hangs fails the test at the timeout. It does not
  // ask the server to stop.
  bool WaitForEnd(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done_;
  }
  void Cancel() { stop_.request_stop(); }
  int code() const { return code_; }

 private:
  std::promise<int> listening_;
  std::stop_source stop_;
  std::atomic<bool> done_{false};
  // Starts at -1 so that a run that has not finished cannot pass for exit code 0.
  std::atomic<int> code_{-1};
  int port_ = 0;
  std::thread thread_;
};

// A fixed size of 40 by 10, with no resizing or host console, keeps the output independent of the
// terminal the tests run in.
AppOptions Options(std::vector<std::string> command) {
  AppOptions options;
  options.command_kind = CommandKind::kLiveServer;
  options.port = test::FreePort();
  options.command_args = std::move(command);
  options.use_host_console = false;
  options.resize = false;
  options.width = 40;
  options.height = 10;
  options.auto_width = false;
  options.auto_height = false;
  return options;
}

// Searches all text events so far, not just the latest. Needles such as ">tick5</text>" include
// the markup around them, so the text must end its element exactly there.
bool SawText(EventReader& reader, const std::string& needle) {
  for (const auto& event : reader.events()) {
    if (event.name == "text" && event.data.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(LiveServerTest, TenClientsAtOnceGetEveryUpdate) {
  // The first pause gives all ten clients time to connect before any output, and the last keeps
  // the server up while the final tick is delivered.
  RunningServer server(Options(
      {"sh", "-c", "sleep 1.5; for i in 1 2 3 4 5; do echo tick$i; sleep 0.4; done; sleep 0.5"}));
  ASSERT_GT(server.port(), 0);
  std::vector<std::unique_ptr<EventReader>> readers;
  for (int i = 0; i < 10; ++i) readers.push_back(std::make_unique<EventReader>(server.port()));
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (auto& reader : readers) {
      // The readers take turns of at most about 5 ms each, so a silent one delays a full round of
      // ten by little.
      reader->Pump(5ms);
      all = all && SawText(*reader, ">tick5</text>");
    }
    if (all) break;
  }
  for (size_t i = 0; i < readers.size(); ++i) {
    for (int tick = 1; tick <= 5; ++tick) {
      // Five lines fit on the ten-row screen, so a later text still holds the earlier ticks. A
      // client whose updates were merged therefore passes too.
      EXPECT_TRUE(SawText(*readers[i], ">tick" + std::to_string(tick) + "</text>"))
          << "client " << i << " tick " << tick;
    }
    // The first events of each stream are the three layers in order.
    ASSERT_GE(readers[i]->events().size(), 3u);
    EXPECT_EQ(readers[i]->events()[0].name, "background");
    EXPECT_EQ(readers[i]->events()[1].name, "window");
    EXPECT_EQ(readers[i]->events()[2].name, "text");
  }
  // The command ends, the server ends, and every stream is closed.
  ASSERT_TRUE(server.WaitForEnd(15s));
  EXPECT_EQ(server.code(), 0);
  for (auto& reader : readers) {
    EXPECT_TRUE(reader->PumpUntil([&] { return reader->client().closed(); }, 5s));
  }
}

TEST(LiveServerTest, CancellingEndsTheRunWithExitCodeZeroAndClosesStreams) {
  RunningServer server(Options({"sh", "-c", "echo waiting; sleep 30"}));
  ASSERT_GT(server.port(), 0);
  EventReader reader(server.port());
  // Seeing the output first makes sure the command is running, so the cancel hits a live run and
  // not one still starting.
  ASSERT_TRUE(reader.PumpUntil([&] { return SawText(reader, ">waiting</text>"); }));
  auto cancelled = std::chrono::steady_clock::now();
  server.Cancel();
  ASSERT_TRUE(server.WaitForEnd(10s));
  EXPECT_EQ(server.code(), 0);
  // The command would sleep for 30 seconds, so ending within 8 shows that the server did not wait
  // for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 8s);
  EXPECT_TRUE(reader.PumpUntil([&] { return reader.client().closed(); }, 5s));
}

TEST(LiveServerTest, PaneRepaintsCarryNoCursor) {
  // The command prints and then sleeps, so the screen stays the same while the stream and the
  // snapshot are read. The two servers differ in tmux_action and port only.
  AppOptions options = Options({"sh", "-c", "printf 'pane text'; sleep 30"});
  options.tmux_action = 1;
  RunningServer server(options);
  ASSERT_GT(server.port(), 0);
  EventReader reader(server.port());
  ASSERT_TRUE(reader.PumpUntil([&] { return SawText(reader, ">pane text</text>"); }));
  std::string snapshot = test::Get(server.port(), "/snapshot.svg");

  AppOptions plain = Options({"sh", "-c", "printf 'pane text'; sleep 30"});
  RunningServer with_cursor(plain);
  EventReader cursor_reader(with_cursor.port());
  ASSERT_TRUE(cursor_reader.PumpUntil([&] { return SawText(cursor_reader, ">pane text</text>"); }));
  std::string cursor_snapshot = test::Get(with_cursor.port(), "/snapshot.svg");

  auto last_text = [](EventReader& r) {
    std::string text;
    for (const auto& event : r.events()) {
      if (event.name == "text") text = event.data;
    }
    return text;
  };
  // The same screen; only the cursor differs.
  EXPECT_NE(last_text(reader), last_text(cursor_reader));
  // Drawing the cursor adds markup, so with equal screens the output without it must be the
  // shorter one, in the stream as well as in the snapshot.
  EXPECT_LT(last_text(reader).size(), last_text(cursor_reader).size());
  EXPECT_LT(snapshot.size(), cursor_snapshot.size());
}

}  // namespace
}  // namespace scrivette::live
