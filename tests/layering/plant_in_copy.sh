#!/usr/bin/env bash
# Copies the program's source tree, checks that it passes, then plants one include of each
# refused kind in a copied view and expects the check to fail naming that line.
# Usage: plant_in_copy.sh CHECKER SRC_DIR
set -uo pipefail
checker=$(realpath "$1")
source_dir=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir" "$work/src"
cd "$work"
if ! output=$("$checker" src 2>&1); then
  echo "the unchanged tree fails:"
  echo "$output"
  exit 1
fi
victim=src/views/theme.cpp
cp "$victim" "$work/original"
failures=0
plant() {
  local include=$1 expected=$2
  cp "$work/original" "$victim"
  printf '%s\n' "$include" >>"$victim"
  local line
  line=$(wc -l <"$victim")
  output=$("$checker" src 2>/dev/null)
  status=$?
  if [ "$status" -ne 1 ] || ! grep -qxF -- "$victim:$line: $expected" <<<"$output"; then
    echo "planted '$include': exit $status, output:"
    echo "$output"
    failures=$((failures + 1))
  fi
}
plant '#include "services/tailscale.h"' 'views may not include services (services/tailscale.h)'
plant '#include "app/app.h"' 'views may not include app (app/app.h)'
plant '#include "connect/net_task.h"' 'views may not include connect (connect/net_task.h)'
plant '#include <services/tailscale.h>' 'project headers are included in quotes, not angle brackets (services/tailscale.h)'
plant '#include "../services/tailscale.h"' 'includes may not climb folders with .. (../services/tailscale.h)'
plant '#include "views/../services/tailscale.h"' 'includes may not climb folders with .. (views/../services/tailscale.h)'
exit $((failures > 0))
