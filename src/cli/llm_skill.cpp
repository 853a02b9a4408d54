#include "cli/llm_skill.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

namespace scrivette {
namespace {

const EmbeddedResource* FindExact(std::span<const EmbeddedResource> table) {
  // The table lookup ignores case and separators; this name must match as
  // written.
  const EmbeddedResource* found = FindResource(table, LlmSkill::kResourceName);
  return found != nullptr && found->name == LlmSkill::kResourceName ? found : nullptr;
}

}  // namespace

int LlmSkill::Write(std::span<const EmbeddedResource> table, std::ostream& out, std::ostream& err) {
  const EmbeddedResource* resource = FindExact(table);
  if (resource == nullptr) {
    err << "Bundled Agent Skill resource '" << kResourceName << "' was not found.\n";
    return 1;
  }
  std::string_view data = resource->data;
  // A byte-order mark is a property of the file, not of the text.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  errno = 0;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) {
    int error = errno;
    err << "Unable to write the Agent Skill to standard output"
        << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << ".\n";
    return 1;
  }
  return 0;
}

int LlmSkill::Write(std::ostream& out, std::ostream& err) { return Write(CliResources(), out, err); }

std::string_view LlmSkill::Text() {
  const EmbeddedResource* resource = FindExact(CliResources());
  return resource == nullptr ? std::string_view() : resource->data;
}

}  // namespace scrivette
