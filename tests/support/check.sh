# Sourced by the shell test scripts: `check NAME WANT GOT` counts a check and
# reports a mismatch; `checks_done` prints the tally and fails on any mismatch.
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

checks_done() {
  echo "$((checks - failures)) passed, $failures failed"
  [[ $failures -eq 0 ]]
}
