#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it: its control fields and files, that every
# library the daemon links is covered by a dependency, that apt would install it, that the user
# unit verifies, and that the unpacked daemon starts on a temporary home and answers GET /health
# over its socket. Exits non-zero on the first failure.
#
#   scripts/package-check.sh              # build dir build-package/, .deb left there
#   PACKAGE_BUILD_DIR=/tmp/p scripts/package-check.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PACKAGE_BUILD_DIR:-build-package}
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
note() { echo "package-check: $*"; }

for tool in cmake cpack dpkg-deb curl readelf; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# --- Build and package --------------------------------------------------------------------------
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF -DBUILD_TESTING=OFF \
      -DROOMWELL_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"$jobs" --target tavro_roomwell_server
rm -f "$build"/tavro-roomwell_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack failed"
debs=("$build"/tavro-roomwell_*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one tavro-roomwell_*.deb in $build"
deb=$(realpath "${debs[0]}")

work=$(mktemp -d /tmp/rwpkg.XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Control fields ------------------------------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
# Is package $1 named in the Depends list $2 ("name (>= v), name, ...")?
has_dep() {
  local entry
  IFS=',' read -ra entries <<<"$2"
  for entry in "${entries[@]}"; do
    entry=${entry# }
    [ "${entry%% *}" = "$1" ] && return 0
  done
  return 1
}
[ "$(field Package)" = tavro-roomwell ] || fail "package name is '$(field Package)'"
depends=$(field Depends)
for pkg in libc6 libstdc++6 libgcc-s1 libcurl4 libnghttp2-14 libtomlplusplus3; do
  has_dep "$pkg" "$depends" || fail "Depends lacks $pkg: $depends"
done

# --- Files ---------------------------------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
expected_files="./usr/bin/tavro_roomwell_server
./usr/lib/systemd/user/tavro-roomwell.service
./usr/share/doc/tavro-roomwell/README.md
./usr/share/doc/tavro-roomwell/examples/profile.example.toml"
actual_files=$(cd "$root" && find . -type f | sort)
[ "$actual_files" = "$(sort <<<"$expected_files")" ] ||
  fail "unexpected package contents:"$'\n'"$actual_files"
binary=$root/usr/bin/tavro_roomwell_server
[ -x "$binary" ] || fail "the daemon is not executable"
for f in usr/lib/systemd/user/tavro-roomwell.service usr/share/doc/tavro-roomwell/README.md \
         usr/share/doc/tavro-roomwell/examples/profile.example.toml; do
  [ "$(stat -c %a "$root/$f")" = 644 ] || fail "$f has mode $(stat -c %a "$root/$f")"
done

# Every shared library the daemon needs comes from a package it depends on.
mapfile -t needed < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ "${#needed[@]}" -gt 0 ] || fail "readelf found no NEEDED entries"
for lib in "${needed[@]}"; do
  path=$(ldd "$binary" | awk -v l="$lib" '$1 == l { print $3 }')
  [ -n "$path" ] && [ "$path" != "not" ] || fail "$lib is not found on this system"
  owner=""
  for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
  done
  [ -n "$owner" ] || fail "no package owns $path ($lib)"
  has_dep "$owner" "$depends" || fail "$lib comes from $owner, which is not in Depends: $depends"
done

# apt resolves the package's dependencies (simulation only: nothing is installed).
if command -v apt-get >/dev/null; then
  if sim=$(apt-get install -s -o Debug::NoLocking=1 "$deb" 2>&1); then
    grep -q '^Inst tavro-roomwell ' <<<"$sim" || fail "apt would not install the package:"$'\n'"$sim"
  else
    fail "apt-get install -s failed:"$'\n'"$sim"
  fi
else
  note "apt-get not found: skipping the install simulation"
fi

# --- The user unit -------------------------------------------------------------------------------
unit=$root/usr/lib/systemd/user/tavro-roomwell.service
grep -qx 'ExecStart=/usr/bin/tavro_roomwell_server' "$unit" || fail "the unit does not start /usr/bin/tavro_roomwell_server"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit lacks Restart=on-failure"
grep -qx 'WantedBy=default.target' "$unit" || fail "the unit is not wanted by default.target (enable would do nothing)"
if command -v systemd-analyze >/dev/null; then
  # The unit names the installed path; verify a copy that points at the unpacked binary.
  mkdir -p "$work/unit" "$work/xdg"
  chmod 700 "$work/xdg"
  sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$work/unit/tavro-roomwell.service"
  if out=$(XDG_RUNTIME_DIR=$work/xdg systemd-analyze verify --user "$work/unit/tavro-roomwell.service" 2>&1); then
    # Unknown keys and bad values are warnings with status 0: any line about the unit fails.
    if grep -q 'tavro-roomwell.service' <<<"$out"; then fail "systemd-analyze verify:"$'\n'"$out"; fi
    note "systemd-analyze verify: unit OK"
  elif grep -Eq 'Failed to (initialize manager|lookup RuntimeDirectory|connect to bus)|No such device or address|Operation not permitted' <<<"$out"; then
    note "systemd-analyze cannot run here (container?): skipping the unit check: $(head -n1 <<<"$out")"
  else
    fail "systemd-analyze verify:"$'\n'"$out"
  fi
else
  note "systemd-analyze not found: skipping the unit check"
fi

# --- The unpacked daemon answers -----------------------------------------------------------------
home=$work/home
sockets=$work/s
mkdir -p "$home/tavro/cfg/matrix"
# The packaged example profile must load; it points at a closed loopback port so that the start-up
# check fails at once instead of reaching out to the network.
sed 's#^server_url = .*#server_url = "http://127.0.0.1:1"#' \
  "$root/usr/share/doc/tavro-roomwell/examples/profile.example.toml" >"$home/tavro/cfg/matrix/example.toml"
env -i HOME="$home" TAVRO_SOCKET_DIR="$sockets" PATH=/usr/bin:/bin "$binary" >"$work/out" 2>"$work/err" &
pid=$!
socket=$sockets/tavro_roomwell/rpc.sock
for _ in $(seq 1 400); do
  grep -q 'Server listening on ' "$work/out" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -qx "\[INFO\] Server listening on $socket" "$work/out" ||
  fail "the daemon did not start; stdout:"$'\n'"$(cat "$work/out")"$'\n'"stderr:"$'\n'"$(cat "$work/err")"
grep -qx '\[INFO\] Loaded profile: example' "$work/out" ||
  fail "the example profile did not load; stderr:"$'\n'"$(cat "$work/err")"
[ "$(stat -c %a "$socket")" = 600 ] || fail "the socket has mode $(stat -c %a "$socket")"
body=$(curl -sS --max-time 10 --unix-socket "$socket" http://localhost/health) || fail "GET /health failed"
[ "$body" = '{"service":"tavro_roomwell","status":"ok","version":"0.1.0"}' ] || fail "GET /health answered: $body"
for _ in $(seq 1 50); do
  compgen -G "$home/tavro/var/logs/roomwell/server/*.log" >/dev/null && break
  sleep 0.1
done
compgen -G "$home/tavro/var/logs/roomwell/server/*.log" >/dev/null || fail "no log file below $home/tavro/var/logs"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

note "OK: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
note "Depends: $depends"
