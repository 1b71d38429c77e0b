#!/usr/bin/env bash
# A long chaos run: one seed after another until one fails or the count is
# reached. usage: tests/chaos/soak.sh [BUILD_DIR] [SEEDS] [FIRST_SEED]
# VARNIX_CHAOS_SECONDS sets each run's workload length (default 120).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
seeds=${2:-50}
first=${3:-$(( (RANDOM << 15 | RANDOM) + 1 ))}
export VARNIX_CHAOS_SECONDS=${VARNIX_CHAOS_SECONDS:-120}
for ((i = 0; i < seeds; i++)); do
  seed=$((first + i))
  if ! python3 "$here/chaos.py" --varnix "$build/src/cli/varnix" --hub "$build/src/hub/varnix-hub" --seed "$seed"; then
    echo "soak: seed $seed failed (replay: VARNIX_CHAOS_SEED=$seed VARNIX_CHAOS_SECONDS=$VARNIX_CHAOS_SECONDS)"
    exit 1
  fi
done
echo "soak: $seeds seeds from $first passed"
