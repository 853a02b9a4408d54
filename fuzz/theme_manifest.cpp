// theme.json and its "$include" elements on any bytes: read, validated as a
// built-in theme's would be (no files touched), or refused with one of the
// program's own errors.
#include "common/errors.h"
#include "fuzz_support.h"
#include "theme/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = scrivette::fuzz::AsText(data, size);
  try {
    if (auto manifest = scrivette::ReadThemeManifest(text)) {
      scrivette::ThemeManifestValidator::Validate(*manifest, "fuzz", false);
    }
  } catch (const scrivette::Error&) {
  }
  try {
    scrivette::ThemeIncludeConverter::Read(text);
  } catch (const scrivette::Error&) {
  }
  return 0;
}
