// Scans a text too long to hold at once: the text is made of units (rows of
// a history, say) that the caller produces on request, and it is scanned in
// pieces of whole units that overlap, so that every finding is made in a
// piece that holds it whole with context on both sides.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "secrets/secret_scanner.h"

namespace scrivette::secrets {

struct PieceScanLimits {
  // A piece is at least this long (unless the text is shorter).
  size_t piece_bytes = size_t{256} << 10;
  // Context kept on each side of what a piece decides. A finding is taken
  // from a piece only when it starts at least this far from the piece's
  // end, and ends at least half of it before; a longer finding makes its
  // piece grow until it fits.
  size_t context_bytes = size_t{64} << 10;
};

// Appends the bytes of unit `index` to `text`.
using AppendUnit = std::function<void(size_t index, std::string& text)>;
// Receives the findings a piece settled, their offsets relative to the
// piece's first byte, with the piece: units [first, end) and their text.
// Called once per piece that settled something.
using TakeFindings = std::function<void(size_t first, size_t end, const std::string& text,
                                        const std::vector<VadorAvazaFinding>& findings)>;

// Scans units [0, count). Returns whether anything was found.
bool ScanInPieces(const SecretScanner& scanner, VadorAvazaScanMode mode, size_t count,
                  const AppendUnit& append, const TakeFindings& take,
                  const PieceScanLimits& limits = {});

}  // namespace scrivette::secrets
