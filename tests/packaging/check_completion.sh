#!/usr/bin/env bash
# The bash completion of marevo-cli, driven as bash drives it: commands,
# options, values, and server names with blanks, Chinese characters and
# shell syntax in them, which must come back as text and never run.
#   check_completion.sh <completion file>
set -euo pipefail
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A stand-in for the program: the servers of a log-in.
cat > marevo-cli <<'STUB'
#!/usr/bin/env bash
[ "$*" = "servers --names" ] || exit 2
printf '%s\n' '香港 01' '香港 02' 'Japan 01' '$(touch ran)' '`touch ran`'
STUB
chmod +x marevo-cli

# complete <expected replies, one a line> <words...>: the last word is the
# one being completed.
failures=0
check() {
  local expected=$1
  shift
  local got
  got=$(bash -c '
    . "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 ))
    _marevo_cli
    printf "%s\n" "${COMPREPLY[@]}"' check "$completion" "$@" 2>&1)
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $*"
    echo "  expected: $(printf '%q ' $expected)"
    echo "  got:      $(printf '%q ' $got)"
    failures=$((failures + 1))
  fi
}

nl=$'\n'
check "login${nl}logout" ./marevo-cli lo
check "status" ./marevo-cli st
check "--ping" ./marevo-cli servers --p
check "--type" ./marevo-cli connect x --t
check "udp" ./marevo-cli connect x --type u
check "split" ./marevo-cli connect x --route s
check "" ./marevo-cli login --user d
check "香港 01${nl}香港 02" ./marevo-cli connect 香
check "香港 01${nl}香港 02" ./marevo-cli connect '"香港 0'
check "香港 02" ./marevo-cli connect '香港\ 02'
check "Japan 01" ./marevo-cli connect --wait J
check "\$(touch ran)" ./marevo-cli connect '$'
check "" ./marevo-cli status x
[ -e ran ] && { echo "FAIL: a server name was run"; failures=$((failures + 1)); }
echo "$((13 - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
