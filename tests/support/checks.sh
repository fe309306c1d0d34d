# Sourced by the shell tests: check WHAT COMMAND... runs the command and
# says whether it held; `failures` counts those that did not.
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
