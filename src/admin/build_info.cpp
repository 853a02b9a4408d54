/*
 * Assembles the program's version and toolchain texts from macros and from constants supplied at
 * link time. The two composed strings are built on first use and kept, so callers may hold the
 * references.
 */
#include "admin/build_info.h"

#include <ctime>

#ifndef SCRIVETTE_VERSION
#define SCRIVETTE_VERSION "0.0.0"
#endif

namespace scrivette::admin {
namespace generated {
extern const char kSourceRevision[];
extern const int64_t kCommitTime;
}  // namespace generated

namespace {

// The project version has three parts; releases are numbered in four.
std::string FourPartVersion(std::string_view version) {
  std::string out(version);
  int dots = 0;
  for (char c : out) dots += c == '.' ? 1 : 0;
  // "0.1.0" has two dots and gains one ".0"; with three or more, nothing is added.
  for (; dots < 3; ++dots) out += ".0";
  return out;
}

}  // namespace

const std::string& InformationalVersion() {
  static const std::string version =
      FourPartVersion(SCRIVETTE_VERSION) + "+" + generated::kSourceRevision;
  return version;
}

std::string_view VersionWithoutBuild(std::string_view informational) {
  // Without a "+", find returns npos and substr keeps everything.
  return informational.substr(0, informational.find('+'));
}

int64_t CommitTime() { return generated::kCommitTime; }

std::string FormatUtc(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

const std::string& FrameworkDescription() {
  static const std::string text = [] {
    std::string s;
#if defined(__clang__)
    // Clang defines __GNUC__ too, so it has to be tested first.
    s = "Clang " __clang_version__;
#elif defined(__GNUC__)
    s = "GCC " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
        std::to_string(__GNUC_PATCHLEVEL__);
#else
    s = "C++";
#endif
    // For 202002, dividing by 100 gives 2020 and the remainder 20, hence "C++20".
    s += ", C++" + std::to_string(__cplusplus / 100 % 100);
#if defined(_GLIBCXX_RELEASE)
    s += ", libstdc++ " + std::to_string(_GLIBCXX_RELEASE);
#endif
    return s;
  }();
  return text;
}

}  // namespace scrivette::admin
