// Shell completion scripts. Each script asks the program itself for the
// candidates ("<program> __complete <words...> <current word>"), so the
// scripts stay small and always match the command tree of the binary.
#include <cctype>
#include <string>

#include "cmdline/command.hpp"

namespace varnix::cmdline {
namespace {

// Searching resumes just past the inserted text, so a replacement that itself contains from is not
// expanded again.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// The bash script passes the words between the program name and the cursor, then the current word,
// to __complete, and takes the directive from the text after the last colon of the output. It
// skips the directive line and blank lines and keeps each candidate up to its tab. When nothing
// matched, directive 4 turns bash's default file-name completion off; any other directive turns it
// on.
constexpr std::string_view kBash = R"SH(# bash completion for @PROG@
_@FN@_complete() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prog="${COMP_WORDS[0]}"
    local out line cand directive
    out=$("$prog" __complete "${COMP_WORDS[@]:1:COMP_CWORD-1}" "$cur" 2>/dev/null) || return 0
    directive=${out##*:}
    COMPREPLY=()
    while IFS= read -r line; do
        [[ -z $line || $line == :* ]] && continue
        cand=${line%%$'\t'*}
        # After "--flag=" bash completes only the part behind the "=".
        if [[ $cur == *=* && $COMP_WORDBREAKS == *=* ]]; then cand=${cand#*=}; fi
        COMPREPLY+=("$cand")
    done <<< "$out"
    if [[ ${#COMPREPLY[@]} -eq 0 && $directive == 4 ]]; then
        compopt +o default 2>/dev/null
    elif [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        compopt -o default 2>/dev/null
    fi
    return 0
}
complete -o default -F _@FN@_complete @PROG@
)SH";

// The zsh script reads the directive from the line starting with a colon and escapes colons inside
// candidate names, because _describe splits each entry at its first colon into name and
// description. @DESC@ becomes an arithmetic 1 or 0. With no candidates it falls back to _files
// unless the directive is 4. The closing check runs the function directly when the file is loaded
// as the function itself, and otherwise registers it with compdef.
constexpr std::string_view kZsh = R"SH(#compdef @PROG@
# zsh completion for @PROG@
_@FN@() {
    local -a cands
    local out line name desc directive
    out=$(${words[1]} __complete "${(@)words[2,CURRENT-1]}" "${words[CURRENT]}" 2>/dev/null) || return 1
    for line in "${(@f)out}"; do
        if [[ $line == :* ]]; then directive=${line#:}; continue; fi
        [[ -z $line ]] && continue
        name=${line%%$'\t'*}
        desc=""
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        if (( @DESC@ )) && [[ -n $desc ]]; then
            cands+=("${name//:/\\:}:$desc")
        else
            cands+=("${name//:/\\:}")
        fi
    done
    if (( ${#cands} )); then
        _describe -t commands '@PROG@' cands
    elif [[ $directive != 4 ]]; then
        _files
    fi
}
if [[ "${funcstack[1]}" == "_@FN@" ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @PROG@
fi
)SH";

// The fish script counts candidates and prints either the whole line, so fish shows the text after
// the tab as the description, or only the part before the tab. With no candidates, and a directive
// other than 4, it completes paths.
constexpr std::string_view kFish = R"SH(# fish completion for @PROG@
function __@FN@_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l out ($tokens[1] __complete $tokens[2..-1] "$cur" 2>/dev/null)
    set -l directive 0
    set -l count 0
    for line in $out
        if string match -q -- ':*' $line
            set directive (string sub -s 2 -- $line)
            continue
        end
        test -z "$line"; and continue
        set count (math $count + 1)
        if test @DESC@ -eq 1
            echo $line
        else
            echo (string split -m 1 \t -- $line)[1]
        end
    end
    if test $count -eq 0 -a "$directive" != 4
        __fish_complete_path $cur
    end
end
complete -c @PROG@ -f -a '(__@FN@_complete)'
)SH";

// The PowerShell script keeps only the command elements that start before the cursor and drops the
// last one when it is the word being completed, since that word is passed on its own. Before
// PowerShell 7.3 an empty current word is sent as a quoted pair so that it still reaches the
// program as an argument. Without a description, the tooltip shows the candidate itself.
constexpr std::string_view kPowerShell = R"SH(# powershell completion for @PROG@
Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $elements = @($commandAst.CommandElements | Where-Object { $_.Extent.StartOffset -lt $cursorPosition } | ForEach-Object { $_.Extent.Text })
    $program = $elements[0]
    $words = @()
    if ($elements.Count -gt 1) { $words = @($elements[1..($elements.Count - 1)]) }
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {
        if ($words.Count -eq 1) { $words = @() } else { $words = @($words[0..($words.Count - 2)]) }
    }
    $current = $wordToComplete
    if ($current -eq '' -and $PSVersionTable.PSVersion -lt [version]'7.3') { $current = '""' }
    $out = @(& $program __complete @words $current 2>$null)
    $results = @()
    foreach ($line in $out) {
        if ($line.StartsWith(':')) { continue }
        if ($line -eq '') { continue }
        $parts = $line -split "`t", 2
        $desc = $parts[0]
        if (@DESC@ -and $parts.Count -gt 1 -and $parts[1] -ne '') { $desc = $parts[1] }
        $results += [System.Management.Automation.CompletionResult]::new($parts[0], $parts[0], 'ParameterValue', $desc)
    }
    $results
}
)SH";

}  // namespace

std::string completionScript(std::string_view shell, std::string_view program, bool descriptions) {
  std::string s;
  if (shell == "bash") s = kBash;
  else if (shell == "zsh") s = kZsh;
  else if (shell == "fish") s = kFish;
  else if (shell == "powershell") s = kPowerShell;
  else return "";
  // Every character that is not a letter or digit becomes an underscore, so the shell function
  // name is valid: "my-tool" gives "my_tool".
  std::string fn;
  for (char c : program) fn += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  replaceAll(s, "@PROG@", program);
  replaceAll(s, "@FN@", fn);
  // Each script tests the substituted "1" or "0" as a number.
  replaceAll(s, "@DESC@", descriptions ? "1" : "0");
  return s;
}

}  // namespace varnix::cmdline
