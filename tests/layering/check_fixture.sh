#!/usr/bin/env bash
# Runs the layering check on the tree "src" of the current folder and compares the outcome.
# Usage: check_fixture.sh CHECKER EXPECTED_EXIT [EXPECTED_LINE...]
# Each EXPECTED_LINE must appear as a whole line of the output; with none, the output must be
# empty.
set -uo pipefail
checker=$1
expected_exit=$2
shift 2
output=$("$checker" src 2>/dev/null)
status=$?
echo "$output"
if [ "$status" -ne "$expected_exit" ]; then
  echo "exit status $status, expected $expected_exit"
  exit 1
fi
if [ "$#" -eq 0 ] && [ -n "$output" ]; then
  echo "expected no output"
  exit 1
fi
for line in "$@"; do
  if ! grep -qxF -- "$line" <<<"$output"; then
    echo "missing line: $line"
    exit 1
  fi
done
exit 0
