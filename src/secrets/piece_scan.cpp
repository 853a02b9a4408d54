#include "secrets/piece_scan.h"

#include <algorithm>

namespace scrivette::secrets {

bool ScanInPieces(const SecretScanner& scanner, VadorAvazaScanMode mode, size_t count,
                  const AppendUnit& append, const TakeFindings& take,
                  const PieceScanLimits& limits) {
  const size_t context = std::max<size_t>(limits.context_bytes, 2);
  const size_t right_margin = context / 2;
  std::string text;
  std::vector<size_t> starts;  // byte offset of each unit of the piece
  std::vector<VadorAvazaFinding> findings;
  std::vector<VadorAvazaFinding> settled;
  bool found = false;
  size_t first = 0;    // first unit of the piece
  size_t settle = 0;   // findings that start in units before it are settled
  while (settle < count) {
    size_t target = std::max(limits.piece_bytes, 4 * context);
    for (;;) {
      text.clear();
      starts.clear();
      size_t end = first;
      while (end < count && (end <= settle || text.size() < target)) {
        starts.push_back(text.size());
        append(end, text);
        ++end;
      }
      const bool last = end == count;
      const size_t settle_at = starts[settle - first];
      // The first unit whose start is within the context of the end: it and
      // what follows are settled by a later piece.
      size_t cut = end;
      size_t cut_at = text.size();
      if (!last) {
        const size_t keep = text.size() > context ? text.size() - context : 0;
        cut = static_cast<size_t>(
                  std::lower_bound(starts.begin() + static_cast<ptrdiff_t>(settle - first + 1),
                                   starts.end(), keep) -
                  starts.begin()) +
              first;
        if (cut == end) {
          // One unit fills the context: take more units at once.
          target *= 2;
          continue;
        }
        cut_at = starts[cut - first];
      }
      findings.clear();
      scanner.Scan(text, findings, mode);
      settled.clear();
      bool grow = false;
      for (const VadorAvazaFinding& f : findings) {
        if (f.start < settle_at || f.start >= cut_at) continue;
        if (!last && f.end + right_margin > text.size()) {
          grow = true;
          break;
        }
        settled.push_back(f);
      }
      if (grow) {
        target = std::max(target * 2, text.size() * 2);
        continue;
      }
      if (!settled.empty()) {
        found = true;
        take(first, end, text, settled);
      }
      if (last) return found;
      // The next piece starts early enough to see `context` bytes before
      // the first unit it settles.
      size_t next_first = cut;
      while (next_first > first && cut_at - starts[next_first - first] < context) --next_first;
      first = next_first;
      settle = cut;
      break;
    }
  }
  return found;
}

}  // namespace scrivette::secrets
