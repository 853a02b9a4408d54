// What the build fixed about this program: its informational version, the
// commit time of its source revision and the toolchain it was built with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scrivette::admin {

// The release version in four parts, "+", and the short source revision,
// e.g. "0.1.0.0+1a2b3c4d".
const std::string& InformationalVersion();
// The part of an informational version before the first "+" (all of it when
// there is none).
std::string_view VersionWithoutBuild(std::string_view informational);
// Seconds since the epoch (UTC) of the source revision's commit.
int64_t CommitTime();
// "yyyy-MM-dd HH:mm:ss" in UTC.
std::string FormatUtc(int64_t seconds);
// Name and version of the compiler and standard library the program was
// built with.
const std::string& FrameworkDescription();
// Appended to the framework line of the text report: the program is
// compiled ahead of time to native code.
inline constexpr std::string_view kNativeCodeMarker = "(native code)";

}  // namespace scrivette::admin
