/*
 * Adds a caller's literal strings to a rule scan. The constructor checks each literal and sorts it
 * by comparison kind into one of two lists; Scan runs the rules or the substituted scanner first
 * and then each list, appending to one destination and summing the counts. Scanning changes no
 * member, so one object can serve several threads if each brings its own destination and any
 * substituted scanner allows it.
 */
#include "secrets/vador_avaza_scanner.h"

#include <utf8proc.h>

#include <algorithm>

#include "common/errors.h"
#include "secrets/text_classes.h"
#include "secrets/vador_avaza.h"

namespace scrivette {

namespace {

// Maps one code point to exactly one, with no expansion to several letters, so two strings can be
// compared in step.
char32_t Upper(char32_t cp) {
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

// Length in bytes of the text at `pos` that equals `value` code point by code
// point under the invariant simple upper-case mapping, or 0.
size_t MatchIgnoreCase(std::string_view text, size_t pos, std::string_view value) {
  // Text and value advance separately because equal characters may differ in size: U+017F takes
  // two bytes and matches a one-byte "s", which gives a length of 2.
  size_t i = pos, j = 0;
  while (j < value.size()) {
    if (i >= text.size()) return 0;
    secrets::CodePoint a = secrets::DecodeAt(text, i);
    secrets::CodePoint b = secrets::DecodeAt(value, j);
    if (a.value != b.value && Upper(a.value) != Upper(b.value)) return 0;
    i += a.length;
    j += b.length;
  }
  return i - pos;
}

class BuiltInScanner final : public SecretScanner {
 public:
  size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
              VadorAvazaScanMode mode) const override {
    return VadorAvaza::Scan(text, &findings, mode);
  }
};

}  // namespace

VadorAvazaScanner::VadorAvazaScanner(const VadorAvazaScannerOptions& options) {
  for (const VadorAvazaCustomLiteral& literal : options.custom_literals) {
    if (literal.rule_id.empty()) {
      throw ArgumentError("The value cannot be an empty string.", "literal.RuleId");
    }
    // An empty value would be found at every position as a finding of no width.
    if (literal.value.empty()) {
      throw ArgumentError("The value cannot be an empty string.", "literal.Value");
    }
    switch (literal.comparison) {
      case VadorAvazaComparison::kOrdinal:
        ordinal_.push_back(literal);
        break;
      case VadorAvazaComparison::kOrdinalIgnoreCase:
        ignore_case_.push_back(literal);
        break;
      default:
        throw ArgumentError("Custom literals support only Ordinal and OrdinalIgnoreCase.", "options");
    }
  }
}

VadorAvazaScanner::VadorAvazaScanner(const VadorAvazaScannerOptions& options,
                                     const SecretScanner* built_in)
    : VadorAvazaScanner(options) {
  // Tells the two meanings of a null built_in_ apart: here it means no rules at all, after the
  // other constructor it means VadorAvaza. The pointer is not owned and has to stay valid while
  // this object scans.
  own_rules_ = false;
  built_in_ = built_in;
}

size_t VadorAvazaScanner::Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
                               VadorAvazaScanMode mode) const {
  return Scan(text, &findings, mode);
}

size_t VadorAvazaScanner::Scan(std::string_view text, std::vector<VadorAvazaFinding>* destination,
                               VadorAvazaScanMode mode) const {
  size_t count = 0;
  if (own_rules_) {
    // This call makes the null check itself, so the dereferences below are reached only with a
    // real destination on either branch.
    count = VadorAvaza::Scan(text, destination, mode);
  } else {
    if (!destination) throw ArgumentError("Value cannot be null.", "destination");
    if (built_in_) count = built_in_->Scan(text, *destination, mode);
  }
  count += ScanCustom(text, *destination, ordinal_, false);
  count += ScanCustom(text, *destination, ignore_case_, true);
  return count;
}

size_t VadorAvazaScanner::ScanCustom(std::string_view text,
                                     std::vector<VadorAvazaFinding>& destination,
                                     const std::vector<VadorAvazaCustomLiteral>& literals,
                                     bool ignore_case) const {
  // With no literals, min_element would return the end iterator, which must not be dereferenced.
  if (literals.empty()) return 0;
  size_t count = 0;
  if (!ignore_case) {
    // Next occurrence of each literal at or after the current position; the
    // lowest of them is the next position some literal begins at.
    std::vector<size_t> next(literals.size());
    for (size_t k = 0; k < literals.size(); ++k) next[k] = text.find(literals[k].value);
    while (true) {
      size_t h = *std::min_element(next.begin(), next.end());
      if (h == std::string_view::npos) break;
      for (size_t k = 0; k < literals.size(); ++k) {
        // Several literals may begin at h, and each one gets its finding, in list order.
        if (next[k] != h) continue;
        destination.push_back({literals[k].rule_id, h, h + literals[k].value.size()});
        ++count;
        // Searching from h + 1 and not from the end of the match keeps overlaps: in "aaab" the
        // literal "aa" is found at 0 and at 1, then "ab" at 2.
        next[k] = text.find(literals[k].value, h + 1);
      }
    }
    return count;
  }
  // Stepping by code points tries a match only where a character starts.
  for (size_t h = 0; h < text.size(); h += secrets::DecodeAt(text, h).length) {
    for (const VadorAvazaCustomLiteral& literal : literals) {
      size_t length = MatchIgnoreCase(text, h, literal.value);
      if (length > 0) {
        // The end comes from the length matched in the text, which may differ from the literal's
        // own.
        destination.push_back({literal.rule_id, h, h + length});
        ++count;
      }
    }
  }
  return count;
}

// The object lives until the program's static objects are destroyed, so callers may keep its
// address.
const SecretScanner& BuiltInVadorAvazaScanner() {
  static const BuiltInScanner scanner;
  return scanner;
}

}  // namespace scrivette
