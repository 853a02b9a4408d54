// Earlier command lines had no commands, took a log file name after
// --verbose and one or two values after --background. They are rewritten
// into today's tree before every parse; the rewrite is purely textual.
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "cli/scrivette_command_line.h"
#include "common/text.h"

namespace scrivette {
namespace {

constexpr std::array<std::string_view, 13> kCommandNames = {
    "batch", "capture", "cast", "completions", "interactive", "live-server", "llm",
    "replay", "session", "status", "theme", "tmux", "update"};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// A word that names a directory or an executable file is what the user
// wants to run, never a log file to truncate.
bool NamesRunnableOrDirectory(std::string_view token) {
  struct stat st {};
  std::string path(token);
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

bool ScrivetteCommandLine::UsesLegacyRootInvocation(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& first = args.front();
  if (first == "--help" || first == "--version" || first == "-?" || first == "/?") return false;
  return std::find(kCommandNames.begin(), kCommandNames.end(), first) == kCommandNames.end();
}

bool ScrivetteCommandLine::TryGetBackgroundValue(std::string_view token, std::optional<std::string>& value) {
  value.reset();
  if (token == "--background") return true;
  if (token.size() >= 13 && StartsWith(token, "--background=")) {
    value = std::string(token.substr(13));
    return true;
  }
  return false;
}

bool ScrivetteCommandLine::IsVerboseLogPathValue(std::string_view token) {
  if (StartsWith(token, "-")) return false;
  if (!token.empty() && NamesRunnableOrDirectory(token)) return false;
  if (token.find_first_of("/\\") != std::string_view::npos || StartsWith(token, ".")) return true;
  return token.size() >= 4 && (text::EndsWithIgnoreCase(token, ".log") || text::EndsWithIgnoreCase(token, ".txt"));
}

bool ScrivetteCommandLine::LooksLikeBackgroundValue(std::string_view token) {
  if (text::IsBlank(token)) return false;
  if (token.front() == '#') return true;
  if (token.find('(') != std::string_view::npos) {
    std::string_view trimmed = token;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\n' ||
                                trimmed.back() == '\r' || trimmed.back() == '\v' || trimmed.back() == '\f')) {
      trimmed.remove_suffix(1);
    }
    if (!trimmed.empty() && trimmed.back() == ')') return true;
  }
  if (text::StartsWithIgnoreCase(token, "http://") || text::StartsWithIgnoreCase(token, "https://")) return true;
  static constexpr std::string_view kImageExtensions[] = {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".bmp"};
  return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                     [&](std::string_view ext) { return text::EndsWithIgnoreCase(token, ext); });
}

std::vector<std::string> ScrivetteCommandLine::NormalizeCompatibilitySyntax(const std::vector<std::string>& args) {
  std::vector<std::string> remaining;
  std::vector<std::string> result;
  if (UsesLegacyRootInvocation(args)) {
    // A "-i" after "--" belongs to the user's command (`grep -i`), so only
    // the words before it can ask for the interactive form.
    auto separator = std::find(args.begin(), args.end(), "--");
    auto is_switch = [](const std::string& a) { return a == "-i" || a == "--interactive"; };
    if (std::any_of(args.begin(), separator, is_switch)) {
      result.emplace_back("interactive");
      for (auto it = args.begin(); it != args.end(); ++it) {
        if (it < separator && is_switch(*it)) continue;
        remaining.push_back(*it);
      }
    } else {
      result.emplace_back("capture");
      result.emplace_back("--legacy-root");
      remaining = args;
    }
  } else {
    remaining = args;
  }

  // The rewrite of --verbose and --background stops at the first "--": what
  // follows is the user's command and its own options.
  bool after_separator = false;
  for (size_t i = 0; i < remaining.size(); ++i) {
    const std::string& token = remaining[i];
    if (after_separator) {
      result.push_back(token);
      continue;
    }
    if (token == "--") {
      after_separator = true;
      result.push_back(token);
      continue;
    }
    if (StartsWith(token, "--verbose=")) {
      result.emplace_back("--verbose");
      std::string rest = token.substr(10);
      if (!text::IsBlank(rest)) {
        result.emplace_back("--verbose-log");
        result.push_back(std::move(rest));
      }
      continue;
    }
    if (token == "--verbose") {
      result.push_back(token);
      if (i + 1 < remaining.size()) {
        const std::string& next = remaining[i + 1];
        if (IsVerboseLogPathValue(next)) {
          result.emplace_back("--verbose-log");
          result.push_back(next);
          ++i;
        } else if (!StartsWith(next, "-")) {
          // The word after --verbose starts the command.
          result.emplace_back("--");
          after_separator = true;
        }
      }
      continue;
    }
    std::optional<std::string> inline_value;
    if (TryGetBackgroundValue(token, inline_value)) {
      result.emplace_back("--background");
      if (inline_value) {
        result.push_back(*inline_value);
      } else if (i + 1 < remaining.size()) {
        result.push_back(remaining[++i]);
      }
      if (i + 1 < remaining.size()) {
        const std::string& next = remaining[i + 1];
        if (!StartsWith(next, "-") && LooksLikeBackgroundValue(next)) {
          result.emplace_back("--background");
          result.push_back(next);
          ++i;
        }
      }
      continue;
    }
    result.push_back(token);
  }
  return result;
}

}  // namespace scrivette
