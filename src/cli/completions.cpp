// Completion scripts for five shells, generated from the command tree so
// that a new option or command reaches every shell at once.
#include <cctype>
#include <functional>
#include <string>

#include "cli/scrivette_command_line.h"

namespace scrivette {
namespace {

using cli::Command;
using cli::Option;
using cli::ValueArity;

// Calls `visit` for every visible command, parents before children.
void Walk(const Command& command, const std::function<void(const Command&)>& visit) {
  // Returning before the visit and the recursion drops a hidden command together with its whole
  // subtree, even where a subcommand is not itself marked hidden.
  if (command.hidden) return;
  visit(command);
  for (const auto& sub : command.subcommands) Walk(*sub, visit);
}

// The pointers refer to options owned by the command tree, so the result must not outlive it. The
// generators take their options from here, which keeps hidden ones out of all five scripts.
std::vector<const Option*> Offered(const Command& command) {
  std::vector<const Option*> result;
  for (const Option* o : cli::VisibleOptions(command)) {
    if (!o->hidden) result.push_back(o);
  }
  return result;
}

// The primary name comes first and the aliases follow in declaration order; joined with "|" this
// gives a bash pattern such as "--mode|-m".
std::vector<std::string> AllNames(const Option& o) {
  std::vector<std::string> names{o.name};
  names.insert(names.end(), o.aliases.begin(), o.aliases.end());
  return names;
}

// A separator is written only once the output has text, so {"a", "b"} with "|" gives "a|b" and an
// empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

// Path below the root, "theme list"; empty for the root.
std::string SubPath(const Command& command) {
  std::string path = command.Path();
  size_t space = path.find(' ');
  return space == std::string::npos ? std::string() : path.substr(space + 1);
}

// Options of any other arity are treated as plain switches: the word after them is completed as if
// the option were not there.
bool TakesValue(const Option& o) { return o.arity == ValueArity::kOne || o.arity == ValueArity::kMany; }

// One capturing argument is enough. The zsh script then hands the remaining words to the
// completion of the program being run.
bool IsCapturing(const Command& command) {
  for (const auto& a : command.arguments) {
    if (a->capturing) return true;
  }
  return false;
}

// File completion for these comes from the script fix-ups below.
bool HasFixedFileCompletion(const Option& o) {
  // Only the primary name is compared, so callers need not pass aliases. Fish has no fix-up and
  // handles these options in its own generator.
  return o.name == "--out" || o.name == "--background" || o.name == "--verbose";
}

// The emitted function works in two stages: it first replays the words before the cursor to find
// the current command path, then offers the values or words that belong to that path.
std::string Bash(const Command& root) {
  std::string paths;
  Walk(root, [&](const Command& c) {
    // The script starts its path at the root, so only the paths below it are listed as possible
    // steps.
    if (&c == &root) return;
    if (!paths.empty()) paths += "|";
    paths += "\"" + c.Path() + "\"";
  });
  std::string s;
  s += "# bash completion for scrivette\n";
  s += "_scrivette() {\n";
  s += "    local cur prev path i word opts\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "    path=\"scrivette\"\n";
  s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  // Words after "--" belong to another program. Returning with COMPREPLY empty lets "-o default"
  // fall back to file names.
  s += "        [[ \"$word\" == \"--\" ]] && return\n";
  s += "        case \"$path $word\" in\n";
  // The path grows only when path plus word is a known command. For "scrivette theme list" it goes
  // from "scrivette" to "scrivette theme" to "scrivette theme list", while options and other words
  // leave it as it is.
  s += "            " + paths + ")\n";
  s += "                path=\"$path $word\"\n";
  s += "                ;;\n";
  s += "        esac\n";
  s += "    done\n";
  s += "    opts=\"\"\n";
  s += "    case \"$path\" in\n";
  Walk(root, [&](const Command& c) {
    s += "        \"" + c.Path() + "\")\n";
    // The word before the cursor is tested first, because an option still waiting for its value
    // must not be answered with option names. NormalizeGeneratedCompletionScript searches for this
    // exact text, so the two must change together.
    s += "            case $prev in\n";
    std::vector<std::string> files;
    std::vector<std::string> free;
    // Value options fall into three groups: a fixed list gets its own clause, while file options
    // and free-form options are each collected into one shared clause.
    for (const Option* o : Offered(c)) {
      if (!TakesValue(*o)) continue;
      std::string pattern = Join(AllNames(*o), "|");
      const auto& values = o->CompletionValues();
      if (!values.empty()) {
        s += "                " + pattern + ")\n";
        s += "                    COMPREPLY=( $(compgen -W \"" + Join(values, " ") + "\" -- \"$cur\") )\n";
        s += "                    return\n";
        s += "                    ;;\n";
      } else if (o->completes_files) {
        // These get no clause here, since the normalizer inserts one for them at the top of the
        // case statement.
        if (!HasFixedFileCompletion(*o)) files.push_back(pattern);
      } else {
        free.push_back(pattern);
      }
    }
    // A clause with no pattern would be a bash syntax error, so it is written only when there is
    // something to match.
    if (!files.empty()) {
      s += "                " + Join(files, "|") + ")\n";
      s += "                    COMPREPLY=( $(compgen -f -- \"$cur\") )\n";
      s += "                    return\n";
      s += "                    ;;\n";
    }
    if (!free.empty()) {
      s += "                " + Join(free, "|") + ")\n";
      // Returning without candidates keeps option names from being offered as a free-form value;
      // "-o default" then tries file names.
      s += "                    return\n";
      s += "                    ;;\n";
    }
    s += "            esac\n";
    std::vector<std::string> words;
    // Only primary names are offered, which keeps the list short. The short form of --out is added
    // later by the normalizer.
    for (const Option* o : Offered(c)) words.push_back(o->name);
    for (const auto& sub : c.subcommands) {
      if (!sub->hidden) words.push_back(sub->name);
    }
    for (const auto& a : c.arguments) {
      for (const auto& choice : a->choices) words.push_back(choice);
    }
    s += "            opts=\"" + Join(words, " ") + "\"\n";
    s += "            ;;\n";
  });
  s += "    esac\n";
  s += "    COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n";
  s += "}\n";
  s += "complete -o default -F _scrivette scrivette\n";
  return s;
}

// Two layers of quoting meet here. A quote closes the shell string, adds an escaped quote and
// reopens it, so "it's" becomes "it'\''s"; brackets, colons and backslashes are syntax inside a
// zsh completion spec and get a backslash, so "a:b" becomes "a\:b".
std::string ZshEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// Writes one spec line per spelling. For --mode with alias -m, description "Mode" and values image
// and video, the first line is '(--mode -m)--mode=[Mode]: :(image video)'.
std::string ZshOptionSpecs(const Option& o) {
  std::string description = "[" + ZshEscape(o.description) + "]";
  std::string action;
  if (TakesValue(o)) {
    const auto& values = o.CompletionValues();
    if (!values.empty()) {
      action = ": :(" + Join(values, " ") + ")";
    } else if (o.completes_files && !HasFixedFileCompletion(o)) {
      action = ": :_files";
    } else {
      // A blank action tells zsh that a value is required but that there is nothing to suggest.
      // For --background the normalizer later replaces this ending with a file action.
      action = ": : ";
    }
  }
  std::string suffix = TakesValue(o) ? "=" : "";
  std::vector<std::string> names = AllNames(o);
  std::string specs;
  for (const auto& name : names) {
    std::string prefix;
    // A star lets the option be given again. Otherwise the parenthesised list excludes the other
    // spellings once one of them has been used; a single name needs no such list.
    if (o.repeatable) {
      prefix = "*";
    } else if (names.size() > 1) {
      prefix = "(" + Join(names, " ") + ")";
    }
    specs += "    '" + prefix + name + suffix + description + action + "' \\\n";
  }
  return specs;
}

// Emits one function per visible command, and a parent calls its child's function by name. The
// order of definitions does not matter, because zsh looks a function up when it is called.
std::string Zsh(const Command& root) {
  std::string s = "#compdef scrivette\n\n";
  // Turns "theme list" into "_scrivette_theme_list" and the empty root path into
  // "_scrivette_root". Spaces and hyphens both become underscores, so two command paths must
  // differ in more than those characters.
  std::function<std::string(const Command&)> fname = [](const Command& c) {
    std::string sub = SubPath(c);
    std::string name = "_scrivette";
    if (sub.empty()) return name + "_root";
    name += "_";
    for (char ch : sub) name += (ch == ' ' || ch == '-') ? '_' : ch;
    return name;
  };
  Walk(root, [&](const Command& c) {
    s += fname(c) + "() {\n";
    // The -C flag below makes _arguments change curcontext, so the function works on a local copy.
    s += "  local curcontext=\"$curcontext\" state line\n";
    s += "  typeset -A opt_args\n";
    s += "  _arguments -C \\\n";
    for (const Option* o : Offered(c)) s += ZshOptionSpecs(*o);
    bool has_subcommands = false;
    // Hidden subcommands do not count, or a command with only hidden ones would offer an empty
    // list.
    for (const auto& sub : c.subcommands) has_subcommands |= !sub->hidden;
    if (has_subcommands) {
      // The first word enters state "cmds" and later words enter "args". The double colon narrows
      // the word list to the remaining words, so the child function sees its own command name as
      // the first word.
      s += "    '1: :->cmds' \\\n";
      s += "    '*:: :->args'\n";
      s += "  case $state in\n";
      s += "    cmds)\n";
      s += "      local -a commands\n";
      s += "      commands=(\n";
      for (const auto& sub : c.subcommands) {
        if (sub->hidden) continue;
        s += "        '" + ZshEscape(sub->name) + ":" + ZshEscape(sub->description) + "'\n";
      }
      s += "      )\n";
      s += "      _describe -t commands 'scrivette command' commands\n";
      s += "      ;;\n";
      s += "    args)\n";
      s += "      case $line[1] in\n";
      for (const auto& sub : c.subcommands) {
        if (sub->hidden) continue;
        s += "        " + sub->name + ") " + fname(*sub) + " ;;\n";
      }
      s += "      esac\n";
      s += "      ;;\n";
      s += "  esac\n";
    } else if (IsCapturing(c)) {
      // This line carries no trailing backslash and so ends the _arguments call.
      s += "    '*:: :_normal'\n";
    } else {
      int position = 1;
      for (const auto& a : c.arguments) {
        // Without choices the action is a single space, which shows the argument's name but
        // suggests nothing.
        std::string values = a->choices.empty() ? " " : "(" + Join(a->choices, " ") + ")";
        if (a->max_values > 1) {
          s += "    '*:" + ZshEscape(a->name) + ":" + values + "' \\\n";
        } else {
          s += "    '" + std::string(a->min_values > 0 ? "" : ":") + std::to_string(position) + ":" +
               ZshEscape(a->name) + ":" + values + "' \\\n";
        }
        ++position;
      }
      // The spec lines above all end in a backslash, and this line closes that continuation.
      s += "    && return 0\n";
    }
    s += "}\n\n";
  });
  // Loaded from fpath, the script body itself runs as _scrivette and must complete at once. When
  // sourced instead, it defines that function and registers it with compdef.
  s += "if [ \"$funcstack[1]\" = \"_scrivette\" ]; then\n";
  s += "  _scrivette_root \"$@\"\n";
  s += "else\n";
  s += "  _scrivette() { _scrivette_root \"$@\" }\n";
  s += "  compdef _scrivette scrivette\n";
  s += "fi\n";
  return s;
}

// Inside single quotes fish treats only the quote and the backslash as escapable, so "it's"
// becomes 'it\'s'.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Each completion rule carries a condition that compares the command path found so far with the
// rule's own command, so the rules can be emitted in any order.
std::string Fish(const Command& root) {
  std::vector<std::string> known;
  Walk(root, [&](const Command& c) {
    if (&c != &root) known.push_back(FishQuote(c.Path()));
  });
  std::string s = "# fish completion for scrivette\n";
  s += "function __scrivette_path\n";
  s += "    set -l known " + Join(known, " ") + "\n";
  s += "    set -l path scrivette\n";
  // The slice drops the program name, and -c cuts at the cursor, so only finished words before the
  // current one move the path.
  s += "    for token in (commandline -opc)[2..-1]\n";
  s += "        if test \"$token\" = '--'\n";
  s += "            break\n";
  s += "        end\n";
  s += "        set -l candidate \"$path $token\"\n";
  s += "        if contains -- $candidate $known\n";
  s += "            set path $candidate\n";
  s += "        end\n";
  s += "    end\n";
  s += "    echo $path\n";
  s += "end\n\n";
  // File names are switched off for the whole program here; options that want them switch them on
  // again with -F.
  s += "complete -c scrivette -f\n";
  Walk(root, [&](const Command& c) {
    // The path is quoted twice, once for the test command and once for the argument of -n, because
    // fish evaluates the condition as code of its own. The inner quotes come out as \'.
    std::string condition = "-n " + FishQuote("test (__scrivette_path) = " + FishQuote(c.Path()));
    for (const auto& sub : c.subcommands) {
      if (sub->hidden) continue;
      s += "complete -c scrivette " + condition + " -a " + FishQuote(sub->name) + " -d " +
           FishQuote(sub->description) + "\n";
    }
    for (const auto& a : c.arguments) {
      if (!a->choices.empty()) {
        s += "complete -c scrivette " + condition + " -a " + FishQuote(Join(a->choices, " ")) + "\n";
      }
    }
    for (const Option* o : Offered(c)) {
      // fish wants the long name without dashes, so "--mode" becomes "mode". The name must have at
      // least two characters, or substr throws.
      std::string line = "complete -c scrivette " + condition + " -l " + o->name.substr(2);
      for (const auto& alias : o->aliases) {
        // Only two-character aliases such as "-m" fit -s; longer aliases are left out.
        if (alias.size() == 2) line += " -s " + alias.substr(1);
      }
      if (TakesValue(*o)) {
        const auto& values = o->CompletionValues();
        if (!values.empty()) {
          // The -x flag means that a value is required and that files are not offered beside the
          // listed values.
          line += " -x -a " + FishQuote(Join(values, " "));
        } else if (o->completes_files || HasFixedFileCompletion(*o)) {
          line += " -r -F";
        } else {
          line += " -r";
        }
      }
      line += " -d " + FishQuote(o->description);
      s += line + "\n";
    }
  });
  return s;
}

// PowerShell escapes a quote by doubling it, so "it's" becomes 'it''s'.
std::string PwshQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Paths here leave out the program name: the script starts from an empty string, which is also the
// switch label of the root command.
std::string Pwsh(const Command& root) {
  std::vector<std::string> known;
  Walk(root, [&](const Command& c) {
    if (&c != &root) known.push_back(PwshQuote(SubPath(c)));
  });
  std::string s = "# PowerShell completion for scrivette\n";
  s += "using namespace System.Management.Automation\n";
  s += "Register-ArgumentCompleter -Native -CommandName 'scrivette' -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n";
  s += "    $known = @(" + Join(known, ", ") + ")\n";
  s += "    $path = ''\n";
  s += "    foreach ($element in ($commandAst.CommandElements | Select-Object -Skip 1)) {\n";
  s += "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n";
  s += "        $text = $element.ToString()\n";
  s += "        if ($text -eq '--') { return }\n";
  // Trim removes the leading space that appears while the path is still empty, so the first step
  // compares "theme" and not " theme".
  s += "        $candidate = ($path + ' ' + $text).Trim()\n";
  s += "        if ($known -contains $candidate) { $path = $candidate }\n";
  s += "    }\n";
  // The array wrapper keeps the result a collection even for no match or a single match, so that
  // Where can be called on it.
  s += "    $completions = @(switch ($path) {\n";
  Walk(root, [&](const Command& c) {
    s += "        " + PwshQuote(SubPath(c)) + " {\n";
    for (const auto& sub : c.subcommands) {
      if (sub->hidden) continue;
      s += "            [CompletionResult]::new(" + PwshQuote(sub->name) + ", " + PwshQuote(sub->name) +
           ", [CompletionResultType]::ParameterValue, " + PwshQuote(sub->description) + ")\n";
    }
    for (const Option* o : Offered(c)) {
      // Aliases get entries of their own here, unlike in the bash word list.
      for (const auto& name : AllNames(*o)) {
        s += "            [CompletionResult]::new(" + PwshQuote(name) + ", " + PwshQuote(name) +
             ", [CompletionResultType]::ParameterName, " + PwshQuote(o->description.empty() ? name : o->description) +
             ")\n";
      }
    }
    s += "            break\n";
    s += "        }\n";
  });
  s += "    })\n";
  s += "    $completions.Where({ $_.CompletionText -like \"$wordToComplete*\" }) |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

std::string Nushell(const Command& root) {
  std::string s = "# nushell completions for scrivette\n\n";
  // The definition and the reference after "@" both take the name from here and must agree. For
  // "--format" of "theme list" it is "nu-complete scrivette theme list format".
  auto completer_name = [](const Command& c, const Option& o) {
    std::string sub = SubPath(c);
    return "nu-complete scrivette " + (sub.empty() ? std::string() : sub + " ") + o.name.substr(2);
  };
  Walk(root, [&](const Command& c) {
    for (const Option* o : Offered(c)) {
      const auto& values = o->CompletionValues();
      // The same two conditions decide below whether a parameter refers to a completer, so no
      // reference is left without its definition.
      if (!TakesValue(*o) || values.empty()) continue;
      std::vector<std::string> quoted;
      for (const auto& v : values) quoted.push_back("\"" + v + "\"");
      s += "def \"" + completer_name(c, *o) + "\" [] {\n  [" + Join(quoted, " ") + "]\n}\n\n";
    }
    // nushell shows a comment directly above an extern as that command's description.
    s += "# " + c.description + "\n";
    s += "export extern \"" + c.Path() + "\" [\n";
    for (const Option* o : Offered(c)) {
      // nushell gives every command its own --help and -h.
      if (o->name == "--help") continue;
      std::string line = "  " + o->name;
      for (const auto& alias : o->aliases) {
        // The short form goes in parentheses after the long one, as in "--mode(-m)"; longer
        // aliases have no place in this syntax.
        if (alias.size() == 2 && alias != "-h") line += "(" + alias + ")";
      }
      if (TakesValue(*o)) {
        // A flag without a type is a switch in nushell, so the type is what makes it take a value.
        line += ": string";
        if (!o->CompletionValues().empty()) line += "@\"" + completer_name(c, *o) + "\"";
      }
      line += "  # " + o->description;
      s += line + "\n";
    }
    for (const auto& a : c.arguments) {
      std::string name;
      // Characters other than letters and digits become underscores to give a valid parameter
      // name. The cast matters because isalnum is undefined for negative char values.
      for (char ch : a->name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      if (a->max_values > 1) {
        s += "  ..." + name + ": string\n";
      } else {
        s += "  " + name + (a->min_values > 0 ? "" : "?") + ": string\n";
      }
    }
    s += "]\n\n";
  });
  return s;
}

// The search resumes after the inserted text, so `to` may contain `from` without looping. `from`
// must not be empty, since it would match forever.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

// The names must match the branches of GenerateCompletionScript. The list is built once, so the
// returned reference stays valid.
const std::vector<std::string>& ScrivetteCommandLine::CompletionShells() {
  static const std::vector<std::string> kShells = {"bash", "fish", "nushell", "pwsh", "zsh"};
  return kShells;
}

// Names are compared exactly, including case; an unknown shell gives an empty string and no error.
std::string ScrivetteCommandLine::GenerateCompletionScript(const cli::Command& root, std::string_view shell) {
  if (shell == "bash") return Bash(root);
  if (shell == "zsh") return Zsh(root);
  if (shell == "fish") return Fish(root);
  if (shell == "pwsh") return Pwsh(root);
  if (shell == "nushell") return Nushell(root);
  return {};
}

// Meant to run once on a generated script: a second pass would add "-o" and the file clause again.
// Shells other than bash and zsh only get their line endings unified.
std::string ScrivetteCommandLine::NormalizeGeneratedCompletionScript(std::string_view shell, std::string script) {
  script = ReplaceAll(std::move(script), "\r\n", "\n");
  if (shell == "bash") {
    script = ReplaceAll(std::move(script), "--out ", "--out -o ");
    // Bash takes the first matching clause, so inserting this one at the top lets it win over a
    // later clause for the same option.
    script = ReplaceAll(std::move(script), "case $prev in",
                        "case $prev in\n"
                        "    --out|-o|--background|--verbose)\n"
                        "        COMPREPLY=( $(compgen -f -- \"$cur\") )\n"
                        "        return\n"
                        "    ;;");
  } else if (shell == "zsh") {
    // The match covers the description and the leading star, so rewording the option's help or
    // making it non-repeatable silently switches this replacement off.
    script = ReplaceAll(std::move(script),
                        "*--background=[Desktop background color or image. Can be specified twice for a gradient.]: : ",
                        "*--background=[Desktop background color or image. Can be specified twice for a gradient.]: :_files");
  }
  return script;
}

}  // namespace scrivette
