#!/usr/bin/env bash
# Crash safety of glisk: the kill -9 loops. A writer process flushes and reports what it
# flushed; after each kill everything reported must be there. The log loop writes page
# images; the tree loop writes entries and transactions over several trees, which must
# also come back whole or not at all. Beside them the power-loss run: a journal of every
# file change a database makes is replayed up to its last sync plus seeded subsets of the
# later writes (which kill -9 never loses), with commits that fail or throw among them.
# Then the damage table: seeded single mutations of durable bytes (bit flips in ParentSplit
# records, message checksums and segment headers, random bits, zeroed 4 KiB pages,
# truncations; older segment headers and slots zeroed, a slot swapped for an earlier copy,
# flips and zeros in the newest segment's messages, blob files removed or cut, "db" emptied
# or cut at 4 KiB) on four databases with flushed commits, each refused untouched or opened
# sound, none hanging (about a minute at the default size).
# Fails loudly on any lost write.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
iterations=${GLISK_CRASH_ITERATIONS:-200}
tree_iterations=${GLISK_TREE_CRASH_ITERATIONS:-100}
power_steps=${GLISK_POWER_LOSS_STEPS:-300}
power_seeds=${GLISK_POWER_LOSS_SEEDS:-4}
damage_cases=${GLISK_DAMAGE_CASES:-20}
damage_seed=${GLISK_DAMAGE_SEED:-$(date +%s)}

build=${VEXILO_BUILD_DIR:-$top/build}
if [ ! -x "$build/tests/glisk/glisk_log_test" ] || [ ! -x "$build/tests/glisk/glisk_tree_test" ]; then
  VEXILO_BUILD_DIR=$build scripts/build.sh -- glisk_log_test glisk_tree_test >/dev/null
fi
GLISK_CRASH_ITERATIONS=$iterations "$build/tests/glisk/glisk_log_test" \
  --gtest_filter='CrashLoop.*' --gtest_brief=1
GLISK_TREE_CRASH_ITERATIONS=$tree_iterations "$build/tests/glisk/glisk_tree_test" \
  --gtest_filter='TreeCrashLoop.*' --gtest_brief=1
GLISK_POWER_LOSS_STEPS=$power_steps GLISK_POWER_LOSS_SEEDS=$power_seeds "$build/tests/glisk/glisk_tree_test" \
  --gtest_filter='TreePowerLoss.*' --gtest_brief=1
# The seed is printed with the table: GLISK_DAMAGE_SEED=<it> repeats a failing run.
GLISK_DAMAGE_CASES=$damage_cases GLISK_DAMAGE_SEED=$damage_seed "$build/tests/glisk/glisk_tree_test" \
  --gtest_filter='TreeDamage.*' --gtest_brief=1
echo "glisk-crash: $iterations log and $tree_iterations tree kill -9 iterations, $power_steps power-loss steps and $damage_cases damage cases per kind and base (seed $damage_seed), nothing reported as flushed was lost"
