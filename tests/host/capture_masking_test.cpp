/*
 * Checks that secrets in a recording are replaced by asterisks while its structure stays as it
 * was. Small helpers build recordings from type and data pairs and join the output events again,
 * so a test can compare the stream without caring where events split. CaptureMasker takes a list
 * of known secrets and, when automatic masking is on, findings from a scanner, for which
 * TokenScanner steps in. MaskRecording is tested on event streams, MaskText on plain strings and
 * MaskReplay on key events, which it changes in place.
 */
#include "host/capture_masking.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace scrivette::host {
namespace {

// Stands in for the secret scanner: every "tok_" followed by letters and
// digits is a secret.
class TokenScanner : public SecretScanner {
 public:
  // Appends to findings and returns how many it added, so entries already there are not counted.
  // Ends are exclusive, and a bare "tok_" counts as a finding of 4 bytes. The search resumes one
  // byte after each hit, so findings can overlap: "tok_atok_b" gives 0 to 8 and 5 to 10.
  size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
              VadorAvazaScanMode) const override {
    size_t before = findings.size();
    for (size_t at = text.find("tok_"); at != std::string_view::npos; at = text.find("tok_", at + 1)) {
      // The cast below is needed because isalnum is undefined for negative values, which UTF-8
      // bytes can be as plain char.
      size_t end = at + 4;
      while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
      findings.push_back({"token", at, end});
    }
    return findings.size() - before;
  }
};

std::string Output(const RecordingSession& recording) {
  std::string out;
  for (const AsciicastEventView event : recording.events) {
    if (event.type == "o") out += event.data;
  }
  return out;
}

// Times rise by 0.1 per event, starting at 0.1, so each event has its own time to compare after
// masking.
RecordingSession Recording(const std::vector<std::pair<std::string, std::string>>& events) {
  RecordingSession recording(80, 24);
  double time = 0;
  for (const auto& [type, data] : events) recording.events.push_back({time += 0.1, type, data});
  return recording;
}

TEST(CaptureMaskerTest, SecretsInTheOutputStreamAreMaskedWhereverTheyWerePrinted) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Events events;
    std::string expected;  // the output events joined
  };
  // Matching skips escape sequences but leaves them in place: with colour codes inside, the seven
  // asterisks fall as 3 + 3 + 1. A secret in a title string is masked by itself, and the text
  // around the title still joins up as 4 + 3. A line break does end a match.
  const Case cases[] = {
      {"whole", {{"o", "say hunter2!\r\n"}}, "say *******!\r\n"},
      {"twice in one event", {{"o", "hunter2hunter2"}}, "**************"},
      {"split over events", {{"o", "hun"}, {"o", "te"}, {"o", "r2 ok"}}, "******* ok"},
      {"colour change inside", {{"o", "hun\x1b[1;31mter\x1b[0m2"}}, "***\x1b[1;31m***\x1b[0m*"},
      {"escape split over events", {{"o", "hun\x1b["}, {"o", "1mter2"}}, "***\x1b[1m****"},
      {"title string inside", {{"o", "hunt\x1b]0;hunter2\x07" "er2"}}, "****\x1b]0;*******\x07***"},
      {"a line break breaks it", {{"o", "hunt\r\ner2"}}, "hunt\r\ner2"},
      {"not there", {{"o", "hunter"}, {"o", "3"}}, "hunter3"},
      {"input events stay apart", {{"i", "hunter2"}, {"o", "x"}}, "x"},
  };
  CaptureMasker masker({"hunter2"}, false);
  ASSERT_TRUE(masker.active());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSession recording = Recording(c.events);
    auto masked = masker.MaskRecording(recording);
    EXPECT_EQ(Output(*masked), c.expected);
    // Times, kinds and the number of events are kept; the source is untouched.
    ASSERT_EQ(masked->events.size(), recording.events.size());
    for (size_t i = 0; i < recording.events.size(); ++i) {
      EXPECT_EQ(masked->events[i].time, recording.events[i].time);
      EXPECT_EQ(masked->events[i].type, recording.events[i].type);
      // An event that is not output is matched on its own data. The one in the table holds exactly
      // the secret, hence seven asterisks.
      if (recording.events[i].type != "o") {
        EXPECT_EQ(masked->events[i].data, "*******");
      }
    }
    // No case contains an asterisk, so one found here would mean that the source recording was
    // changed.
    EXPECT_EQ(Output(recording).find("*"), std::string::npos);
  }
}

TEST(CaptureMaskerTest, AsterisksCountUtf16UnitsAndEveryMaskCounts) {
  // The 9 bytes of the long secret are 1 + 1 + 1 + 1 + 2 = 6 units, giving six asterisks. The "ss"
  // inside it overlaps and adds none, and the empty entry matches nothing.
  CaptureMasker masker({"", "p\xC3\xA4ss\xF0\x9F\x94\x91", "ss"}, false);
  RecordingSession recording = Recording({{"o", "p\xC3\xA4"}, {"o", "ss\xF0\x9F\x94\x91 mess"}});
  // ä is one unit, the key emoji two; "ss" alone is masked too.
  EXPECT_EQ(Output(*masker.MaskRecording(recording)), "****** me**");
  EXPECT_EQ(masker.MaskText("p\xC3\xA4ss\xF0\x9F\x94\x91"), "******");
  // A masker is inactive when it has nothing to look for: just empty secrets, or automatic masking
  // without a scanner.
  EXPECT_FALSE(CaptureMasker({"", ""}, false).active());
  EXPECT_FALSE(CaptureMasker({}, true, nullptr).active());
}

TEST(CaptureMaskerTest, ScannerFindingsAreMaskedOnlyWithAutomaticMasking) {
  TokenScanner scanner;
  RecordingSession recording = Recording({{"o", "key tok_"}, {"o", "\x1b[32mAb9\x1b[0m done"}});
  CaptureMasker automatic({}, true, &scanner);
  ASSERT_TRUE(automatic.active());
  // The token is found across the event edge and the colour code. Scanning the raw bytes would
  // stop at the escape and leave "Ab9" readable.
  EXPECT_EQ(Output(*automatic.MaskRecording(recording)), "key ****\x1b[32m***\x1b[0m done");
  EXPECT_EQ(automatic.MaskText("a tok_x1 b"), "a ****** b");

  CaptureMasker off({}, false, &scanner);
  EXPECT_FALSE(off.active());
  EXPECT_EQ(Output(*off.MaskRecording(recording)), Output(recording));
  EXPECT_EQ(off.MaskText("a tok_x1 b"), "a tok_x1 b");
}

// A long recording is scanned in overlapping pieces: whatever the pieces,
// the masked events are those of one scan of the whole output, with the
// secrets across every edge of events, units and pieces.
TEST(CaptureMaskerTest, PiecesMaskWhatOneWholeScanMasks) {
  TokenScanner scanner;
  // A fixed seed and plain modulo give the same events on each run; the standard distributions may
  // differ between libraries.
  std::mt19937 random(11);
  // Fragments such as "hun" and "ter2", or an escape start and "32m", can join into a secret or
  // sequence across events. The long token has 45 bytes, more than the context sizes 16 and 40
  // used below.
  const std::vector<std::string> words = {
      "hunter2", "tok_a1", "tok_" + std::string(40, 'Z') + "9", "\x1b[1;31m", "\x1b[0m",
      "\x1b]0;hunter2 title\x07", "\r\n", "p\xC3\xA4ss", "\xF0\x9F\x94\x91", " ", "text", "hun",
      "ter2", "\x1b[", "32m", "tok_"};
  std::vector<std::pair<std::string, std::string>> events;
  for (int i = 0; i < 3000; ++i) {
    std::string data;
    const int count = static_cast<int>(random() % 4);
    for (int w = 0; w < count; ++w) data += words[random() % words.size()];
    events.emplace_back(random() % 20 == 0 ? "i" : "o", data);
  }
  const RecordingSession recording = Recording(events);
  CaptureMasker masker({"hunter2", "p\xC3\xA4ss"}, true, &scanner);
  // The output is at most 3000 * 3 * 45 = 405,000 bytes, far below this piece size, so it is
  // scanned in one go and serves as the reference.
  auto whole = masker.MaskRecording(recording, {size_t{1} << 30, size_t{1} << 28});
  // Without any masking in the reference, the comparisons below would prove nothing.
  ASSERT_NE(Output(*whole), Output(recording));
  for (secrets::PieceScanLimits limits :
       {secrets::PieceScanLimits{64, 16}, secrets::PieceScanLimits{300, 40}, secrets::PieceScanLimits{}}) {
    SCOPED_TRACE(std::to_string(limits.piece_bytes) + " " + std::to_string(limits.context_bytes));
    auto pieces = masker.MaskRecording(recording, limits);
    ASSERT_EQ(pieces->events.size(), whole->events.size());
    for (size_t i = 0; i < whole->events.size(); ++i) {
      ASSERT_EQ(pieces->events[i], whole->events[i]) << i;
    }
  }
}

TEST(CaptureMaskerTest, TypedSecretsInKeyEventsAreMasked) {
  auto key = [](std::string k, std::vector<std::string> modifiers = {}, std::string type = "keydown") {
    record::InputEvent event;
    event.time = 1;
    event.key = std::move(k);
    event.modifiers = std::move(modifiers);
    event.type = std::move(type);
    return event;
  };
  // Seven single keys spell the secret and each becomes one asterisk; shift does not break the
  // run. The raw event is masked within its own text.
  std::vector<record::InputEvent> events = {
      key("h"), key("U", {"shift"}), key("n"), key("t"), key("e"), key("r"), key("2"), key("Enter"),
      key("x hUnter2 y", {}, "raw"),
      // A modified key or a named key breaks the typed text.
      key("h"), key("U"), key("n", {"ctrl"}), key("ter2"),
  };
  CaptureMasker masker({"hUnter2"}, false);
  // The result tells whether anything was masked, so a second pass over the same events returns
  // false.
  EXPECT_TRUE(masker.MaskReplay(events));
  std::vector<std::string> keys;
  for (const auto& event : events) keys.push_back(event.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"*", "*", "*", "*", "*", "*", "*", "Enter", "x ******* y",
                                            "h", "U", "n", "ter2"}));
  EXPECT_EQ(events[1].modifiers, std::vector<std::string>{"shift"});
  EXPECT_FALSE(masker.MaskReplay(events));
}

}  // namespace
}  // namespace scrivette::host
