// The HTTP side, the event streams and the frame timing of the live server,
// without a recorder: frames are published by the test.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "common/errors.h"
#include "live/live_frames.h"
#include "live/live_http.h"
#include "live/live_sse.h"
#include "live/live_state.h"
#include "live/live_support.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette::live {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using test::Client;
using test::EventReader;
using test::Get;

// Each call makes a new string object, so two layers with equal text never share a pointer. Tests
// that publish the same text twice rely on the server seeing it as unchanged all the same.
SvgText Svg(const std::string& text) { return std::make_shared<const std::string>(text); }

// Runs the text through a real 20 by 3 terminal and returns a copy of its buffer, since the
// emulator itself is gone when the function returns.
std::shared_ptr<ScreenBuffer> Screen(const std::string& text) {
  TerminalEmulator emulator(20, 3, Theme::Dark());
  emulator.Parser().Process(text);
  return std::shared_ptr<ScreenBuffer>(emulator.Buffer().Clone());
}

// A server on a free loopback port, served on a thread of its own.
class ServerFixture : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which is read back below. The acceptor is bound and
  // listening once constructed, so a test may connect as soon as the constructor returns, even if
  // the accept loop has not run yet.
  ServerFixture()
      : io_(std::make_unique<asio::io_context>()),
        acceptor_(std::make_unique<tcp::acceptor>(
            *io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        layers_(CreateLayerOptions(AppOptions{})),
        server_(std::make_unique<LiveHttpServer>(*io_, state_, layers_, "LIVE-PAGE \u00e9",
                                                 "SETTINGS-PAGE")) {
    port_ = acceptor_->local_endpoint().port();
    // The accept loop has to be queued before the thread starts: run() returns at once when the
    // context has no work.
    asio::co_spawn(*io_, server_->AcceptLoop(*acceptor_), asio::detached);
    thread_ = std::thread([this] { io_->run(); });
  }
  // The shutdown is posted to the I/O thread, so it cannot run at the same time as the server's
  // own handlers there. Waiting on the promise keeps the captured locals alive until the posted
  // task is through with them.
  ~ServerFixture() override {
    std::promise<void> stopped;
    asio::post(*io_, [&] {
      asio::error_code ignored;
      acceptor_->close(ignored);
      server_->Stop();
      for (const auto& client : state_.TakeClients()) client->Close();
      stopped.set_value();
    });
    stopped.get_future().wait();
    // Leaves the cancelled accept and the closed streams a moment to unwind on the running
    // context. Whatever is still left is destroyed with the context below.
    std::this_thread::sleep_for(50ms);
    io_->stop();
    thread_.join();
    // The acceptor before its context; tasks left in the context before the
    // server they belong to.
    acceptor_.reset();
    io_.reset();
    server_.reset();
  }

  // Publishes from the test's thread while the server reads the state on the I/O thread. Tests
  // pass a null background when the size has not changed, and a real one for the first frame and
  // for a size change.
  void Publish(const std::string& screen_text, SvgText background, SvgText window, SvgText text) {
    PublishFrame(state_, Screen(screen_text), std::move(background), std::move(window),
                 std::move(text));
  }

  // The order of these members matters: the acceptor and the server are built on the context, and
  // the server is also handed the state and the layer options, so it comes after all of them.
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  LiveServerState state_;
  LayerOptions layers_;
  std::unique_ptr<LiveHttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// Sends raw request bytes and compares the whole answer, so a changed header, header order or
// length shows up as a failure.
TEST_F(ServerFixture, RoutesAnswerWithExactHeads) {
  struct Case {
    std::string request;
    std::string response;
  };
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot found";
  // The page is 11 characters but 12 bytes: "LIVE-PAGE " takes 10 and the accented letter takes 2
  // in UTF-8.
  const std::string live_page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\n\r\nLIVE-PAGE "
      "\u00e9";
  // The cases fix how lenient the parsing is: the method is not looked at, a request line without
  // a path means "/", and bare line feeds and repeated spaces are accepted. The path itself must
  // match exactly, so another letter case, a trailing slash or a query string gives 404.
  for (const Case& c : std::vector<Case>{
           {"GET /health HTTP/1.1\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}"},
           {"GET /snapshot.svg HTTP/1.1\r\n\r\n",
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 35\r\n\r\nNo terminal frame is available yet."},
           {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", live_page},
           {"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", live_page},
           {"GET\r\n\r\n", live_page},
           {"GET  /health  HTTP/1.1\n\n",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}"},
           {"GET /settings HTTP/1.1\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 13\r\n\r\nSETTINGS-PAGE"},
           {"GET /Settings HTTP/1.1\r\n\r\n", not_found},
           {"GET /events/ HTTP/1.1\r\n\r\n", not_found},
           {"GET /?fit=width HTTP/1.1\r\n\r\n", not_found},
           {"GET /nope HTTP/1.1\r\n\r\n", not_found}}) {
    // Each case needs its own connection, because the end of an answer is taken from the server
    // closing it. Were it left open, ReadToEnd would still return the data, but only after its
    // full timeout.
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    EXPECT_EQ(client.ReadToEnd(), c.response) << c.request;
  }
}

TEST_F(ServerFixture, SnapshotRendersTheLatestScreenWithTheCursor) {
  // The words "snap me" are in the screen only and in none of the three layers, so finding them in
  // the answer shows that the snapshot is drawn from the screen buffer.
  Publish("snap me", Svg("<bg/>"), Svg("<win/>"), Svg("<text/>"));
  std::string response = Get(port_, "/snapshot.svg");
  ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\nContent-Type: image/svg+xml; charset=utf-8\r\nContent-Length: ", 0), 0u);
  size_t body = response.find("\r\n\r\n") + 4;
  // The number starts 16 characters after the start of "Content-Length: ", and stoul stops at the
  // carriage return behind it.
  size_t length = std::stoul(response.substr(response.find("Content-Length: ") + 16));
  EXPECT_EQ(response.size() - body, length);
  EXPECT_NE(response.find(">snap me</text>"), std::string::npos);
  // This looks at the option the fixture was built with; the cursor is not searched for in the
  // picture.
  EXPECT_TRUE(layers_.snapshot.render_cursor);
}

TEST_F(ServerFixture, EventStreamStartsWithTheLatestLayersAndThenOnlyChanges) {
  // The background holds a CRLF on purpose: it goes out as two data lines, which the reader joins
  // with a plain line feed, hence the expected "<bg>\n</bg>".
  Publish("one", Svg("<bg>\r\n</bg>"), Svg("<win/>"), Svg("<text>1</text>"));
  EventReader reader(port_);
  ASSERT_TRUE(reader.PumpUntil([&] { return reader.events().size() >= 3; }));
  EXPECT_EQ(reader.head(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
            "Cache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_EQ(reader.events().size(), 3u);
  EXPECT_EQ(reader.events()[0].name, "background");
  EXPECT_EQ(reader.events()[0].data, "<bg>\n</bg>");
  EXPECT_EQ(reader.events()[1].name, "window");
  EXPECT_EQ(reader.events()[2].name, "text");
  EXPECT_EQ(state_.ClientCount(), 1u);

  // A new text only; then a new window only; then nothing new at all.
  Publish("two", nullptr, Svg("<win/>"), Svg("<text>2</text>"));
  // The window differs here while the text has equal content in a new string, so only the window
  // may be sent. The publish after it repeats both and must add nothing.
  Publish("two", nullptr, Svg("<win>2</win>"), Svg("<text>2</text>"));
  Publish("two", nullptr, Svg("<win>2</win>"), Svg("<text>2</text>"));
  ASSERT_TRUE(reader.PumpUntil([&] { return reader.events().size() >= 5; }));
  // The condition never holds, so this simply reads for 300 ms, giving a surplus event time to
  // arrive and spoil the comparison below.
  reader.PumpUntil([] { return false; }, 300ms);
  // One pass may carry both (window first), or two passes one each.
  std::vector<std::string> names;
  for (size_t i = 3; i < reader.events().size(); ++i) {
    // A heartbeat can fall in between at any time and says nothing about the layers, so it is left
    // out.
    if (reader.events()[i].name != "heartbeat") names.push_back(reader.events()[i].name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"text", "window"}));

  // A size change sends all three again.
  Publish("three", Svg("<bg2/>"), Svg("<win3/>"), Svg("<text>3</text>"));
  // The text is the last layer of a pass. Once it is the newest event, the two before it are the
  // background and window of the same pass.
  ASSERT_TRUE(reader.PumpUntil([&] {
    return !reader.events().empty() && reader.events().back().data == "<text>3</text>";
  }));
  size_t n = reader.events().size();
  EXPECT_EQ(reader.events()[n - 3].name, "background");
  EXPECT_EQ(reader.events()[n - 2].name, "window");
}

TEST_F(ServerFixture, HeartbeatsComeEveryTwoSeconds) {
  EventReader reader(port_);
  // At one heartbeat every two seconds the second is due after about four, so six seconds leaves
  // room for a slow machine.
  ASSERT_TRUE(reader.PumpUntil([&] { return reader.events().size() >= 2; }, 6s));
  // Nothing was published: the stream holds heartbeats only.
  for (const auto& event : reader.events()) {
    EXPECT_EQ(event.name, "heartbeat");
    EXPECT_EQ(event.data, "ping");
  }
  // The times are taken when the reader parses an event, not when the server sends it, so the
  // bound is looser than the two seconds themselves.
  auto gap = reader.times()[1] - reader.times()[0];
  EXPECT_GT(gap, 1500ms);
  // The 29 bytes are 17 for "event: heartbeat" with its line feed, 11 for "data: ping" with its
  // own, and 1 for the blank line that ends the event.
  EXPECT_EQ(FormatSseEvent("heartbeat", "ping").size(), 29u);
}

TEST_F(ServerFixture, ClientBeforeTheFirstFrameGetsNothingUntilTheFirstBroadcast) {
  EventReader reader(port_);
  // Waits until the server has registered the client; otherwise the silence checked below could
  // merely mean that the stream had not begun.
  ASSERT_TRUE(reader.PumpUntil([&] { return state_.ClientCount() == 1; }));
  // The wait is well short of the two-second heartbeat, so even a heartbeat should not have
  // arrived yet.
  reader.PumpUntil([] { return false; }, 300ms);
  EXPECT_TRUE(reader.events().empty());
  Publish("first", Svg("<bg/>"), Svg("<win/>"), Svg("<text/>"));
  ASSERT_TRUE(reader.PumpUntil([&] { return reader.events().size() >= 3; }));
  EXPECT_EQ(reader.events()[0].name, "background");
}

// The request is 16 bytes plus up to 20 headers of 1012 bytes each, about 20 KB, and never has the
// blank line that would end its head. The server has to give up on size alone.
TEST_F(ServerFixture, OversizedRequestIsDroppedUnanswered) {
  Client client(port_);
  client.Send("GET / HTTP/1.1\r\n");
  std::string header = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  for (int i = 0; i < 20; ++i) {
    // Once the server has closed the connection a send may fail, which is an expected way for this
    // loop to end.
    if (!client.Send(header)) break;
  }
  EXPECT_EQ(client.ReadToEnd(5s), "");
  // An empty result alone could also mean that the read timed out, so the close is checked
  // separately.
  EXPECT_TRUE(client.closed());
}

TEST_F(ServerFixture, StalledRequestIsDroppedAfterTheReadTimeLimit) {
  Client client(port_);
  // The blank line is missing, so the server keeps waiting for the rest of the head.
  client.Send("GET /health HTTP/1.1\r\nHost: x\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.ReadToEnd(LiveHttpServer::kRequestReadTimeout + 5s), "");
  EXPECT_TRUE(client.closed());
  // The server's time limit may have begun before `start` was taken, since the request had already
  // been sent by then. The second of slack covers that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, LiveHttpServer::kRequestReadTimeout - 1s);
}

// While a pass is writing a large layer, two newer texts arrive: only the
// newest is sent after it.
TEST_F(ServerFixture, SlowClientGetsOnlyTheNewestText) {
  Publish("base", Svg("<bg/>"), Svg("<win/>"), Svg("<text/>"));
  // A fixed receive buffer keeps the kernel from growing it to hold the
  // whole layer.
  EventReader reader(port_, 256 * 1024);
  // The first three events must be read before the large layer is published, so that the pass
  // under test starts with nothing else pending.
  ASSERT_TRUE(reader.PumpUntil([&] { return reader.events().size() >= 3; }));
  // More than the socket buffers hold (the sending side grows to 4 MB at
  // most): the pass is still writing it while the test publishes, since the
  // reader reads nothing meanwhile.
  const std::string big(6 * 1024 * 1024, 'x');
  Publish("big", nullptr, Svg("<win/>"), Svg(big));
  std::this_thread::sleep_for(200ms);
  Publish("second", nullptr, Svg("<win/>"), Svg("second"));
  // Were the pass not still writing, "second" would go out in a pass of
  // its own meanwhile.
  std::this_thread::sleep_for(200ms);
  Publish("third", nullptr, Svg("<win/>"), Svg("third"));
  // Reading resumes only here. It drains the large layer, which lets the blocked pass finish and
  // the next one pick up the latest text.
  ASSERT_TRUE(reader.PumpUntil([&] {
    for (const auto& event : reader.events()) {
      if (event.name == "text" && event.data == "third") return true;
    }
    return false;
  }));
  std::vector<std::string> texts;
  for (const auto& event : reader.events()) {
    // The large text is shortened to a word so that a failed comparison does not print six
    // megabytes. The other texts are at most 7 characters long, far below the limit of 20.
    if (event.name == "text") texts.push_back(event.data.size() > 20 ? "big" : event.data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"<text/>", "big", "third"}));
}

TEST_F(ServerFixture, StalledClientIsDroppedWhileTheOthersKeepReceiving) {
  Publish("base", Svg("<bg/>"), Svg("<win/>"), Svg("<text/>"));
  // The tiny receive buffer makes the server's writes back up soon after this client stops
  // reading.
  EventReader stalled(port_, 4096);
  ASSERT_TRUE(stalled.PumpUntil([&] { return stalled.events().size() >= 3; }));
  // The stalled client stops reading; a layer larger than every buffer
  // cannot reach it, and its pass hangs on it.
  Publish("big", nullptr, Svg("<win/>"), Svg(std::string(16 * 1024 * 1024, 'y')));
  std::this_thread::sleep_for(300ms);
  // The clock starts about 300 ms after the large layer was published, so the measured time comes
  // out a little short of the real one. The slack in the check against kSendDeadline allows for
  // it.
  auto start = std::chrono::steady_clock::now();
  // A reader that joins now starts from the small frame that followed.
  Publish("small", nullptr, Svg("<win/>"), Svg("tick 0"));
  EventReader reader(port_);
  // A count of 2 shows that the stalled client is still registered when the second one has its
  // first three layers.
  ASSERT_TRUE(reader.PumpUntil([&] { return state_.ClientCount() == 2 && reader.events().size() >= 3; }));
  int published = 0;
  size_t received_before = reader.events().size();
  // Each round publishes a text not used before, so there is always something new to send, until
  // the server drops the stalled client. The 20 seconds keep a server that never does so from
  // hanging the test.
  while (state_.ClientCount() == 2 && std::chrono::steady_clock::now() - start < 20s) {
    Publish("tick", nullptr, Svg("<win/>"), Svg("tick " + std::to_string(++published)));
    reader.PumpUntil([] { return false; }, 200ms);
  }
  auto dropped_after = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(state_.ClientCount(), 1u);
  EXPECT_GE(dropped_after, LiveSseClient::kSendDeadline - 1s);
  // The reading client saw the updates published meanwhile, the newest last.
  auto last_text = [&] {
    std::string text;
    for (const auto& event : reader.events()) {
      if (event.name == "text") text = event.data;
    }
    return text;
  };
  // Had the loop not run at all, this would be "tick 0", which is the text published just before
  // the reader joined.
  const std::string newest = "tick " + std::to_string(published);
  reader.PumpUntil([&] { return last_text() == newest; }, 5s);
  EXPECT_EQ(last_text(), newest);
  size_t texts = 0;
  for (size_t i = received_before; i < reader.events().size(); ++i) {
    texts += reader.events()[i].name == "text" ? 1 : 0;
  }
  // Two publishes may be merged into one pass, so not every tick has to arrive. More than half of
  // them shows that the stalled client did not hold up the other.
  EXPECT_GT(texts, static_cast<size_t>(published / 2));
  // And the stalled connection was closed by the server.
  EXPECT_TRUE(stalled.PumpUntil([&] { return stalled.client().closed(); }, 30s));
}

TEST_F(ServerFixture, StoppingTheServerEndsEveryStream) {
  EventReader a(port_);
  EventReader b(port_);
  // Only `a` is read here, but the condition looks at the server's own count, so it covers both
  // clients.
  ASSERT_TRUE(a.PumpUntil([&] { return state_.ClientCount() == 2; }));
  // Stop is run on the I/O thread, as in the fixture's destructor. The destructor calls it again
  // afterwards, so this test also stops a server twice.
  asio::post(*io_, [this] { server_->Stop(); });
  EXPECT_TRUE(a.PumpUntil([&] { return a.client().closed(); }));
  EXPECT_TRUE(b.PumpUntil([&] { return b.client().closed(); }));
}

// ---- pure pieces -------------------------------------------------------------

TEST(LiveFormatTest, SseEvents) {
  struct Case {
    std::string name, payload, expected;
  };
  // Each line of the payload gets its own data line. In the third case "a\n\nb\r" gives "a", an
  // empty line and "b", and the final carriage return adds no fourth. An empty payload still gets
  // one empty data line.
  for (const Case& c : std::vector<Case>{
           {"heartbeat", "ping", "event: heartbeat\ndata: ping\n\n"},
           {"text", "a\r\nb", "event: text\ndata: a\ndata: b\n\n"},
           {"window", "a\n\nb\r", "event: window\ndata: a\ndata: \ndata: b\n\n"},
           {"text", "", "event: text\ndata: \n\n"}}) {
    EXPECT_EQ(FormatSseEvent(c.name, c.payload), c.expected);
  }
}

// The path is the second word of the request line, neither decoded nor cut at the query, and "/"
// when there is none. The head end is the offset just past the blank line.
TEST(LiveFormatTest, RequestPathsAndHeadEnds) {
  EXPECT_EQ(RequestPath(std::nullopt), "/");
  EXPECT_EQ(RequestPath(std::string("")), "/");
  EXPECT_EQ(RequestPath(std::string("GET")), "/");
  EXPECT_EQ(RequestPath(std::string("GET /a%20b?x=1 HTTP/1.1")), "/a%20b?x=1");
  EXPECT_EQ(RequestPath(std::string("  GET   /health")), "/health");

  EXPECT_EQ(FindRequestHeadEnd("GET / HTTP/1.1\r\n"), std::nullopt);
  // 16 bytes of request line, 6 of header and 2 for the blank line make 24, where the body begins.
  EXPECT_EQ(FindRequestHeadEnd("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), std::optional<size_t>(24));
  EXPECT_EQ(FindRequestHeadEnd("GET /\n\n"), std::optional<size_t>(7));
  EXPECT_EQ(FindRequestHeadEnd("GET /\nA: b\n"), std::nullopt);
}

TEST(LiveFormatTest, ResponseLengthCountsUtf8Bytes) {
  // The two characters take 2 and 3 bytes in UTF-8, so the length is 5. With the last argument
  // false the length header is left out, and extra headers follow the content type.
  EXPECT_EQ(BuildHttpResponse("200 OK", "text/html; charset=utf-8", "\u00e9\u20ac", "", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\n"
            "\u00e9\u20ac");
  EXPECT_EQ(BuildHttpResponse("200 OK", "x", "", "A: b\r\n", false),
            "HTTP/1.1 200 OK\r\nContent-Type: x\r\nA: b\r\n\r\n");
}

TEST(LiveFrameTimingTest, Interval) {
  using std::chrono::duration;
  auto seconds = [](std::chrono::steady_clock::duration d) { return duration<double>(d).count(); };
  EXPECT_NEAR(seconds(ResolveLiveFrameInterval(12)), 1.0 / 12, 1e-6);
  // A rate of 0.05 would mean 20 seconds between pictures, but the interval is capped at 10. Zero
  // and negative rates end at the same cap.
  EXPECT_NEAR(seconds(ResolveLiveFrameInterval(0.05)), 10, 1e-6);
  EXPECT_NEAR(seconds(ResolveLiveFrameInterval(0)), 10, 1e-6);
  EXPECT_NEAR(seconds(ResolveLiveFrameInterval(-3)), 10, 1e-6);
  EXPECT_NEAR(seconds(ResolveLiveFrameInterval(60)), 1.0 / 60, 1e-6);
  // NaN has no place in that range, since every ordered comparison with it is false, so it is
  // refused with an error.
  EXPECT_THROW(ResolveLiveFrameInterval(std::nan("")), ArgumentError);
}

TEST(LiveFrameTimingTest, Schedule) {
  using Clock = std::chrono::steady_clock;
  // All times are computed from this one point and passed in, so the test runs without sleeping
  // and does not depend on the machine's speed.
  const Clock::time_point t0 = Clock::now();
  const auto interval = ResolveLiveFrameInterval(12);
  {
    // One update: the first picture once it has held still for 25 ms.
    FrameSchedule schedule(interval, t0);
    // Version 1 is first seen at 1 ms. At 20 ms it has been still for 19 ms, which is too short,
    // and at 27 ms for 26 ms, which is enough.
    EXPECT_FALSE(schedule.Tick(t0 + 1ms, 80, 24, 1).render);
    EXPECT_FALSE(schedule.Tick(t0 + 20ms, 80, 24, 1).render);
    FrameSchedule::Decision first = schedule.Tick(t0 + 27ms, 80, 24, 1);
    EXPECT_TRUE(first.render);
    EXPECT_TRUE(first.with_background);
    // Tick only gives advice; the schedule is told here which version was drawn and when. The
    // later ticks are judged against that.
    schedule.Rendered(t0 + 27ms, 1);
    EXPECT_FALSE(schedule.Tick(t0 + 500ms, 80, 24, 1).render);  // nothing new
    // The next version is due at once (the interval has passed).
    FrameSchedule::Decision next = schedule.Tick(t0 + 600ms, 80, 24, 2);
    EXPECT_TRUE(next.render);
    EXPECT_FALSE(next.with_background);
    schedule.Rendered(t0 + 600ms, 2);
    // A size change brings the background back.
    EXPECT_FALSE(schedule.Tick(t0 + 610ms, 100, 30, 3).render);
    // At 610 ms only 10 ms have passed since the last picture, less than the interval of about 83
    // ms. At 700 ms it is 100 ms, so the new size is drawn.
    FrameSchedule::Decision resized = schedule.Tick(t0 + 700ms, 100, 30, 3);
    EXPECT_TRUE(resized.render);
    EXPECT_TRUE(resized.with_background);
  }
  {
    // Output on every tick: never quiet, so the first picture waits for
    // the interval, and then one picture per interval.
    FrameSchedule schedule(interval, t0);
    int renders = 0;
    std::optional<std::chrono::nanoseconds> first;
    // 60 ticks of 16.667 ms make one second, and the version changes on each. Five ticks last
    // 83.335 ms, just over the interval, which allows 12 pictures. If each took six ticks there
    // would be 10, the lower bound.
    for (int tick = 1; tick <= 60; ++tick) {
      Clock::time_point now = t0 + tick * std::chrono::microseconds(16667);
      if (schedule.Tick(now, 80, 24, tick).render) {
        if (!first) first = now - t0;
        schedule.Rendered(now, tick);
        ++renders;
      }
    }
    ASSERT_TRUE(first);
    EXPECT_GE(*first, interval);
    EXPECT_GE(renders, 10);
    EXPECT_LE(renders, 12);
  }
}

// Each layer leaves out parts that another one draws, so that the three can be stacked. Setting
// tmux_action turns the cursor off in both the text layer and the snapshot.
TEST(LiveFrameTimingTest, LayerOptions) {
  AppOptions options;
  LayerOptions layers = CreateLayerOptions(options);
  EXPECT_FALSE(layers.background.include_chrome);
  EXPECT_FALSE(layers.background.include_terminal_frame);
  EXPECT_FALSE(layers.background.include_client_background);
  EXPECT_FALSE(layers.window.include_background);
  EXPECT_FALSE(layers.window.include_terminal_foreground);
  EXPECT_FALSE(layers.text.include_static_layers);
  EXPECT_TRUE(layers.text.include_terminal_background);
  EXPECT_EQ(layers.text.auto_mask_mode, VadorAvazaScanMode::kEarly);
  EXPECT_EQ(layers.text.opacity, 1.0);
  EXPECT_TRUE(layers.text.render_cursor);
  EXPECT_TRUE(layers.snapshot.render_cursor);
  options.tmux_action = 1;
  LayerOptions tmux = CreateLayerOptions(options);
  EXPECT_FALSE(tmux.text.render_cursor);
  EXPECT_FALSE(tmux.snapshot.render_cursor);
}

}  // namespace
}  // namespace scrivette::live
