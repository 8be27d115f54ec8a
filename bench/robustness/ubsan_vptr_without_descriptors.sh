#!/usr/bin/env bash
# Shows why the descriptor-starvation tests skip under UBSan: a valid virtual call is reported as
# "invalid vptr" as soon as the process has no free descriptor, because the runtime probes the
# vtable's memory through a pipe (sanitizer_common's IsAccessibleMemoryRange). The same program
# with two descriptors to spare runs clean, and a suppressions file does not silence the report.
#
# Usage: bench/robustness/ubsan_vptr_without_descriptors.sh   (needs g++ with libubsan)
set -euo pipefail
WORK=$(mktemp -d /tmp/roomwell-ubsan.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cat >"$WORK/vptr.cpp" <<'CPP'
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
struct Base { virtual ~Base() = default; virtual int f() { return 1; } };
struct Derived : Base { int f() override { return 2; } };
int call(Base* b) { return b->f(); }
int main(int argc, char** argv) {
  Base* b = argc > 5 ? new Base : new Derived;
  const int spare = argc > 1 ? std::atoi(argv[1]) : 0;
  const int lowest_free = open("/dev/null", O_RDONLY);
  close(lowest_free);
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = lowest_free + spare;  // `spare` descriptors left to allocate
  setrlimit(RLIMIT_NOFILE, &r);
  std::printf("virtual call gave %d\n", call(b));
  delete b;
}
CPP
g++ -std=c++20 -g -fsanitize=address,undefined -fno-sanitize-recover=all "$WORK/vptr.cpp" -o "$WORK/vptr"
printf 'vptr_check:*\n' >"$WORK/suppressions.txt"
for spare in 0 2; do
  echo "--- $spare descriptors to spare"
  "$WORK/vptr" "$spare" 2>&1 && echo "exit 0" || echo "exit $?"
done
echo "--- none to spare, with suppressions=vptr_check:*"
UBSAN_OPTIONS=suppressions=$WORK/suppressions.txt "$WORK/vptr" 0 2>&1 && echo "exit 0" || echo "exit $?"
