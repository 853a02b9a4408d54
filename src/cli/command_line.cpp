/*
 * Parses command-line words against a tree of commands in one pass and lays out the help text.
 * `Parse` runs a `Parser`, which takes words from a queue, sorts each one by the current command
 * and by what came before it, and stores the outcome in a `ParseResult`. Problems are collected as
 * messages instead of thrown, and values are checked after the last word, when repeats and gaps
 * are known. Results are keyed by the addresses of `Option` and `Argument` objects, so the command
 * tree must stay in place while a result is in use.
 */
#include "cli/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/numbers.h"
#include "common/text.h"
#include "common/text_decoding.h"

namespace scrivette::cli {
namespace {

// Response files may name further response files; a cycle must not hang.
constexpr int kMaxResponseFiles = 64;

// Lets "-5" and "-.5" pass as values instead of options. Only the second character is examined, so
// "-5x" passes too and is left to the later value checks. A lone "-" is no number.
bool IsNegativeNumber(std::string_view token) {
  return token.size() > 1 && token[0] == '-' &&
         (std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

// Decides both whether an optional boolean may take the next word and whether a boolean value is
// accepted.
bool IsBoolWord(std::string_view token) {
  return text::EqualsIgnoreCase(token, "true") || text::EqualsIgnoreCase(token, "false");
}

// Splits one response-file line into words; double or single quotes group
// words containing spaces.
void SplitResponseLine(std::string_view line, std::vector<std::string>& out) {
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    // Inside quotes everything up to the same quote character is literal, including blanks and the
    // other kind of quote. There is no escape character.
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      // Marks a word as begun even if nothing follows, so a pair of quotes with nothing between
      // them yields an empty word instead of vanishing.
      in_word = true;
    } else if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is cleared before the next word.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // Ends the last word of the line. A quote left open reaches to the end of the line and its text
  // is kept.
  if (in_word) out.push_back(std::move(word));
}

// Reads the words of a response file; a byte-order mark chooses the
// encoding. On failure returns the message to report.
std::optional<std::string> ReadResponseFile(const std::string& path, std::vector<std::string>& out) {
  // Asked first so that a missing path and a directory each get their own message; opening a
  // stream would not tell them apart.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "Response file not found: '" + path + "'.";
    return "Response file '" + path + "' cannot be read: " + std::strerror(errno) + ".";
  }
  if (S_ISDIR(info.st_mode)) return "Response file '" + path + "' is a directory, not a file.";
  // Cleared so that a non-zero value below stems from this open or read and not from an earlier
  // call.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  // Only the input stream is tested. An empty file sets the fail bit on `bytes`, not on `in`, so
  // it is accepted and yields no words.
  if (!in || in.bad()) {
    return "Response file '" + path + "' cannot be read: " +
           (errno != 0 ? std::strerror(errno) : "reading failed") + ".";
  }
  // The whole file is decoded before it is split, because in a two-byte encoding a line-feed byte
  // can be half of another character.
  std::istringstream lines(text::DecodeText(bytes.str()));
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view trimmed = text::Trim(line);
    // A '#' starts a comment only at the beginning of a line; further along it is part of a word.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    SplitResponseLine(trimmed, out);
  }
  return std::nullopt;
}

std::string ChoiceList(const std::vector<std::string>& choices) {
  std::string joined;
  for (const auto& c : choices) {
    if (!joined.empty()) joined += ", ";
    joined += c;
  }
  return joined;
}

}  // namespace

bool Option::HasName(std::string_view token) const {
  if (token == name) return true;
  return std::find(aliases.begin(), aliases.end(), token) != aliases.end();
}

// The child is held by a `unique_ptr`, so the returned pointer stays valid while siblings are
// added. It keeps a plain pointer to this command, which must therefore not move afterwards.
Command* Command::AddCommand(std::string command_name, std::string command_description) {
  auto child = std::make_unique<Command>();
  child->name = std::move(command_name);
  child->description = std::move(command_description);
  child->parent = this;
  subcommands.push_back(std::move(child));
  return subcommands.back().get();
}

// Allocated separately for a stable address, which serves as the key of its values in the parse
// result.
Argument* Command::AddArgument(Argument argument) {
  arguments.push_back(std::make_unique<Argument>(std::move(argument)));
  return arguments.back().get();
}

const Command* Command::FindSubcommand(std::string_view token) const {
  for (const auto& sub : subcommands) {
    if (sub->name == token) return sub.get();
  }
  return nullptr;
}

// Walks up to the root, which shows `usage_name` when it has one. A root "app" with child "a" and
// grandchild "b" gives "app a b".
std::string Command::Path() const {
  if (parent == nullptr) return usage_name.empty() ? name : usage_name;
  return parent->Path() + " " + name;
}

// The command's own options come first, then the recursive ones of its ancestors, nearest first.
// `FindOption` takes the first match, so on equal names the nearest command wins. The search in
// `result` keeps one option object from being listed twice.
std::vector<const Option*> VisibleOptions(const Command& command) {
  std::vector<const Option*> result = command.options;
  for (const Command* p = command.parent; p != nullptr; p = p->parent) {
    for (const Option* o : p->options) {
      if (o->recursive && std::find(result.begin(), result.end(), o) == result.end()) {
        result.push_back(o);
      }
    }
  }
  return result;
}

// Null means the option did not occur; otherwise the pointer refers to data inside this result.
const OptionResult* ParseResult::Find(const Option& option) const {
  auto it = options_.find(&option);
  return it == options_.end() ? nullptr : &it->second;
}

bool ParseResult::IsSpecified(const Option& option) const {
  const OptionResult* r = Find(option);
  return r != nullptr && r->occurrences > 0;
}

// The last value wins. An option given without a value returns nothing as well, so `IsSpecified`
// is needed to tell that from an absent one.
std::optional<std::string> ParseResult::GetText(const Option& option) const {
  const OptionResult* r = Find(option);
  if (r == nullptr || r->values.empty()) return std::nullopt;
  return r->values.back();
}

std::vector<std::string> ParseResult::GetList(const Option& option) const {
  const OptionResult* r = Find(option);
  return r == nullptr ? std::vector<std::string>{} : r->values;
}

// An absent option yields its default, a bare one means true, and otherwise the last value
// decides. Other words than "true" read as false here; for boolean options `CheckValues` has
// already reported them.
bool ParseResult::GetBool(const Option& option) const {
  const OptionResult* r = Find(option);
  if (r == nullptr || r->occurrences == 0) return option.bool_default;
  if (r->values.empty()) return true;
  return text::EqualsIgnoreCase(r->values.back(), "true");
}

// Returns nothing both for an absent value and for text that is no integer. For an option of type
// `kInt` the second case has already produced an error in `CheckValues`.
std::optional<int> ParseResult::GetInt(const Option& option) const {
  auto value = GetText(option);
  int parsed = 0;
  if (!value || !numbers::TryParseInt(*value, parsed)) return std::nullopt;
  return parsed;
}

std::optional<double> ParseResult::GetDouble(const Option& option) const {
  auto value = GetText(option);
  double parsed = 0;
  if (!value || !numbers::TryParseDouble(*value, parsed)) return std::nullopt;
  return parsed;
}

std::vector<std::string> ParseResult::GetValues(const Argument& argument) const {
  auto it = arguments_.find(&argument);
  return it == arguments_.end() ? std::vector<std::string>{} : it->second;
}

// Goes by the kind of the token, not its text: a second "--" is recorded as an argument.
bool ParseResult::HasDoubleDash() const {
  return std::any_of(tokens_.begin(), tokens_.end(),
                     [](const Token& t) { return t.kind == TokenKind::kDoubleDash; });
}

// Cell d[i][j] holds the edits between the first i characters of `a` and the first j of `b`. The
// full table is kept because a swap looks two rows back. "--wdith" and "--width" are 1 apart;
// without the swap rule it would be 2.
size_t EditDistance(std::string_view a, std::string_view b) {
  // Optimal string alignment: a swap of two neighbours counts as one edit,
  // the commonest typo on a command line.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty prefix, every character is one deletion or insertion.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Holds the state of a single parse. `Run` moves the result out at the end, so each run needs a
// new object.
class Parser {
 public:
  Parser(const Command& root, const Option* help, const Option* version)
      : help_(help), version_(version) {
    result_.root_ = &root;
    result_.command_ = &root;
  }

  // The order of the tests below is the grammar: separator state first, then a captured command,
  // response files, subcommands, options, and last plain arguments. An error does not stop the
  // loop, so one run can report several.
  ParseResult Run(const std::vector<std::string>& args) {
    std::deque<std::string> pending(args.begin(), args.end());
    int response_files = 0;
    while (!pending.empty()) {
      std::string token = std::move(pending.front());
      pending.pop_front();

      if (after_double_dash_) {
        AddPositional(token);
        continue;
      }
      // The first "--" is the separator even inside a captured command.
      if (token == "--") {
        after_double_dash_ = true;
        result_.tokens_.push_back({token, TokenKind::kDoubleDash});
        continue;
      }
      // Once a capturing argument has its first value, the words after it belong to it, so the
      // "-la" of "ls -la" is not looked up as an option.
      if (capturing_) {
        AddPositional(token);
        continue;
      }
      // Response files are expanded only before the first positional word. An option's value is
      // taken straight from the queue in `TakeOption`, so a value beginning with '@' stays
      // literal.
      if (!positional_seen_ && token.size() > 1 && token[0] == '@') {
        std::vector<std::string> words;
        if (response_files >= kMaxResponseFiles) {
          Error("Too many response files at '" + token + "'.");
        } else if (auto failure = ReadResponseFile(token.substr(1), words)) {
          Error(*failure);
        } else {
          ++response_files;
          // Pushed in reverse so that the words keep their order: a file holding a and b, with c
          // still waiting, leaves a, b, c. They go through the loop like typed words and may name
          // more files.
          for (auto it = words.rbegin(); it != words.rend(); ++it) pending.push_front(*it);
        }
        continue;
      }
      // A subcommand is recognised only while no argument has accepted a value; after that, the
      // same word is plain data.
      if (argument_values_taken_ == 0) {
        if (const Command* sub = current().FindSubcommand(token)) {
          result_.command_ = sub;
          argument_index_ = 0;
          result_.tokens_.push_back({token, TokenKind::kCommand});
          continue;
        }
      }
      if (token.size() > 1 && token[0] == '-' && !IsNegativeNumber(token)) {
        std::string name = token;
        std::optional<std::string> inline_value;
        // Split at the first '=', so "--a=b=c" gives the name "--a" and the value "b=c". "--a="
        // gives an empty value, which differs from having none.
        if (size_t eq = token.find('='); eq != std::string::npos) {
          name = token.substr(0, eq);
          inline_value = token.substr(eq + 1);
        }
        if (const Option* option = FindOption(name)) {
          TakeOption(*option, token, inline_value, pending);
          continue;
        }
        UnknownOption(name);
        continue;
      }
      AddPositional(token);
    }
    Finish();
    return std::move(result_);
  }

 private:
  const Command& current() const { return *result_.command_; }

  void Error(std::string message) { result_.errors_.push_back(std::move(message)); }

  // Hidden options match as well; hiding keeps them out of help and suggestions only.
  const Option* FindOption(std::string_view name) const {
    for (const Option* o : VisibleOptions(current())) {
      if (o->HasName(name)) return o;
    }
    return nullptr;
  }

  // A token that may serve as an option's value: anything but the separator
  // and the spellings of options this command knows.
  bool IsValueCandidate(const std::string& token) const {
    if (token == "--") return false;
    if (token.size() > 1 && token[0] == '-' && !IsNegativeNumber(token)) {
      std::string_view name = token;
      if (size_t eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
      // Only known spellings are refused. An unknown word with a leading dash is accepted as a
      // value, so text such as "-odd" can follow an option that needs one.
      if (FindOption(name) != nullptr) return false;
    }
    return true;
  }

  // Records one occurrence and takes its values from the word itself or from the front of
  // `pending`. Help and version only set a flag and get no entry in `options_`, so `IsSpecified`
  // stays false for them.
  void TakeOption(const Option& option, const std::string& token,
                  const std::optional<std::string>& inline_value,
                  std::deque<std::string>& pending) {
    result_.tokens_.push_back({token, TokenKind::kOption});
    if (&option == help_) {
      result_.help_requested_ = true;
      return;
    }
    if (&option == version_) {
      result_.version_requested_ = true;
      return;
    }
    OptionResult& r = result_.options_[&option];
    ++r.occurrences;
    // Remembers the order of first appearance. The map is keyed by addresses, which would not give
    // errors in the order of the command line.
    if (r.occurrences == 1) option_order_.push_back(&option);
    // A later occurrence replaces the earlier values, while the count keeps rising so that
    // `CheckValues` can report the repeat.
    if (!option.repeatable) r.values.clear();
    // Needs a non-empty queue. The token is copied before the text is moved into the values.
    auto take_next = [&]() {
      result_.tokens_.push_back({pending.front(), TokenKind::kOptionValue});
      r.values.push_back(std::move(pending.front()));
      pending.pop_front();
    };
    switch (option.arity) {
      case ValueArity::kNone:
        if (inline_value) Error("Option '" + option.name + "' does not take a value.");
        break;
      case ValueArity::kOptional:
        if (inline_value) {
          // The next word is taken only if it is plausible: for a boolean it must be true or
          // false, and the name of a subcommand is left alone. So a bare flag before a file name
          // stays a flag, and the file name becomes an argument.
          r.values.push_back(*inline_value);
        } else if (!pending.empty() && IsValueCandidate(pending.front()) &&
                   (option.type != ValueType::kBool || IsBoolWord(pending.front())) &&
                   current().FindSubcommand(pending.front()) == nullptr) {
          take_next();
        }
        break;
      case ValueArity::kOne:
        if (inline_value) {
          r.values.push_back(*inline_value);
        } else if (!pending.empty() && IsValueCandidate(pending.front())) {
          take_next();
        } else {
          Error("Option '" + option.name + "' requires a value.");
        }
        break;
      // Takes words until the limit, the separator or a known option. An inline value counts too:
      // with a limit of 3, "--p=1 2 3 4" takes 1, 2 and 3 and leaves 4. The limit holds for each
      // occurrence, since `taken` starts anew.
      case ValueArity::kMany: {
        int taken = 0;
        if (inline_value) {
          r.values.push_back(*inline_value);
          ++taken;
        }
        while (taken < option.max_values && !pending.empty() && IsValueCandidate(pending.front())) {
          take_next();
          ++taken;
        }
        if (taken == 0) Error("Option '" + option.name + "' requires a value.");
        break;
      }
    }
  }

  // Compares with the main names of visible options, not with aliases; on equal distance the first
  // one stays. For "--width", 7 characters long, a distance of 2 is suggested (6 <= 7) and a
  // distance of 3 is not (9 > 7).
  void UnknownOption(const std::string& name) {
    std::string message = "Unrecognized option '" + name + "'.";
    const Option* best = nullptr;
    size_t best_distance = 0;
    for (const Option* o : VisibleOptions(current())) {
      if (o->hidden) continue;
      size_t d = EditDistance(name, o->name);
      if (best == nullptr || d < best_distance) {
        best = o;
        best_distance = d;
      }
    }
    // Suggest only near misses: a third of the word may differ.
    if (best != nullptr && best_distance * 3 <= best->name.size()) {
      message += " Did you mean '" + best->name + "'?";
    }
    Error(std::move(message));
  }

  // Fills the command's arguments in their declared order and moves on when one has reached its
  // maximum. A word that finds no room is an error, with a similar subcommand suggested if there
  // is one.
  void AddPositional(const std::string& token) {
    positional_seen_ = true;
    const auto& arguments = current().arguments;
    while (argument_index_ < arguments.size()) {
      const Argument* argument = arguments[argument_index_].get();
      auto& values = result_.arguments_[argument];
      if (static_cast<int>(values.size()) < argument->max_values) {
        values.push_back(token);
        ++argument_values_taken_;
        // From here on `Run` hands over the following words unexamined, apart from the first "--".
        if (argument->capturing) capturing_ = true;
        result_.tokens_.push_back({token, TokenKind::kArgument});
        return;
      }
      ++argument_index_;
    }
    // Recorded even though it is refused, so the token list stays complete for the check on the
    // version option in `Finish`.
    result_.tokens_.push_back({token, TokenKind::kArgument});
    std::string message = "Unrecognized command or argument '" + token + "'.";
    const Command* best = nullptr;
    size_t best_distance = 0;
    for (const auto& sub : current().subcommands) {
      if (sub->hidden) continue;
      size_t d = EditDistance(token, sub->name);
      if (best == nullptr || d < best_distance) {
        best = sub.get();
        best_distance = d;
      }
    }
    if (best != nullptr && best_distance * 3 <= best->name.size()) {
      message += " Did you mean '" + best->name + "'?";
    }
    Error(std::move(message));
  }

  // Reports at most one problem per option. The early returns also mean that the validator sees
  // only values that passed the choice and type checks.
  void CheckValues(const Option& option, const OptionResult& r) {
    // Options taking many values are exempt, and so are flags without a value, which may be
    // repeated freely.
    if (!option.repeatable && option.arity != ValueArity::kNone && option.arity != ValueArity::kMany &&
        r.occurrences > 1) {
      Error("Option '" + option.name + "' expects a single value but was given " +
            std::to_string(r.occurrences) + " times.");
      return;
    }
    for (const auto& value : r.values) {
      // Choices of options are compared without regard to case; those of arguments, in `Finish`,
      // must match exactly.
      if (!option.choices.empty()) {
        bool ok = std::any_of(option.choices.begin(), option.choices.end(),
                              [&](const std::string& c) { return text::EqualsIgnoreCase(c, value); });
        if (!ok) {
          Error("'" + value + "' is not a valid value for " + option.name +
                ". Allowed values: " + ChoiceList(option.choices) + ".");
          return;
        }
      }
      switch (option.type) {
        case ValueType::kInt: {
          int parsed = 0;
          if (!numbers::TryParseInt(value, parsed)) {
            Error("'" + value + "' is not a valid integer for " + option.name + ".");
            return;
          }
          break;
        }
        case ValueType::kDouble: {
          double parsed = 0;
          if (!numbers::TryParseDouble(value, parsed)) {
            Error("'" + value + "' is not a valid number for " + option.name + ".");
            return;
          }
          break;
        }
        case ValueType::kBool:
          if (!IsBoolWord(value)) {
            Error("'" + value + "' is not a valid value for " + option.name +
                  ". Allowed values: true, false.");
            return;
          }
          break;
        case ValueType::kText:
          break;
      }
    }
    // Runs once on the whole list, which is empty when the option was given without a value.
    if (option.validator) {
      if (auto message = option.validator(option, r.values)) Error(std::move(*message));
    }
  }

  // Runs once the queue is empty. Required options and arguments are checked for the command
  // finally selected, not for the ones passed on the way to it.
  void Finish() {
    for (const Option* option : option_order_) CheckValues(*option, result_.options_[option]);
    for (const Option* option : VisibleOptions(current())) {
      if (option->required && !result_.IsSpecified(*option)) {
        Error("Option '" + option->name + "' is required.");
      }
    }
    for (const auto& argument : current().arguments) {
      auto it = result_.arguments_.find(argument.get());
      int count = it == result_.arguments_.end() ? 0 : static_cast<int>(it->second.size());
      if (count < argument->min_values) {
        Error("Required argument '" + argument->name + "' missing for command '" +
              current().name + "'.");
      }
      if (!argument->choices.empty() && it != result_.arguments_.end()) {
        for (const auto& value : it->second) {
          if (std::find(argument->choices.begin(), argument->choices.end(), value) ==
              argument->choices.end()) {
            Error("'" + value + "' is not a valid value for " + argument->name +
                  ". Allowed values: " + ChoiceList(argument->choices) + ".");
          }
        }
      }
    }
    // The version option may stand beside command words and repeats of itself, but nothing else.
    // `version_` cannot be null here, because the flag is set only after a match with its address.
    if (result_.version_requested_) {
      bool others = std::any_of(result_.tokens_.begin(), result_.tokens_.end(), [&](const Token& t) {
        return t.kind != TokenKind::kCommand && !(t.kind == TokenKind::kOption && version_->HasName(t.text));
      });
      if (others) Error("'" + version_->name + "' cannot be combined with other arguments.");
    }
    // Asking for help wins over whatever else is wrong with the line.
    if (result_.help_requested_) result_.errors_.clear();
  }

  // Compared by address with the option that was found. If null, no option matches and the special
  // handling does not occur.
  const Option* help_;
  const Option* version_;
  ParseResult result_;
  std::vector<const Option*> option_order_;
  // Index of the argument being filled in the current command; it restarts at 0 when a subcommand
  // is entered.
  size_t argument_index_ = 0;
  // Counts accepted values only. While it is 0, a word may still select a subcommand.
  size_t argument_values_taken_ = 0;
  bool capturing_ = false;
  bool after_double_dash_ = false;
  // Set for refused words too, unlike the counter above; it ends the expansion of response files.
  bool positional_seen_ = false;
};

ParseResult Parse(const Command& root, const std::vector<std::string>& args, const Option* help,
                  const Option* version) {
  return Parser(root, help, version).Run(args);
}

// The text comes from the help name, else the choices joined by '|', else the option's name
// without its dashes. "--size" gives <size> for one value, <size>... for many and [<size>] for an
// optional one. Booleans use a fixed form.
std::string ValuePlaceholder(const Option& option) {
  if (option.arity == ValueArity::kNone) return {};
  if (option.type == ValueType::kBool) return "[true|false]";
  std::string inner;
  if (!option.help_name.empty()) {
    inner = option.help_name;
  } else if (!option.choices.empty()) {
    for (const auto& c : option.choices) {
      if (!inner.empty()) inner += '|';
      inner += c;
    }
  } else {
    std::string_view n = option.name;
    while (!n.empty() && n.front() == '-') n.remove_prefix(1);
    inner = n;
  }
  std::string placeholder = "<" + inner + ">";
  if (option.arity == ValueArity::kMany) placeholder += "...";
  if (option.arity == ValueArity::kOptional) placeholder = "[" + placeholder + "]";
  return placeholder;
}

namespace {

std::string OptionColumn(const Option& option) {
  std::vector<std::string> names = option.aliases;
  names.push_back(option.name);
  // Shorter spellings come first, and equal lengths keep their order with the main name last. An
  // option "--width" with alias "-w" and one value reads "-w, --width <width>".
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::string column;
  for (const auto& n : names) {
    if (!column.empty()) column += ", ";
    column += n;
  }
  std::string placeholder = ValuePlaceholder(option);
  if (!placeholder.empty()) column += " " + placeholder;
  return column;
}

// Lays out two columns, the left one as wide as its longest entry. With a longest entry of 20 the
// descriptions start at column 2 + 20 + 2 = 24, and a width of 80 leaves 56 for them. Widths are
// counted in bytes.
void AppendRows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows,
                size_t width) {
  size_t first = 0;
  for (const auto& row : rows) first = std::max(first, row.first.size());
  const size_t indent = 2;
  const size_t start = indent + first + 2;
  // Below this many columns for the description, wrapping helps nobody.
  constexpr size_t kMinDescriptionWidth = 20;
  // The first comparison guards the subtraction, which would wrap round to a huge unsigned number
  // in a narrow window.
  bool wrap = width > start && width - start >= kMinDescriptionWidth;
  for (const auto& [left, description] : rows) {
    std::string line(indent, ' ');
    line += left;
    if (description.empty()) {
      out += line + "\n";
      continue;
    }
    line.append(start - line.size(), ' ');
    if (!wrap) {
      out += line + description + "\n";
      continue;
    }
    size_t room = width - start;
    std::istringstream words(description);
    std::string word;
    size_t used = 0;
    while (words >> word) {
      // The break needs a word already on the line, so a word longer than the room gets a line of
      // its own and runs over instead of leaving a blank line.
      if (used > 0 && used + 1 + word.size() > room) {
        out += line + "\n";
        line.assign(start, ' ');
        used = 0;
      }
      if (used > 0) {
        line += ' ';
        ++used;
      }
      line += word;
      used += word.size();
    }
    out += line + "\n";
  }
}

}  // namespace

// Builds the sections in a fixed order and leaves out those with no visible entries. The caller
// chooses the options to list; hidden ones among them are skipped here.
std::string RenderHelp(const Command& command, const std::vector<const Option*>& options,
                       size_t width) {
  std::string out;
  if (!command.description.empty()) {
    out += "Description:\n  " + command.description + "\n\n";
  }
  out += "Usage:\n  " + command.Path();
  for (const auto& argument : command.arguments) {
    std::string name = "<" + (argument->help_name.empty() ? argument->name : argument->help_name) + ">";
    if (argument->max_values > 1) name += "...";
    // Shows that the separator may stand before a captured command. An optional one called
    // "command" with several values ends up as [[--] <command>...].
    if (argument->capturing) name = "[--] " + name;
    out += " " + (argument->min_values > 0 ? name : "[" + name + "]");
  }
  // Counts visible entries only, so a command with nothing but hidden options does not promise any
  // in its usage line.
  bool has_options = std::any_of(options.begin(), options.end(), [](const Option* o) { return !o->hidden; });
  bool has_commands = std::any_of(command.subcommands.begin(), command.subcommands.end(),
                                  [](const auto& c) { return !c->hidden; });
  if (has_commands) out += " [command]";
  if (has_options) out += " [options]";
  out += "\n";

  std::vector<std::pair<std::string, std::string>> argument_rows;
  for (const auto& argument : command.arguments) {
    if (argument->hidden) continue;
    argument_rows.emplace_back("<" + (argument->help_name.empty() ? argument->name : argument->help_name) + ">",
                               argument->description);
  }
  if (!argument_rows.empty()) {
    out += "\nArguments:\n";
    AppendRows(out, argument_rows, width);
  }
  std::vector<std::pair<std::string, std::string>> option_rows;
  for (const Option* option : options) {
    if (option->hidden) continue;
    std::string description = option->description;
    if (option->required) description += " (REQUIRED)";
    option_rows.emplace_back(OptionColumn(*option), std::move(description));
  }
  if (!option_rows.empty()) {
    out += "\nOptions:\n";
    AppendRows(out, option_rows, width);
  }
  std::vector<std::pair<std::string, std::string>> command_rows;
  for (const auto& sub : command.subcommands) {
    if (sub->hidden) continue;
    command_rows.emplace_back(sub->name, sub->description);
  }
  if (!command_rows.empty()) {
    out += "\nCommands:\n";
    AppendRows(out, command_rows, width);
  }
  return out;
}

}  // namespace scrivette::cli
