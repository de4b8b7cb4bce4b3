#!/usr/bin/env bash
# Tokenizer throughput: ours (bench_tokenizer) and the reference library's
# batch encode on the same 10k sentences and fixture tokenizers.
# Usage: bash bench/tokenizer.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
export NODE_PATH="$root/.deps/node_modules"
if [ ! -x "$build/bench/bench_tokenizer" ]; then
  echo "bench_tokenizer not built"
  exit 0
fi
work="$build/tokenizer-bench"
if [ ! -f "$work/fixtures/corpus.json" ]; then
  rm -rf "$work"
  mkdir -p "$work"
  bash "$root/tests/fixtures/tokenizer/prepare.sh" "$work/fixtures" >/dev/null
fi
node "$root/bench/tokenizer_reference.js" "$work/fixtures" "$work/sentences.json" --write
MORVANE_TOKENIZER_BENCH_DIR="$work/fixtures" MORVANE_TOKENIZER_BENCH_SENTENCES="$work/sentences.json" \
  "$build/bench/bench_tokenizer" --benchmark_counters_tabular=true
node "$root/bench/tokenizer_reference.js" "$work/fixtures" "$work/sentences.json"
