// A small data-driven command-line layer: one definition per option and per
// command feeds the parser, the help rows and every completion generator.
//
// Tokens: `--opt=value`, `--opt value`, `-x value`; the first `--` ends
// option recognition; `@file` splices a response file, only before the first
// positional word. Every error of one parse is collected so that the user
// sees them all at once.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::cli {

// How many value tokens one occurrence of an option takes.
enum class ValueArity {
  kNone,      // a flag
  kOptional,  // zero or one
  kOne,
  kMany,  // one or more in one occurrence, up to Option::max_values
};

enum class ValueType { kText, kInt, kDouble, kBool };

struct Option;
using OptionValidator =
    std::function<std::optional<std::string>(const Option&, const std::vector<std::string>&)>;

struct Option {
  std::string name;  // the long form, "--out"
  std::vector<std::string> aliases;
  std::string description;
  std::string help_name;  // placeholder in help; empty = derived from the name
  ValueType type = ValueType::kText;
  ValueArity arity = ValueArity::kOne;
  int max_values = 1;        // per occurrence, for kMany
  bool repeatable = false;   // occurrences append their values
  bool bool_default = false; // value of an absent switch
  bool hidden = false;
  bool required = false;
  bool recursive = false;  // offered by every sub-command too
  bool completes_files = false;
  std::vector<std::string> choices;      // accepted values, case ignored
  std::vector<std::string> completions;  // offered values when not choices
  OptionValidator validator;

  bool HasName(std::string_view token) const;
  // The values offered to shell completion.
  const std::vector<std::string>& CompletionValues() const {
    return choices.empty() ? completions : choices;
  }
};

struct Argument {
  std::string name;
  std::string help_name;
  std::string description;
  int min_values = 0;
  int max_values = 1;
  bool hidden = true;
  std::vector<std::string> choices;  // accepted values, exact
  // Once it has taken its first value every later token is a further value,
  // options included.
  bool capturing = false;
};

class ParseResult;
struct Invocation;
using CommandAction = std::function<int(const ParseResult&, Invocation&)>;

struct Command {
  std::string name;
  std::string description;
  bool hidden = false;
  std::vector<const Option*> options;
  std::vector<std::unique_ptr<Argument>> arguments;
  std::vector<std::unique_ptr<Command>> subcommands;
  Command* parent = nullptr;
  CommandAction action;
  std::string usage_name;  // root only: the program name shown in help

  Command* AddCommand(std::string command_name, std::string command_description);
  Argument* AddArgument(Argument argument);
  const Command* FindSubcommand(std::string_view token) const;
  // The full path as typed, "scrivette theme list".
  std::string Path() const;
};

enum class TokenKind { kCommand, kOption, kOptionValue, kArgument, kDoubleDash };

struct Token {
  std::string text;
  TokenKind kind;
  bool operator==(const Token&) const = default;
};

struct OptionResult {
  std::vector<std::string> values;
  int occurrences = 0;
};

class ParseResult {
 public:
  const Command* command() const { return command_; }
  const Command* root() const { return root_; }
  // Tokens after the root command, response files expanded.
  const std::vector<Token>& tokens() const { return tokens_; }
  const std::vector<std::string>& errors() const { return errors_; }
  bool help_requested() const { return help_requested_; }
  bool version_requested() const { return version_requested_; }

  // True when the user wrote the option (a default never counts).
  bool IsSpecified(const Option& option) const;
  const OptionResult* Find(const Option& option) const;
  // The last value given, or none.
  std::optional<std::string> GetText(const Option& option) const;
  std::vector<std::string> GetList(const Option& option) const;
  // A switch's value (its default when absent), or a flag's presence.
  bool GetBool(const Option& option) const;
  std::optional<int> GetInt(const Option& option) const;
  std::optional<double> GetDouble(const Option& option) const;
  std::vector<std::string> GetValues(const Argument& argument) const;
  bool HasDoubleDash() const;

 private:
  friend class Parser;
  const Command* root_ = nullptr;
  const Command* command_ = nullptr;
  std::vector<Token> tokens_;
  std::map<const Option*, OptionResult> options_;
  std::map<const Argument*, std::vector<std::string>> arguments_;
  std::vector<std::string> errors_;
  bool help_requested_ = false;
  bool version_requested_ = false;
};

// Parses `args` (without the program name) against `root`. `help` and
// `version` are the built-in options; either may be null.
ParseResult Parse(const Command& root, const std::vector<std::string>& args,
                  const Option* help, const Option* version);

// Where an invocation writes; tests swap in string streams.
struct Invocation {
  std::ostream* out;
  std::ostream* err;
  std::stop_token stop;
  // Whether coloured text may go to each stream; the entry point decides
  // from the real descriptors (a terminal, NO_COLOR unset or empty).
  bool colour_out = true;
  bool colour_err = true;
};

// Levenshtein distance, for "did you mean" suggestions.
size_t EditDistance(std::string_view a, std::string_view b);

// The help name of an option's value as shown in help rows and usage,
// "<path>", "[<style>]" or empty for a flag.
std::string ValuePlaceholder(const Option& option);

// The standard help layout: Description, Usage, Arguments, Options and
// Commands sections. `width` 0 means no wrapping.
std::string RenderHelp(const Command& command, const std::vector<const Option*>& inherited,
                       size_t width);

// Options offered by `command`: its own, then recursive ones of its parents.
std::vector<const Option*> VisibleOptions(const Command& command);

}  // namespace scrivette::cli
