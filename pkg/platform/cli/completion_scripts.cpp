// The completion scripts of the four shells and the "completion" command that writes them.
// Every script asks the program itself for the candidates through the hidden completion
// commands (completion.cpp) and falls back to file names unless the answer's directive
// forbids it.
#include "platform/cli/completion_scripts.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>
#include <vector>

#include "platform/base/gcc_warnings.h"
#include "platform/base/log.h"
#include "platform/cli/commands.h"
#include "platform/cli/internal/commands_internal.h"

namespace platform::cli {
namespace {

// A name usable in a shell function name.
std::string identifier(const std::string& name) {
  std::string out;
  // Every byte that is not a letter or digit becomes '_', so "my-tool" gives "my_tool". The cast
  // to unsigned char is what std::isalnum requires for bytes above 127.
  for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// The text in single quotes for POSIX shells and fish.
std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // A quote closes the quoted text, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// PowerShell single-quoted text has no backslash escape; a quote is doubled instead, so it's
// becomes 'it''s'.
std::string powershellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "''";
    else
      out.push_back(c);
  }
  return out + "'";
}

// The names a script registers: the root command's and, when different, the invoked name.
std::vector<std::string> registeredNames(const Command& root, const std::string& program) {
  std::vector<std::string> names{root.Name()};
  // Takes the part after the last '/', or the whole text when there is none. "/usr/bin/tool" gives
  // "tool", which equals the root name and so adds nothing. A trailing '/' gives an empty base,
  // which is skipped.
  std::string base =
      program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  if (!base.empty() && base != root.Name()) names.push_back(base);
  return names;
}

}  // namespace

// Adds "completion" under the root, with one child per shell that writes that shell's script.
void internal::CommandsInternal::addCompletionCommand(Command& root, const std::string& program) {
  auto completion = std::make_unique<Command>();
  completion->Use = "completion";
  completion->Short = "Write a shell completion script for bash, zsh, fish or powershell";
  completion->Long =
      "Write a shell completion script to standard output. Load it in the shell's start-up\n"
      "files, for example: " +
      root.Name() + " completion bash > /etc/bash_completion.d/" + root.Name() + "";
  // AddCommand takes ownership and returns the added command, through which the shell children are
  // attached.
  Command* group = root.AddCommand(std::move(completion));
  struct Shell {
    const char* name;
    std::string (*script)(const Command&, const std::string&, bool);
  } shells[] = {{"bash", BashCompletion},
                {"zsh", ZshCompletion},
                {"fish", FishCompletion},
                {"powershell", PowerShellCompletion}};
  for (const auto& shell : shells) {
    auto cmd = std::make_unique<Command>();
    cmd->Use = shell.name;
    cmd->Short = fmt::format("Write the completion script for {}", shell.name);
    // A shell command takes no positional arguments; only --no-descriptions.
    cmd->Args = ExactArgs(0);
    setExtraFlag(*cmd, "no-descriptions", "leave out the descriptions");
    // The function pointer and program are captured by value, because the shells array and the
    // program reference do not outlive this function.
    auto script = shell.script;
    cmd->Run = [script, program](Command& self, const std::vector<std::string>&) {
      // The script is built for the root of the tree the shell command sits in; --no-descriptions
      // is inverted into the descriptions argument.
      WriteStdout(script(*self.root(), program, !internal::CommandsInternal::extraValue(self)));
    };
    group->AddCommand(std::move(cmd));
  }
}

// Always asks with __completeNoDesc, so each answer line is a bare word placed in COMPREPLY. The
// words between the program and the cursor form the request, and the cursor word goes last. If the
// program fails, nothing is offered. Empty lines are dropped. With no candidates and bit 4 clear,
// compopt -o default falls back to file names.
std::string BashCompletion(const Command& root, const std::string& program, bool) {
  // For root "tool" this gives "_tool_complete", as the completion test checks.
  std::string fn = "_" + identifier(root.Name()) + "_complete";
  std::string out = fmt::format(R"SH(# bash completion for {0}
# Load with: source <({0} completion bash)
{1}() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local -a request=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}")
    local out
    out=$("${{COMP_WORDS[0]}}" __completeNoDesc "${{request[@]}}" "$cur" 2>/dev/null) || return 0
    local -a lines
    mapfile -t lines <<< "$out"
    local last="${{lines[${{#lines[@]}}-1]}}"
    local directive=0
    [[ $last == :* ]] && directive="${{last#:}}" && unset 'lines[${{#lines[@]}}-1]'
    COMPREPLY=()
    local line
    for line in "${{lines[@]}}"; do
        [[ -n $line ]] && COMPREPLY+=("$line")
    done
    if (( ${{#COMPREPLY[@]}} == 0 && (directive & 4) == 0 )); then
        compopt -o default 2>/dev/null
    fi
    return 0
}}
)SH",
                                root.Name(), fn);
  // One "complete -F" line per registered name, with the name quoted for the shell.
  for (const auto& name : registeredNames(root, program)) {
    out += fmt::format("complete -F {} {}\n", fn, shellQuote(name));
  }
  return out;
}

std::string ZshCompletion(const Command& root, const std::string& program, bool descriptions) {
  std::string fn = "_" + identifier(root.Name());
  // Each name gets a leading space, so "#compdef{2}" reads "#compdef 'tool'" and compdef gets a
  // separate word per name.
  std::string names;
  // GCC 12 warns wrongly about the operator+ here (see platform/base/gcc_warnings.h).
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_BEGIN
  for (const auto& name : registeredNames(root, program)) names += " " + shellQuote(name);
  SUITE_GCC_RESTRICT_FALSE_POSITIVE_END
  return fmt::format(R"SH(#compdef{2}
# zsh completion for {0}
# Load with: source <({0} completion zsh), or put it as {1} in a folder of $fpath
{1}() {{
    local out line name desc directive
    local -a lines candidates
    out=$("${{words[1]}}" {3} "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null) || return 1
    lines=("${{(@f)out}}")
    directive=0
    if [[ ${{lines[-1]}} == :* ]]; then
        directive=${{lines[-1]#:}}
        lines=("${{(@)lines[1,-2]}}")
    fi
    for line in "${{lines[@]}}"; do
        [[ -z $line ]] && continue
        name=${{line%%$'\t'*}}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${{line#*$'\t'}}
        name=${{name//:/\\:}}
        if [[ -n $desc ]]; then candidates+=("$name:$desc"); else candidates+=("$name"); fi
    done
    if (( ${{#candidates}} )); then
        _describe 'values' candidates
    elif (( (directive & 4) == 0 )); then
        _files
    fi
}}
if [[ $funcstack[1] == {1} ]]; then
    {1} "$@"
else
    compdef {1}{2}
fi
)SH",
                     root.Name(), fn, names,
                     descriptions ? internal::kCompleteCmd : internal::kCompleteNoDescCmd);
}

// commandline -opc gives the tokens before the cursor and -ct the token under it. The answer's
// lines are printed unchanged, so fish shows "word<TAB>description" as a candidate with its
// description. With no candidates and bit 4 clear, __fish_complete_path offers file names.
std::string FishCompletion(const Command& root, const std::string& program, bool descriptions) {
  std::string fn = "__" + identifier(root.Name()) + "_complete";
  std::string out = fmt::format(
      R"SH(# fish completion for {0}
# Load with: {0} completion fish | source
function {1}
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    set -l out ($tokens[1] {2} $tokens[2..-1] $current 2>/dev/null)
    or return
    set -l directive 0
    if string match -q -- ':*' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -eq 0; and test (math "bitand($directive, 4)") -eq 0
        __fish_complete_path $current
        return
    end
    printf '%s\n' $out
end
)SH",
      root.Name(), fn, descriptions ? internal::kCompleteCmd : internal::kCompleteNoDescCmd);
  for (const auto& name : registeredNames(root, program)) {
    // -f turns off fish's own file completion, so file names come only from the function's
    // fallback.
    out += fmt::format("complete -c {} -f -a '({})'\n", shellQuote(name), fn);
  }
  return out;
}

std::string PowerShellCompletion(const Command& root, const std::string& program,
                                 bool descriptions) {
  std::string names;
  for (const auto& name : registeredNames(root, program)) {
    // Names are joined with ", " into the @() array that -CommandName takes.
    if (!names.empty()) names += ", ";
    names += powershellQuote(name);
  }
  // When the cursor word is not empty, it is also the last command element, so it is dropped from
  // the request before being passed separately. An empty answer offers nothing. Each line splits
  // at its first tab, and the tooltip falls back to the word itself when there is no description.
  return fmt::format(R"SH(# PowerShell completion for {0}
# Load with: {0} completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName @({1}) -ScriptBlock {{
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | ForEach-Object {{ $_.ToString() }})
    $program = $elements[0]
    $request = @($elements | Select-Object -Skip 1)
    if ($wordToComplete -ne '' -and $request.Count -gt 0) {{
        $request = @($request | Select-Object -SkipLast 1)
    }}
    $out = @(& $program {2} @request $wordToComplete 2>$null)
    if ($out.Count -eq 0) {{ return }}
    $directive = 0
    if ($out[-1] -like ':*') {{
        $directive = [int]$out[-1].Substring(1)
        $out = @($out | Select-Object -SkipLast 1)
    }}
    foreach ($line in $out) {{
        $parts = $line -split "`t", 2
        $tip = if ($parts.Count -gt 1 -and $parts[1]) {{ $parts[1] }} else {{ $parts[0] }}
        [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $tip)
    }}
}}
)SH",
                     root.Name(), names,
                     descriptions ? internal::kCompleteCmd : internal::kCompleteNoDescCmd);
}

}  // namespace platform::cli
