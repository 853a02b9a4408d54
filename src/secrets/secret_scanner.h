// The secret scanner as the renderers see it: text in, findings out. The
// rule engine lives behind this interface so that renderers and tests do not
// depend on it; the program installs the built-in scanner at start-up.
#pragma once

#include <atomic>
#include <functional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette {

// Normal counts only complete secrets; Early also counts secrets that are
// still being typed (a prefix that already matches a rule's early form).
enum class VadorAvazaScanMode : int {
  kNormal = 0,
  kEarly = 1,
};

// One secret found in a scanned text. `start` and `end` are byte offsets into
// the UTF-8 text handed to Scan, `end` exclusive; users clamp them to the
// text's length before use.
struct VadorAvazaFinding {
  std::string rule_id;
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const VadorAvazaFinding&) const = default;
};

// "VadorAvazaFinding { RuleId = <id>, Start = <start>, End = <end> }".
inline std::string ToString(const VadorAvazaFinding& f) {
  return "VadorAvazaFinding { RuleId = " + f.rule_id + ", Start = " + std::to_string(f.start) +
         ", End = " + std::to_string(f.end) + " }";
}

class SecretScanner {
 public:
  virtual ~SecretScanner() = default;

  // Appends one finding per secret in `text` to `findings` and returns how
  // many were appended. The caller clears the buffer first. Must be safe to
  // call from several threads at once.
  virtual std::size_t Scan(std::string_view text,
                           std::vector<VadorAvazaFinding>& findings,
                           VadorAvazaScanMode mode) const = 0;
};

namespace secrets_detail {
inline std::atomic<const SecretScanner*>& InstalledScanner() {
  static std::atomic<const SecretScanner*> scanner{nullptr};
  return scanner;
}
}  // namespace secrets_detail

// The scanner behind automatic masks. None is installed until the program
// (or a test) installs one; without one, automatic masks find nothing. The
// scanner must outlive every render that may use it.
inline const SecretScanner* BuiltInSecretScanner() {
  return secrets_detail::InstalledScanner().load(std::memory_order_acquire);
}
inline void InstallBuiltInSecretScanner(const SecretScanner* scanner) {
  secrets_detail::InstalledScanner().store(scanner, std::memory_order_release);
}

}  // namespace scrivette

template <>
struct std::hash<scrivette::VadorAvazaFinding> {
  std::size_t operator()(const scrivette::VadorAvazaFinding& f) const noexcept {
    std::size_t h = std::hash<std::string>()(f.rule_id);
    h = h * 31 + std::hash<std::size_t>()(f.start);
    return h * 31 + std::hash<std::size_t>()(f.end);
  }
};
