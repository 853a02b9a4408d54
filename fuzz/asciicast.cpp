// The asciicast reader on any bytes: it either fails with one of the
// program's own errors or gives a recording that the writer writes and the
// reader reads back unchanged.
#include <sstream>

#include "common/errors.h"
#include "fuzz_support.h"
#include "record/asciicast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using scrivette::fuzz::Fail;
  namespace record = scrivette::record;
  std::unique_ptr<scrivette::RecordingSession> recording;
  try {
    std::istringstream in{std::string(scrivette::fuzz::AsText(data, size))};
    recording = record::AsciicastReader::Read(in);
  } catch (const scrivette::Error&) {
    return 0;  // refused with a message
  }
  std::ostringstream out;
  record::AsciicastWriter::Write(out, *recording);
  std::istringstream again(out.str());
  auto reread = record::AsciicastReader::Read(again);
  const auto& a = recording->header;
  const auto& b = reread->header;
  if (a.version != b.version || a.width != b.width || a.height != b.height ||
      a.timestamp != b.timestamp) {
    Fail("header changed by a write and read");
  }
  if (recording->events.size() != reread->events.size()) Fail("event count changed");
  for (size_t i = 0; i < recording->events.size(); ++i) {
    const auto& x = recording->events[i];
    const auto& y = reread->events[i];
    if (!(x.time == y.time) || x.type != y.type || x.data != y.data) {
      Fail("event " + std::to_string(i) + " changed by a write and read");
    }
  }
  return 0;
}
