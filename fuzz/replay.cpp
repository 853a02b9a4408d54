// The keyboard-replay reader and the key codec on any bytes: the file
// either fails with one of the program's own errors or gives events that
// encode to bytes, and the bytes themselves decode as typed input would.
#include "common/errors.h"
#include "fuzz_support.h"
#include "record/input_replay_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using scrivette::record::InputReplayFile;
  const std::string_view text = scrivette::fuzz::AsText(data, size);
  try {
    auto replay = InputReplayFile::ParseData(text);
    for (const auto& event : replay.replay) {
      if (!event.time || event.tick) scrivette::fuzz::Fail("times not resolved");
      InputReplayFile::EventToBytes(event);
    }
    InputReplayFile::Serialize(replay);
  } catch (const scrivette::Error&) {
  }
  auto [events, rest] = InputReplayFile::ParseInputTextPartial(text, 0);
  if (rest.size() > text.size()) scrivette::fuzz::Fail("remainder longer than the input");
  for (const auto& event : events) InputReplayFile::EventToBytes(event);
  return 0;
}
