#!/usr/bin/env bash
# End-to-end checks of the varnix binary: help, version, errors and the bash
# completion script driven the way bash drives it.
set -uo pipefail
bin=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export XDG_CONFIG_HOME=$tmp/config
failures=0
checks=0

check() {  # check <name> <expected> <actual>
  checks=$((checks + 1))
  if [[ "$2" != "$3" ]]; then
    echo "FAIL: $1"
    echo "  want: $(printf %q "$2")"
    echo "  got:  $(printf %q "$3")"
    failures=$((failures + 1))
  fi
}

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
check "complete flags" "$(printf -- '--help\n--json\n--limit')" "$(complete_words "$bin" log docs --)"
check "complete group" "$(printf 'edit\nlist')" "$(complete_words "$bin" hook "")"
check "complete shells" "$(printf 'bash')" "$(complete_words "$bin" completion b)"
check "complete nested flag" "--reshare" "$(complete_words "$bin" invite --re)"
check "registers" yes "$(grep -q 'complete -o default -F _varnix_complete varnix' "$tmp/varnix.bash" && echo yes)"

for sh in zsh fish powershell; do
  "$bin" completion $sh >"$tmp/script"; code=$?
  check "completion $sh exit" 0 "$code"
  check "completion $sh asks the binary" yes "$(grep -q "__complete" "$tmp/script" && echo yes)"
done

echo "$((checks - failures)) passed, $failures failed"
[[ $failures -eq 0 ]]
