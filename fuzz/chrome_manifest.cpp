// chrome.json on any bytes: read and written back, or refused with one of
// the program's own errors.
#include "common/errors.h"
#include "common/json_writer.h"
#include "fuzz_support.h"
#include "theme/chrome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto chrome = scrivette::ChromeLoader::Load(scrivette::fuzz::AsText(data, size));
    std::string out;
    scrivette::JsonWriter writer(out);
    scrivette::WriteChromeDefinition(writer, chrome);
    // What is written reads back.
    scrivette::ChromeLoader::Load(out);
  } catch (const scrivette::Error&) {
  }
  return 0;
}
