#!/usr/bin/env bash
# House rules that no compiler checks.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0
# g++ 12 miscompiles co_await inside a condition or a larger expression: await into a named local.
if git grep -n -E '(if|while|switch) *\(.*co_await|\? *co_await|co_return +co_await|return +co_await|(&&|\|\|) *co_await' -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp'; then
  echo "check-rules: co_await must go into a named local first (see above)" >&2
  fail=1
fi
exit $fail
