// The ANSI parser and the screen it writes: input arrives in chunks whose
// size the first byte chooses (sequences and UTF-8 cut anywhere), on a
// screen whose size the same byte chooses, and the buffer's invariants are
// checked after every chunk, on a snapshot and a clone as well.
#include <algorithm>
#include <string>

#include "fuzz_support.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using scrivette::fuzz::Fail;
  if (size == 0) return 0;
  static constexpr int kSizes[8][2] = {{1, 1}, {2, 2}, {3, 7}, {10, 3},
                                       {20, 6}, {7, 20}, {80, 24}, {132, 2}};
  const size_t chunk = (data[0] & 0x1F) + 1;
  const auto [width, height] = kSizes[data[0] >> 5];
  std::string_view input = scrivette::fuzz::AsText(data + 1, size - 1);

  scrivette::TerminalEmulator emulator(width, height, scrivette::Theme::Dark());
  auto& buffer = emulator.Buffer();
  size_t chunks = 0;
  while (!input.empty()) {
    const size_t n = std::min(chunk, input.size());
    emulator.Parser().Process(input.substr(0, n));
    input.remove_prefix(n);
    if (std::string problem = buffer.CheckInvariants(); !problem.empty()) Fail(problem);
    // Copies share rows with the live screen; both must stay sound.
    if (++chunks % 7 == 0) {
      auto snapshot = buffer.CreateVisibleSnapshot();
      if (std::string problem = snapshot->CheckInvariants(); !problem.empty()) {
        Fail("snapshot: " + problem);
      }
    }
  }
  auto clone = buffer.Clone();
  if (std::string problem = clone->CheckInvariants(); !problem.empty()) Fail("clone: " + problem);
  for (int r = 0; r < buffer.ScrollbackCount(); ++r) buffer.GetScrollbackCell(r, 0);
  return 0;
}
