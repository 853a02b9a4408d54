// `scrivette llm skills`: prints the agent skill text embedded in the
// program, so the installed program and its skill always match.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

#include "common/resources.h"

namespace scrivette {

// The embedded files of the cli library (the skill text).
std::span<const EmbeddedResource> CliResources();

class LlmSkill {
 public:
  static constexpr std::string_view kResourceName = "scrivette.skills.scrivette.SKILL.md";

  // Writes the skill text exactly as stored and returns 0; a missing
  // resource or a failed write is reported on `err` with exit code 1.
  static int Write(std::ostream& out, std::ostream& err);
  // The same with the resource table given, for tests.
  static int Write(std::span<const EmbeddedResource> table, std::ostream& out, std::ostream& err);
  // The stored text, or empty when the resource is missing.
  static std::string_view Text();
};

}  // namespace scrivette
