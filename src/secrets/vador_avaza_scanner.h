// A scanner for callers with secrets of their own: the built-in rules plus
// literal strings, each reported under the rule id its caller gave it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/secret_scanner.h"

namespace scrivette {

// The string comparison kinds a caller may name; the scanner accepts only
// the two ordinal ones.
enum class VadorAvazaComparison {
  kOrdinal,
  kOrdinalIgnoreCase,
  kCurrentCulture,
  kCurrentCultureIgnoreCase,
  kInvariantCulture,
  kInvariantCultureIgnoreCase,
};

struct VadorAvazaCustomLiteral {
  std::string rule_id;
  std::string value;
  VadorAvazaComparison comparison = VadorAvazaComparison::kOrdinal;

  bool operator==(const VadorAvazaCustomLiteral&) const = default;
};

struct VadorAvazaScannerOptions {
  std::vector<VadorAvazaCustomLiteral> custom_literals;
};

class VadorAvazaScanner final : public SecretScanner {
 public:
  // Throws ArgumentError naming "literal.RuleId" or "literal.Value" for an
  // empty id or value, and naming "options" for a comparison other than the
  // two ordinal ones; the first bad literal stops construction.
  explicit VadorAvazaScanner(const VadorAvazaScannerOptions& options = {});
  // The same with another scanner standing for the built-in rules (nullptr:
  // none, only the literals), for callers that choose their scanner.
  VadorAvazaScanner(const VadorAvazaScannerOptions& options, const SecretScanner* built_in);

  // The built-in findings (in `mode`), then every occurrence of every
  // ordinal literal, then of every ignore-case literal. Literal findings lie
  // inside the text and are never narrowed or merged.
  size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
              VadorAvazaScanMode mode) const override;
  // As above with a destination that may be missing (ArgumentError naming
  // "destination").
  size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>* destination,
              VadorAvazaScanMode mode) const;

 private:
  size_t ScanCustom(std::string_view text, std::vector<VadorAvazaFinding>& destination,
                    const std::vector<VadorAvazaCustomLiteral>& literals, bool ignore_case) const;

  bool own_rules_ = true;
  const SecretScanner* built_in_ = nullptr;
  std::vector<VadorAvazaCustomLiteral> ordinal_;
  std::vector<VadorAvazaCustomLiteral> ignore_case_;
};

// The scanner behind automatic masks and log masking: the built-in rules
// only. Installed by the program at start-up.
const SecretScanner& BuiltInVadorAvazaScanner();

}  // namespace scrivette

template <>
struct std::hash<scrivette::VadorAvazaCustomLiteral> {
  std::size_t operator()(const scrivette::VadorAvazaCustomLiteral& l) const noexcept {
    std::size_t h = std::hash<std::string>()(l.rule_id);
    h = h * 31 + std::hash<std::string>()(l.value);
    return h * 31 + static_cast<std::size_t>(l.comparison);
  }
};
