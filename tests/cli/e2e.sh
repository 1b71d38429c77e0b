#!/usr/bin/env bash
# End-to-end checks of the varnix binary: help, version, errors and the bash
# completion script driven the way bash drives it.
set -uo pipefail
bin=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp/config
source "$(dirname "${BASH_SOURCE[0]}")/../support/check.sh"

# A bare start with standard input from a pipe prints help and asks nothing.
out=$(echo "n" | "$bin" 2>"$tmp/err"); code=$?
check "bare exit" 0 "$code"
check "bare stderr" "" "$(cat "$tmp/err")"
check "bare first line" "varnix keeps your dev directories live-synced across machines." "$(head -n1 <<<"$out")"
[[ ! -e $XDG_CONFIG_HOME ]] || check "bare start writes nothing" "" "$(ls -A "$XDG_CONFIG_HOME")"

for form in help --help -h; do
  got=$("$bin" $form </dev/null); code=$?
  check "$form exit" 0 "$code"
  check "$form output" "$out" "$got"
done

check "version" "varnix v2.2.0" "$("$bin" version)"
check "version bytes" "$(printf 'varnix v2.2.0\n' | od -c)" "$("$bin" version | od -c)"

"$bin" frobnicate >"$tmp/out" 2>"$tmp/err"; code=$?
check "unknown command exit" 1 "$code"
check "unknown command stdout" "" "$(cat "$tmp/out")"
check "unknown command stderr" 'error: unknown command "frobnicate" for "varnix"' "$(cat "$tmp/err")"

"$bin" status --bogus >"$tmp/out" 2>"$tmp/err"; code=$?
check "unknown flag exit" 1 "$code"
check "unknown flag stderr" "error: unknown flag: --bogus" "$(cat "$tmp/err")"

# Bash completion: source the script and call its function as bash would.
"$bin" completion bash >"$tmp/varnix.bash"; code=$?
check "completion exit" 0 "$code"
complete_words() {  # complete_words <word>...: prints COMPREPLY, one per line
  bash --norc --noprofile -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _varnix_complete
    printf "%s\n" "${COMPREPLY[@]}"' _ "$tmp/varnix.bash" "$@"
}
check "complete commands" "$(printf 'start\nstatus\nstop')" "$(complete_words "$bin" st)"
check "complete flags" "$(printf -- '--help\n--json\n--limit\n--path\n--stat')" "$(complete_words "$bin" log docs --)"
check "complete group" "$(printf 'edit\nlist')" "$(complete_words "$bin" hook "")"
check "complete shells" "$(printf 'bash')" "$(complete_words "$bin" completion b)"
check "complete nested flag" "--reshare" "$(complete_words "$bin" invite --re)"
check "registers" yes "$(grep -q 'complete -o default -F _varnix_complete varnix' "$tmp/varnix.bash" && echo yes)"

# zsh: run the completion function with zsh's completion builtins replaced
# by ones that print what they are given.
"$bin" completion zsh >"$tmp/_varnix"
zsh_complete() {  # zsh_complete <word>...: the last word is under the cursor
  zsh -f -c '
    compdef() { :; }
    _describe() { print -rl -- "${(@P)${@[-1]}}"; }
    _files() { print -r -- "<files>"; }
    source "$1"; shift
    words=("$@"); CURRENT=$#
    _varnix' _ "$tmp/_varnix" "$@"
}
check "zsh commands" "$(printf 'start:▶️  run the sync daemon (foreground)\nstatus:📊 show device + sync status\nstop:⏹️  stop the running sync daemon')" \
  "$(zsh_complete "$bin" st)"
check "zsh flags" "$(printf -- '--allow-destructive\n--allow-writes')" "$(zsh_complete "$bin" mcp --allow | cut -d: -f1)"
check "zsh files for a local directory" "<files>" "$(zsh_complete "$bin" publish "")"

# fish: its own completion query.
"$bin" completion fish >"$tmp/varnix.fish"
fish_complete() { fish --no-config -c "set PATH $(dirname "$bin") \$PATH; source $tmp/varnix.fish; complete -C '$1'" | cut -f1; }
check "fish commands" "$(printf 'start\nstatus\nstop')" "$(fish_complete "varnix st")"
check "fish flags" "$(printf -- '--json\n--rm')" "$(fish_complete "varnix conflicts --" | grep -v -- --help)"
check "fish subcommands" "$(printf 'bash\nfish\npowershell\nzsh')" "$(fish_complete "varnix completion ")"

"$bin" completion powershell >"$tmp/varnix.ps1"; code=$?
check "completion powershell exit" 0 "$code"
check "completion powershell registers" yes \
  "$(grep -q "Register-ArgumentCompleter -Native -CommandName 'varnix'" "$tmp/varnix.ps1" && echo yes)"

checks_done
