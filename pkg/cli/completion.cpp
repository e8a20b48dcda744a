/*
 * Answers a shell's TAB request and writes the shell scripts that send it. A script passes the
 * finished words and the partial one; the words are walked down the command tree, and the command
 * reached supplies flags, subcommands or argument values for the partial word. The answer is one
 * candidate a line, then a colon and a directive that tells whether the shell may offer file
 * names. The scripts are templates filled with the program's name, and they parse exactly that
 * line format, so both sides have to change together.
 */
#include "pkg/cli/completion.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>

#include "pkg/base/files.h"

namespace quirn::cli {
namespace {

// A lone "-" is an ordinary word and fails the size test. "--" passes it, so a caller has to deal
// with that word first.
bool IsFlagToken(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Whether a flag token leaves its value to the next word.
bool TakesNextWord(const Command& command, std::string_view token) {
  // With an integer flag, "--limit" takes the next word while "--limit=5" carries its value; a
  // boolean or an unknown name takes nothing.
  if (token.starts_with("--")) {
    const std::string_view name = token.substr(2);
    if (name.find('=') != std::string_view::npos) return false;
    const Flag* flag = command.LookupFlag(name);
    return flag != nullptr && flag->type() != FlagType::kBool;
  }
  // Short flags can be bundled, so the letters are looked up in turn. In "-vn" the boolean v is
  // passed over and n, the last letter, takes the next word; in "-vn5" it already has its value.
  for (size_t j = 1; j < token.size(); ++j) {
    const Flag* flag = command.LookupShort(token[j]);
    if (flag == nullptr) return false;
    // An equals sign starts the value of the letter before it, as in "-n=4" or "-d=false", so what
    // follows is not read as more letters.
    if (j + 1 < token.size() && token[j + 1] == '=') return false;
    // The first flag that needs a value claims the rest of the token, so the scan ends here either
    // way.
    if (flag->type() != FlagType::kBool) return j + 1 == token.size();
  }
  return false;
}

// A line break, a tab or another control character would break the answer's
// line format, or reach the shell as something else than one word.
bool HasControl(std::string_view text) {
  // Unsigned, because where char is signed the bytes of UTF-8 text from 0x80 up are negative and
  // would count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The short help on one line, as a description.
std::string OneLine(std::string_view text) {
  // Without a line break find returns npos and the whole text is kept; "Show files\nMore" becomes
  // "Show files".
  std::string out(text.substr(0, text.find('\n')));
  for (char& c : out) {
    // Blanks instead of control characters keep the description in its line and free of tabs,
    // which separate it from the name.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// Goes through the flags in reach from the nearest outwards. A partial "-" matches long and short
// names, "--" only long ones.
void AddFlagCandidates(const Command& command, std::string_view partial, CompletionAnswer& answer) {
  std::set<std::string> seen;
  auto add = [&](const Flag& flag) {
    // The insert reports false for a name already met, so a nearer flag hides a farther one of the
    // same name, as it does in a lookup.
    if (flag.hidden() || !seen.insert(flag.name()).second) return;
    const std::string long_name = "--" + flag.name();
    if (long_name.starts_with(partial))
      answer.candidates.push_back({long_name, OneLine(flag.help())});
    // A nearer flag with another long name may hold the same letter. Comparing addresses offers
    // the letter only with the flag it would really set; 0 means the flag has none.
    if (flag.shorthand() != 0 && command.LookupShort(flag.shorthand()) == &flag) {
      const std::string short_name = std::string("-") + flag.shorthand();
      if (short_name.starts_with(partial)) {
        answer.candidates.push_back({short_name, OneLine(flag.help())});
      }
    }
  };
  for (const auto& flag : command.Flags().flags()) add(*flag);
  // Starts at the command itself for its own persistent flags and ends after the root, whose
  // parent is null.
  for (const Command* c = &command; c != nullptr; c = c->parent()) {
    for (const auto& flag : c->PersistentFlags().flags()) add(*flag);
  }
}

}  // namespace

// Replays the finished words to find the command and the state at the cursor, then gathers
// candidates for the partial word. After "history -n" the integer flag still wants its value, so
// nothing is offered; after "history -n 7" the 7 is skipped and no positional word has been seen.
CompletionAnswer Complete(Command& root, std::span<const std::string> words,
                          std::string_view partial) {
  Command* command = &root;
  std::vector<std::string> positional;
  bool after_dashes = false;
  bool value_pending = false;  // the partial word is the value of a flag
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (after_dashes) {
      positional.push_back(word);
      continue;
    }
    // Tested before the flag check, which would accept "--" as a flag and miss that the flags end
    // here.
    if (word == "--") {
      after_dashes = true;
      continue;
    }
    if (IsFlagToken(word)) {
      // Flags are looked up from the command reached so far, so a subcommand's local flag is known
      // only after its name.
      if (TakesNextWord(*command, word)) {
        if (i + 1 < words.size()) {
          // Steps over the value, so that one spelled like a subcommand or a flag is not read as
          // such.
          ++i;
        } else {
          value_pending = true;
        }
      }
      continue;
    }
    // The first positional word ends the descent: in "deleted x restore" the last word is an
    // argument. Aliases and hidden commands are followed too, although they are not offered
    // themselves.
    if (positional.empty()) {
      if (Command* child = command->FindChild(word)) {
        command = child;
        continue;
      }
    }
    positional.push_back(word);
  }

  CompletionAnswer answer;
  if (value_pending) return answer;  // a flag's value: the shell's own completion
  // After "--" a leading dash belongs to an ordinary argument, so flags are no longer offered.
  if (!after_dashes && partial.starts_with("-")) {
    AddFlagCandidates(*command, partial, answer);
    answer.directive = CompletionDirective::kNoFileComp;
    return answer;
  }

  bool offers_fixed = false;  // subcommands or listed values are all there is
  if (positional.empty() && !command->VisibleChildren().empty()) {
    offers_fixed = true;
    for (const Command* child : command->VisibleChildren()) {
      if (child->Name().starts_with(partial)) {
        answer.candidates.push_back({std::string(child->Name()), OneLine(child->def().short_help)});
      }
    }
  }
  // A runnable command can have subcommands as well, so its values join their names. A group's
  // listed values are not offered.
  if (command->Runnable()) {
    // Listed values take precedence; a completion function set beside them is not called.
    if (!command->valid_args().empty()) {
      offers_fixed = true;
      for (const std::string& value : command->valid_args()) {
        if (value.starts_with(partial)) answer.candidates.push_back({value, ""});
      }
    } else if (command->completion()) {
      Completions found = command->completion()(*command, positional, partial);
      for (std::string& name : found.candidates) {
        // A name such as "a\nb" would reach the script as two candidates. The names are not
        // matched against the partial word here, since the function receives it and does its own
        // filtering.
        if (name.empty() || HasControl(name)) continue;
        answer.candidates.push_back({std::move(name), ""});
      }
      if (!offers_fixed || !answer.candidates.empty()) answer.directive = found.directive;
      // One candidate is enough to rule out file names, subcommand names included, whatever
      // directive the function gave.
      if (!answer.candidates.empty()) answer.directive = CompletionDirective::kNoFileComp;
      return answer;
    }
  }
  // Reached only when no completion function was asked. Fixed words rule out file names even if
  // none of them fits the partial word.
  if (offers_fixed) answer.directive = CompletionDirective::kNoFileComp;
  return answer;
}

// The last argument is always taken as the word being typed, so a script has to pass it even when
// it is empty. "ignore" and "a" give one finished word and the partial "a"; "ignore" alone would
// be completed as a name at the root.
Status RunCompleteRequest(Command& root, std::span<const std::string> args, bool descriptions,
                          std::ostream& out) {
  std::string_view partial;
  // No arguments mean an empty partial word at the root; back() on an empty span would be
  // undefined.
  if (!args.empty()) {
    partial = args.back();
    args = args.first(args.size() - 1);
  }
  const CompletionAnswer answer = Complete(root, args, partial);
  std::string text;
  for (const Candidate& candidate : answer.candidates) {
    text += candidate.name;
    if (descriptions && !candidate.description.empty()) {
      text += '\t';
      text += candidate.description;
    }
    text += '\n';
  }
  // Written even without candidates, because the scripts take the last line as the directive. They
  // allow file names when it is 0, so kDirectiveDefault has to print as 0.
  text += fmt::format(":{}\n", answer.directive == CompletionDirective::kNoFileComp
                                   ? kDirectiveNoFileComp
                                   : kDirectiveDefault);
  out << text;
  // Flushing before the check lets a failed write show in the stream's state; text still buffered
  // could fail unnoticed later.
  out.flush();
  if (!out) return Fail("write completion answer: output stream failed");
  return Ok();
}

namespace {

Status WriteScript(std::ostream& out, const std::string& script) {
  // Cleared so that a value left by an earlier call is not reported as the cause.
  errno = 0;
  out << script;
  out.flush();
  if (!out) {
    // Saved before another call can change it. It may still be 0, for instance when the stream had
    // already failed before the write, and then the general text is used.
    const int err = errno;
    return Failf("write completion script: {}",
                 err != 0 ? base::ErrnoText(err) : std::string("output stream failed"));
  }
  return Ok();
}

// The program's name as a shell identifier part ("quirn" stays as it is).
std::string Ident(const Command& root) {
  // "my-tool" becomes "my_tool", with one underscore for each byte that is not an ASCII letter or
  // digit. A leading digit is kept, as the function names in the templates put an underscore
  // before it.
  std::string out(root.Name());
  for (char& c : out) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) c = '_';
  }
  return out;
}

// Replaces every "@P@" (program name) and "@F@" (identifier part).
std::string Fill(std::string_view templ, const Command& root) {
  const std::string name(root.Name());
  const std::string ident = Ident(root);
  std::string out;
  // A single pass over the template, so inserted text is not searched again, even if the program's
  // name contained one of the marks.
  for (size_t i = 0; i < templ.size(); ++i) {
    if (templ.substr(i).starts_with("@P@")) {
      out += name;
      // Two here and one from the loop step over the three characters of the mark.
      i += 2;
    } else if (templ.substr(i).starts_with("@F@")) {
      out += ident;
      i += 2;
    } else {
      // A single @ is script text, as in zsh's (@f), and is copied as it stands.
      out += templ[i];
    }
  }
  return out;
}

// Each candidate is printed as a word of its own with printf %q, so the line
// shows it quoted and nothing of it is ever expanded.
constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for @P@
# Every TAB asks the program itself; its answer is used as plain data.

__@F@_complete() {
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur="${COMP_WORDS[COMP_CWORD]}"
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$("${words[0]}" __completeNoDesc "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0

    local -a lines
    mapfile -t lines <<<"$out"
    local n=${#lines[@]}
    (( n > 0 )) || return 0
    local directive=${lines[n-1]#:}

    COMPREPLY=()
    local i quoted
    for (( i = 0; i < n - 1; i++ )); do
        [[ -n ${lines[i]} ]] || continue
        printf -v quoted '%q' "${lines[i]}"
        COMPREPLY+=("$quoted")
    done

    if (( ${#COMPREPLY[@]} == 0 )) && [[ $directive == 0 ]]; then
        # Nothing to offer: the shell's own file-name completion.
        compopt -o default 2>/dev/null
        return 0
    fi
    compopt +o default 2>/dev/null
    return 0
}

complete -o default -F __@F@_complete @P@
)SCRIPT";

// _describe takes "name:description"; a ':' or '\' in the name is escaped so
// it stays part of the name.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef @P@
# zsh completion for @P@
# Every TAB asks the program itself; its answer is used as plain data.

_@F@() {
    local out line name desc directive
    local -a lines described
    out=$("${words[1]}" __complete "${(@Q)words[2,CURRENT-1]}" "${(Q)words[CURRENT]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    (( ${#lines} > 0 )) || return 1
    directive=${lines[-1]#:}
    lines=("${(@)lines[1,-2]}")

    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        name=${name//\\/\\\\}
        name=${name//:/\\:}
        if [[ -n $desc ]]; then
            described+=("$name:$desc")
        else
            described+=("$name")
        fi
    done

    if (( ${#described} > 0 )); then
        _describe -t @F@-candidates 'candidates' described
        return
    fi
    if [[ $directive == 0 ]]; then
        _files
        return
    fi
    return 1
}

if [[ "${funcstack[1]}" == "_@F@" ]]; then
    _@F@ "$@"
else
    compdef _@F@ @P@
fi
)SCRIPT";

// Fish reads each printed line as "candidate<TAB>description" and quotes the
// candidate itself when it inserts it.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @P@
# Every TAB asks the program itself; its answer is used as plain data.

function __@F@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l typed
    if test (count $tokens) -gt 1
        set typed $tokens[2..-1]
    end
    set -l out ($tokens[1] __complete $typed "$current" 2>/dev/null)
    if test (count $out) -eq 0
        return
    end
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    if test (count $out) -gt 0
        printf '%s\n' $out
        return
    end
    if test "$directive" = 0
        __fish_complete_path "$current"
    end
end

complete -c @P@ -e
complete -c @P@ -f -a '(__@F@_complete)'
)SCRIPT";

// Candidates are quoted for PowerShell (a ' doubled inside single quotes)
// before they reach the command line.
constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @P@
# Every TAB asks the program itself; its answer is used as plain data.

Register-ArgumentCompleter -Native -CommandName '@P@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $Limit = $CursorPosition - $WordToComplete.Length
    $Before = @($CommandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $Limit -or ($WordToComplete -eq '' -and $_.Extent.EndOffset -lt $CursorPosition) })
    if ($Before.Count -eq 0) { return }
    $Program = $Before[0].ToString()
    $Typed = @()
    if ($Before.Count -gt 1) { $Typed = @($Before[1..($Before.Count - 1)] | ForEach-Object { $_.ToString() }) }

    $Partial = $WordToComplete
    if ($Partial -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') {
        # Older versions drop an empty native argument.
        $Partial = '""'
    }
    $Out = @(& $Program __complete @Typed $Partial 2>$null)
    if ($Out.Count -eq 0) { return }
    $Directive = $Out[-1].TrimStart(':')
    $Lines = @()
    if ($Out.Count -gt 1) { $Lines = $Out[0..($Out.Count - 2)] }

    $Results = @(foreach ($Line in $Lines) {
        if ($Line -eq '') { continue }
        $Parts = $Line -split "`t", 2
        $Name = $Parts[0]
        $Desc = if ($Parts.Count -gt 1 -and $Parts[1] -ne '') { $Parts[1] } else { $Name }
        $Text = $Name
        if ($Name -match '[\s''"`$(){}\[\];,@&|<>#]') {
            $Text = "'" + ($Name -replace "'", "''") + "'"
        }
        [System.Management.Automation.CompletionResult]::new($Text, $Name, 'ParameterValue', $Desc)
    })
    if ($Results.Count -gt 0) { return $Results }
    if ($Directive -ne '0') {
        # No file names either.
        return ''
    }
}
)SCRIPT";

}  // namespace

// The bash script calls __completeNoDesc, because it makes each whole line a candidate and a
// description would land on the command line.
Status GenBashCompletion(const Command& root, std::ostream& out) {
  return WriteScript(out, Fill(kBashScript, root));
}
// The zsh script calls __complete and splits each line at its first tab. It escapes backslashes
// before colons; in the other order the backslash added for a colon would itself be doubled.
Status GenZshCompletion(const Command& root, std::ostream& out) {
  return WriteScript(out, Fill(kZshScript, root));
}
// The fish script turns off file names with -f, so it calls __fish_complete_path itself when there
// are no candidates and the directive is 0.
Status GenFishCompletion(const Command& root, std::ostream& out) {
  return WriteScript(out, Fill(kFishScript, root));
}
// The PowerShell script uses the name as the tooltip when there is no description, since
// CompletionResult rejects an empty one. Before 7.3 it sends an empty partial word as two quotes;
// if the argument were dropped, the last finished word would be taken for the partial one.
Status GenPowerShellCompletion(const Command& root, std::ostream& out) {
  return WriteScript(out, Fill(kPowerShellScript, root));
}

}  // namespace quirn::cli
