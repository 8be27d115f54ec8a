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
# The same compiler mishandles a lambda temporary inside a co_await expression (an owning capture
# was freed twice): name the lambda first.
if git grep -n -E 'co_await [^;]*\[[^]]*\] *(\(|\{|mutable|->)' -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'bench/*.cpp' 'fuzz/*.cpp'; then
  echo "check-rules: a lambda passed in a co_await expression must be a named local first (see above)" >&2
  fail=1
fi
exit $fail
