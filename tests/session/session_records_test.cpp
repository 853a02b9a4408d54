/*
 * Checks the JSON text of the session records and the rules for reading it back.
 * ManagedSessionJsonContext writes a record as compact text, and its Read functions return a
 * record, return nothing for a JSON null, or throw JsonError. Some tests compare against fixed
 * text, which pins member order, defaults and escapes. Others write, read and write again, because
 * equal text shows that nothing written was lost on the way. The rest cover the time stamps inside
 * the records and the names used for sessions and their sockets.
 */
#include "session/session_records.h"

#include <gtest/gtest.h>

#include <string>

#include "session/session_names.h"
#include "session/session_time.h"

namespace scrivette::session {
namespace {

// A change to a default, a name or the order of members shows up here. Unset optional members are
// written as null, not left out, and sinceVersion starts at -1, not 0.
TEST(SessionRecords, DefaultRequestGolden) {
  EXPECT_EQ(ManagedSessionJsonContext::Write(ManagedSessionRequest()),
            R"({"operation":"","command":null,"workingDirectory":null,"noDeleteEnvs":false,)"
            R"("includeStructuredScreen":false,"inputs":null,"text":null,"key":null,"width":0,"height":0,)"
            R"("waitMs":0,"sinceVersion":-1,"outputPath":null,"renderOptions":null})");
}

TEST(SessionRecords, FailureResponseCarriesADefaultSession) {
  ManagedSessionResponse response;
  response.success = false;
  response.error_code = "session_not_started";
  response.error = "The managed session has not started.";
  EXPECT_EQ(ManagedSessionJsonContext::Write(response),
            R"({"success":false,"errorCode":"session_not_started","error":"The managed session has not started.",)"
            R"("session":{"id":"","state":"starting","processId":0,"processStartedAt":null,"exitCode":null,)"
            R"("width":0,"height":0,"cursorRow":0,"cursorColumn":0,"cursorVisible":true,"isAlternateScreen":false,)"
            R"("scrollbackRows":0,"version":0,"text":"","textTruncated":false,)"
            R"("updatedAt":"0001-01-01T00:00:00\u002B00:00","expiresAt":null}})");
}

// The values are chosen to be awkward: quotes, angle brackets and a character beyond ASCII in the
// command, a missing entry among the inputs, and an empty text.
TEST(SessionRecords, RequestRoundTripKeepsEveryMember) {
  ManagedSessionRequest request;
  request.operation = "capture";
  request.command = std::vector<std::string>{"bash", "-c", "echo \"<hi>\" & \xE2\x94\x80"};
  request.working_directory = "/tmp/x";
  request.no_delete_envs = true;
  request.include_structured_screen = true;
  ManagedSessionInput input;
  input.type = "key";
  input.value = "ctrl+c";
  request.inputs = std::vector<std::optional<ManagedSessionInput>>{input, std::nullopt};
  // Empty and absent are different things for this member. The last check makes sure that "" does
  // not come back as null.
  request.text = "";
  request.width = 120;
  request.height = 40;
  request.wait_ms = 250;
  request.since_version = 7;
  request.output_path = "shot.svg";
  SvgRenderOptions options;
  options.crop = CropOptions(CropValue(2, CropUnit::kCharacters), CropValue(), CropValue("\\$ ls", -1), CropValue());
  options.video_timing = VideoTimingMode::kRealtime;
  options.auto_mask_mode = VadorAvazaScanMode::kEarly;
  options.terminal_theme = Theme("t", "#000000", "#ffffff", std::vector<std::string>(16, "#123456"));
  options.chrome = ChromeDefinition();
  request.render_options = options;

  std::string text = ManagedSessionJsonContext::Write(request);
  // ASCII-only with every control escaped, so one line on the socket; no
  // blank between tokens.
  EXPECT_EQ(text.find_first_of("\n\r"), std::string::npos);
  // These two searches work only because none of the strings in the request contains a colon or a
  // comma followed by a blank. Sample text added above must keep to that.
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);
  // The unsigned type matters: where char is signed, a byte of 0x80 or more would be negative and
  // would pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  auto back = ManagedSessionJsonContext::ReadRequest(text);
  ASSERT_TRUE(back);
  // Comparing the text again covers all the written members at once; the lines below pick out
  // those where a loss would be hardest to trace.
  EXPECT_EQ(ManagedSessionJsonContext::Write(*back), text);
  EXPECT_EQ(back->command->at(2), request.command->at(2));
  EXPECT_EQ(back->render_options->crop, options.crop);
  EXPECT_EQ(back->render_options->video_timing, VideoTimingMode::kRealtime);
  EXPECT_FALSE(back->inputs->at(1).has_value());
  EXPECT_EQ(back->text, std::optional<std::string>(""));
}

TEST(SessionRecords, ReadingRules) {
  // 2147483648 is one more than the largest 32-bit integer and must be refused. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, and must be accepted for the 64-bit version. Unknown
  // members are skipped, yet the text must still be strict JSON.
  struct Case {
    const char* text;
    bool ok;
    const char* note;
  } cases[] = {
      {R"({"operation":"read"})", true, "missing members keep their defaults"},
      {R"({"Operation":"read"})", true, "names match exactly; others are skipped"},
      {R"({"operation":"read","unknown":{"a":[1,2]}})", true, "unknown members are skipped"},
      {R"({"width":null})", false, "null for an integer"},
      {R"({"width":1.0})", false, "a fraction for an integer"},
      {R"({"width":1e2})", false, "an exponent for an integer"},
      {R"({"width":"80"})", false, "a string for an integer"},
      {R"({"width":2147483648})", false, "beyond 32 bits"},
      {R"({"sinceVersion":9007199254740993})", true, "64 bits for the version"},
      {R"({"noDeleteEnvs":null})", false, "null for a boolean"},
      {R"({"noDeleteEnvs":1})", false, "a number for a boolean"},
      {R"({"text":null})", true, "null for a string"},
      {R"({"renderOptions":{"videoTiming":"Realtime"}})", false, "an enumeration as text"},
      {R"({"renderOptions":{"videoTiming":1}})", true, "an enumeration as integer"},
      {R"({"operation":"read",})", false, "trailing comma"},
      {"{\"operation\":\"read\"/*x*/}", false, "comment"},
      {R"({"operation":"read"} x)", false, "text after the document"},
      {R"([])", false, "not an object"},
  };
  for (const Case& c : cases) {
    // Only JsonError counts as a refusal. An exception of another type leaves the loop and fails
    // the test.
    bool ok = true;
    try {
      ManagedSessionJsonContext::ReadRequest(c.text);
    } catch (const JsonError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.note << ": " << c.text;
  }
  // The table only shows that a name in the wrong case does no harm. Here the value is seen to be
  // dropped, with the defaults left in place.
  auto request = ManagedSessionJsonContext::ReadRequest(R"({"Operation":"read"})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->operation, "");
  EXPECT_EQ(request->since_version, -1);
  EXPECT_EQ(request->wait_ms, 0);
  // A bare null is valid JSON but no record, so the result is empty and nothing is thrown. Blanks
  // around it are allowed.
  EXPECT_FALSE(ManagedSessionJsonContext::ReadRequest(" null "));
  EXPECT_FALSE(ManagedSessionJsonContext::ReadSnapshot("null"));
}

TEST(SessionRecords, NestingDeeperThanSixtyFourLevelsFails) {
  // The outer object is one level, so levels - 1 arrays go inside: nested(3) gives
  // {"unknown":[[]]}, and nested(64) holds 63 arrays. With one level there is no array, and a 0
  // keeps the text valid. The nesting sits in an unknown member, so the limit applies to skipped
  // values too.
  auto nested = [](int levels) {
    std::string inner;
    for (int i = 0; i < levels - 1; ++i) inner += "[";
    for (int i = 0; i < levels - 1; ++i) inner += "]";
    return R"({"unknown":)" + (inner.empty() ? std::string("0") : inner) + "}";
  };
  EXPECT_NO_THROW(ManagedSessionJsonContext::ReadRequest(nested(64)));
  EXPECT_THROW(ManagedSessionJsonContext::ReadRequest(nested(65)), JsonError);
}

// One tick is a ten-millionth of a second, so 2'500'000 ticks are a quarter of a second. The
// fraction is printed without trailing zeros, as .25, and is left out when it is zero. Parsing has
// to give back the same ticks, from the very first instant to the last.
TEST(SessionTime, TextForm) {
  struct Case {
    int64_t ticks;
    const char* text;
  } cases[] = {
      {0, "0001-01-01T00:00:00+00:00"},
      {SessionTime::kUnixEpochTicks, "1970-01-01T00:00:00+00:00"},
      {SessionTime::kUnixEpochTicks + 1'772'366'405LL * SessionTime::kTicksPerSecond, "2026-03-01T12:00:05+00:00"},
      {SessionTime::kUnixEpochTicks + 1'772'366'405LL * SessionTime::kTicksPerSecond + 2'500'000,
       "2026-03-01T12:00:05.25+00:00"},
      {SessionTime::kUnixEpochTicks + 1, "1970-01-01T00:00:00.0000001+00:00"},
      {SessionTime::kMaxTicks, "9999-12-31T23:59:59.9999999+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SessionTime::FromTicks(c.ticks).ToText(), c.text);
    EXPECT_EQ(SessionTime::Parse(c.text).Ticks(), c.ticks) << c.text;
  }
  // Other offsets read as the same instant.
  EXPECT_EQ(SessionTime::Parse("2026-03-01T14:00:05.25+02:00").ToText(), "2026-03-01T12:00:05.25+00:00");
  EXPECT_EQ(SessionTime::Parse("2026-03-01T12:00:05Z").ToText(), "2026-03-01T12:00:05+00:00");
  // Each text breaks a rule: no time, no offset, a day February lacks, hour 24, a point without
  // digits, year 0, a blank in place of the T, and something left over at the end.
  for (const char* bad : {"", "2026-03-01", "2026-03-01T12:00:05", "2026-02-30T00:00:00+00:00",
                          "2026-03-01T24:00:00+00:00", "2026-03-01T12:00:05.+00:00", "0000-01-01T00:00:00+00:00",
                          "2026-03-01 12:00:05+00:00", "2026-03-01T12:00:05+00:00x"}) {
    EXPECT_THROW(SessionTime::Parse(bad), JsonError) << bad;
  }
}

// Shared by the two snapshot tests below. The strings are full of quotes, braces, brackets and a
// backslash, so a reader that looks for the end of the screen by counting brackets without minding
// strings goes wrong on them.
ManagedSessionSnapshot SampleSnapshot() {
  ManagedSessionSnapshot s;
  s.id = "s_0123456789abcdef0123456789abcdef";
  s.state = "exited";
  s.process_id = 4242;
  s.process_started_at = SessionTime::Parse("2026-03-01T12:00:00.5+00:00");
  s.exit_code = 0;
  s.width = 3;
  s.height = 2;
  s.version = 5;
  s.text = "a}\"{\\ [\n]";
  ScreenBufferSnapshot screen;
  screen.width = 3;
  screen.height = 2;
  // One cell for each position, 3 by 2. The cells not set below keep their defaults.
  screen.cells.resize(6);
  screen.cells[0].text = "}";
  screen.cells[1].text = "\"{";
  screen.cells[2].hyperlink = "http://x/?a=[1]";
  s.screen = std::make_shared<const SnapshotScreen>(screen);
  s.updated_at = SessionTime::Parse("2026-03-01T12:00:05+00:00");
  s.expires_at = SessionTime::Parse("2026-03-02T12:00:05+00:00");
  return s;
}

TEST(SessionRecords, StoredSnapshotReadsBackWithItsScreen) {
  ManagedSessionSnapshot s = SampleSnapshot();
  std::string text = ManagedSessionJsonContext::Write(s);
  auto back = ManagedSessionJsonContext::ReadSnapshot(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, s.id);
  EXPECT_EQ(back->state, "exited");
  EXPECT_EQ(back->exit_code, 0);
  EXPECT_EQ(back->text, s.text);
  EXPECT_EQ(back->expires_at, s.expires_at);
  ASSERT_TRUE(back->screen);
  // The screen is held behind a pointer to a wrapper, so the contents are compared through Get.
  EXPECT_EQ(back->screen->Get(), s.screen->Get());
  // Written again unchanged, as the client does when it records a state.
  EXPECT_EQ(ManagedSessionJsonContext::Write(*back), text);
  // Members may come in any order and with white space.
  auto reordered = ManagedSessionJsonContext::ReadSnapshot(
      R"( { "screen" : null , "state" : "stopped", "version": 9 } )");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->state, "stopped");
  EXPECT_EQ(reordered->version, 9);
  EXPECT_FALSE(reordered->screen);
}

// A missing screen is left out altogether, unlike expiresAt and other members that are written as
// null. The second search shows that textTruncated and updatedAt then stand side by side with no
// stray comma.
TEST(SessionRecords, StoredSnapshotWithoutScreenLeavesTheMemberOut) {
  ManagedSessionSnapshot s = SampleSnapshot();
  s.screen.reset();
  std::string text = ManagedSessionJsonContext::Write(s);
  EXPECT_EQ(text.find("\"screen\""), std::string::npos);
  EXPECT_NE(text.find("\"textTruncated\":false,\"updatedAt\""), std::string::npos);
}

TEST(SessionRecords, BrokenStoredSnapshotsFail) {
  const char* cases[] = {
      R"({"state":"running")",
      R"({"state":"running",})",
      R"({"state" "running"})",
      R"({"state":"running"}})",
      R"({"version":1.5})",
      R"({"screen":"cells"})",
      R"({"screen":{"cells":[}})",
      R"({"updatedAt":"yesterday"})",
      R"({"updatedAt":null})",
      R"([1])",
  };
  for (const char* text : cases) {
    // The screen is fetched inside the checked statement as well, so a damaged screen may be found
    // either while the record is read or only when Get is called. A null updatedAt is refused,
    // although the manifest's workerStartedAt may be null.
    EXPECT_THROW(
        {
          auto snapshot = ManagedSessionJsonContext::ReadSnapshot(text);
          if (snapshot && snapshot->screen) snapshot->screen->Get();
        },
        JsonError)
        << text;
  }
}

// The start time of the worker is left unset on purpose: it must be written as null and be
// accepted again on reading.
TEST(SessionRecords, ManifestRoundTrip) {
  ManagedSessionManifest manifest;
  manifest.id = "s_0123456789abcdef0123456789abcdef";
  manifest.pipe_name = "scv-0123456789abcdef0123456789abcdef";
  manifest.worker_process_id = 77;
  manifest.started_at = SessionTime::Parse("2026-03-01T12:00:00+00:00");
  std::string text = ManagedSessionJsonContext::Write(manifest);
  EXPECT_EQ(text,
            R"({"id":"s_0123456789abcdef0123456789abcdef","pipeName":"scv-0123456789abcdef0123456789abcdef",)"
            R"("workerProcessId":77,"workerStartedAt":null,"startedAt":"2026-03-01T12:00:00\u002B00:00"})");
  EXPECT_EQ(ManagedSessionJsonContext::Write(*ManagedSessionJsonContext::ReadManifest(text)), text);
}

// A valid id is "s_" and 32 lower-case hexadecimal digits. The bad ones have capitals, 31 digits,
// 33 digits, another prefix, no prefix, the letter g, or nothing at all.
TEST(SessionNames, IdsAndPipeNames) {
  EXPECT_TRUE(IsValidSessionId("s_0123456789abcdef0123456789abcdef"));
  for (const char* bad : {"s_0123456789ABCDEF0123456789abcdef", "s_0123456789abcdef0123456789abcde",
                          "s_0123456789abcdef0123456789abcdef0", "x_0123456789abcdef0123456789abcdef",
                          "0123456789abcdef0123456789abcdef", "s_0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_FALSE(IsValidSessionId(bad)) << bad;
  }
  std::string id = NewSessionId();
  EXPECT_TRUE(IsValidSessionId(id)) << id;
  EXPECT_NE(NewSessionId(), id);
  std::string pipe = NewPipeName();
  // Four characters of "scv-" and 32 digits.
  EXPECT_EQ(pipe.size(), 36u);
  EXPECT_TRUE(pipe.starts_with("scv-"));
  // Slashes, dot names and an empty name would lead to something other than a plain entry in the
  // socket directory, so no path is made from them.
  for (const char* bad : {"../x", "a/b", ".", "..", ""}) EXPECT_THROW(SocketPathForPipe(bad), InvalidOperationError);
}

}  // namespace
}  // namespace scrivette::session
