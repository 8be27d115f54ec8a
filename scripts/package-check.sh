#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it: its control fields and files, that every
# library each program links is covered by a dependency, that apt would install it, that every
# program has a manual page that man finds and renders without warnings, the copyright file and
# the changelog, that every user unit verifies, that the unpacked daemon starts on a temporary
# home and answers GET /health over its socket, and that lintian reports no error or warning.
# Exits non-zero on the first failure.
#
#   scripts/package-check.sh              # build dir build-package/, .deb left there
#   PACKAGE_BUILD_DIR=/tmp/p scripts/package-check.sh
#   PACKAGE_INSTALL=1 scripts/package-check.sh   # as root: also apt install it, check, remove it
#   ROOMWELL_PACKAGE_MAINTAINER="Jane Doe <jane@example.net>" scripts/package-check.sh
#
# Lintian overrides live in contrib/debian/lintian-overrides, each after a "# why" line.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${PACKAGE_BUILD_DIR:-build-package}
jobs=${JOBS:-$(nproc)}
[ "$jobs" -gt 8 ] && jobs=8

fail() { echo "package-check: FAIL: $*" >&2; exit 1; }
note() { echo "package-check: $*"; }

for tool in cmake cpack dpkg-deb dpkg-buildflags dpkg-parsechangelog curl readelf lintian man; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done

# --- Build and package --------------------------------------------------------------------------
# Debian's hardening flags, as a Debian build of the package gets them: checked libc calls,
# stack protector, relocations read-only and bound at start. Without -g: the package is stripped,
# and debug information made the build half as slow again.
buildflag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cxxflags=$(buildflag CXXFLAGS | sed -E 's/(^| )-g( |$)/ /')
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_TESTS=OFF -DBUILD_TESTING=OFF \
      -DROOMWELL_WARNINGS_AS_ERRORS=ON \
      -DCMAKE_CXX_FLAGS="$(buildflag CPPFLAGS) $cxxflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)" -DCMAKE_STRIP="$PWD/cmake/roomwell-strip.sh" \
      ${ROOMWELL_PACKAGE_MAINTAINER:+"-DROOMWELL_PACKAGE_MAINTAINER=$ROOMWELL_PACKAGE_MAINTAINER"} >/dev/null
# Everything the package installs: the programs, their manual pages, the changelog.
cmake --build "$build" -j"$jobs"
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
doc=usr/share/doc/tavro-roomwell
required_files="usr/bin/tavro_roomwell_server
usr/bin/tavro-roomwell
usr/bin/tavro-roomwell-console
usr/share/bash-completion/completions/tavro-roomwell
usr/lib/systemd/user/tavro-roomwell.service
usr/share/man/man1/tavro_roomwell_server.1.gz
$doc/README.md
$doc/docs/api.md
$doc/changelog.gz
$doc/copyright
$doc/examples/profile.example.toml"
while read -r f; do
  [ -f "$root/$f" ] || fail "the package lacks $f"
done <<<"$required_files"
# Further programs, their pages and units may come; anything else is a packaging mistake.
while read -r f; do
  case "$f" in
    usr/bin/* | usr/lib/systemd/user/*.service | usr/share/man/man[1-8]/*.[1-8].gz | "$doc"/*) ;;
    usr/share/lintian/overrides/tavro-roomwell) ;;
    usr/share/bash-completion/completions/tavro-roomwell) ;;
    *) fail "unexpected file in the package: $f (add it to scripts/package-check.sh if it belongs)" ;;
  esac
  case "$f" in
    usr/bin/*) want=755 ;;
    *) want=644 ;;
  esac
  [ "$(stat -c %a "$root/$f")" = "$want" ] || fail "$f has mode $(stat -c %a "$root/$f"), not $want"
done < <(cd "$root" && find . -type f -printf '%P\n' | sort)
[ -z "$(cd "$root" && find . ! -type f ! -type d)" ] || fail "the package holds links or special files"
binary=$root/usr/bin/tavro_roomwell_server

# Every shared library each program needs comes from a package it depends on.
for program in "$root"/usr/bin/*; do
  mapfile -t needed < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ "${#needed[@]}" -gt 0 ] || fail "readelf found no NEEDED entries in $(basename "$program")"
  for lib in "${needed[@]}"; do
    path=$(ldd "$program" | awk -v l="$lib" '$1 == l { print $3 }')
    [ -n "$path" ] && [ "$path" != "not" ] || fail "$lib is not found on this system"
    owner=""
    for candidate in "$path" "$(realpath "$path")" "${path#/usr}" "/usr${path}"; do
      owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [ -n "$owner" ] && break
    done
    [ -n "$owner" ] || fail "no package owns $path ($lib)"
    has_dep "$owner" "$depends" ||
      fail "$(basename "$program") needs $lib from $owner, which is not in Depends: $depends"
  done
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

# --- Manual pages --------------------------------------------------------------------------------
# Every program has a page that man finds by name in the package's tree and renders without a
# warning at 80 columns (what a terminal shows; lintian checks at a wider width).
mkdir -p "$work/mancache"
for program in "$root"/usr/bin/*; do
  name=$(basename "$program")
  page=$(MANPATH=$root/usr/share/man man -w "$name" 2>/dev/null) || fail "man finds no page for $name"
  case "$page" in "$root"/usr/share/man/man[18]/*) ;; *) fail "the page for $name is $page" ;; esac
  if ! out=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANROFFSEQ='' man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null); then
    fail "man cannot render $page:"$'\n'"$out"
  fi
  [ -z "$out" ] || fail "man warns on $page:"$'\n'"$out"
  rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  grep -q "^NAME" <<<"$rendered" && grep -q "^ *$name " <<<"$rendered" || fail "$page has no NAME line for $name"
done
# The daemon's page documents every variable docs/configuration.md lists under "Environment".
daemon_page=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/tavro_roomwell_server.1.gz" 2>/dev/null)
mapfile -t readme_vars < <(sed -n '/^## Environment/,/^## /p' docs/configuration.md | awk -F'|' '/^\| `/ { print $2 }' |
                           grep -o '`[A-Za-z_]*`' | tr -d '`')
[ "${#readme_vars[@]}" -gt 0 ] || fail "found no variables in the Environment table of docs/configuration.md"
for var in "${readme_vars[@]}"; do
  grep -qw -- "$var" <<<"$daemon_page" || fail "the daemon's manual page does not mention $var (docs/configuration.md lists it)"
done

# --- Copyright and changelog --------------------------------------------------------------------
cmp -s "$root/$doc/copyright" contrib/debian/copyright || fail "$doc/copyright differs from contrib/debian/copyright"
grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$root/$doc/copyright" ||
  fail "$doc/copyright is not in the machine-readable format"
zcat "$root/$doc/changelog.gz" >"$work/changelog" || fail "$doc/changelog.gz does not decompress"
changelog_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version) || fail "dpkg-parsechangelog cannot read the changelog"
[ "$changelog_version" = "$(field Version)" ] ||
  fail "the changelog's newest entry is $changelog_version, the package is $(field Version)"

# --- The user units ------------------------------------------------------------------------------
unit=$root/usr/lib/systemd/user/tavro-roomwell.service
grep -qx 'ExecStart=/usr/bin/tavro_roomwell_server' "$unit" || fail "the unit does not start /usr/bin/tavro_roomwell_server"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit lacks Restart=on-failure"
for u in "$root"/usr/lib/systemd/user/*.service; do
  name=$(basename "$u")
  grep -qx 'WantedBy=default.target' "$u" || fail "$name is not wanted by default.target (enable would do nothing)"
  while read -r exe; do
    [ -x "$root$exe" ] || fail "$name starts $exe, which the package does not hold"
  done < <(sed -n 's/^ExecStart=[-@:+!]*\([^ ]*\).*/\1/p' "$u")
done
if command -v systemd-analyze >/dev/null; then
  # The units name the installed paths; verify copies that point at the unpacked programs.
  mkdir -p "$work/unit" "$work/xdg"
  chmod 700 "$work/xdg"
  for u in "$root"/usr/lib/systemd/user/*.service; do
    name=$(basename "$u")
    sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$u" >"$work/unit/$name"
    # The man: links must resolve to pages in the package.
    if out=$(MANPATH=$root/usr/share/man XDG_RUNTIME_DIR=$work/xdg systemd-analyze verify --user "$work/unit/$name" 2>&1); then
      # Unknown keys and bad values are warnings with status 0: any line about the unit fails.
      if grep -qF "$name" <<<"$out"; then fail "systemd-analyze verify $name:"$'\n'"$out"; fi
      note "systemd-analyze verify: $name OK"
    elif grep -Eq 'Failed to (initialize manager|lookup RuntimeDirectory|connect to bus)|No such device or address|Operation not permitted' <<<"$out"; then
      note "systemd-analyze cannot run here (container?): skipping the unit check: $(head -n1 <<<"$out")"
      break
    else
      fail "systemd-analyze verify $name:"$'\n'"$out"
    fi
  done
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
# The daemon's version must be the package's (project() in CMakeLists.txt).
[ "$body" = '{"service":"tavro_roomwell","status":"ok","version":"'"$(field Version)"'"}' ] ||
  fail "GET /health answered: $body (the package is version $(field Version))"
for _ in $(seq 1 50); do
  compgen -G "$home/tavro/var/logs/roomwell/server/*.log" >/dev/null && break
  sleep 0.1
done
compgen -G "$home/tavro/var/logs/roomwell/server/*.log" >/dev/null || fail "no log file below $home/tavro/var/logs"
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

# --- lintian -------------------------------------------------------------------------------------
overrides=contrib/debian/lintian-overrides
if [ -f "$overrides" ]; then
  # An override hides a finding for good: each one says why, on the line above it.
  prev=""
  while IFS= read -r line; do
    if [ -n "$line" ] && [[ "$line" != \#* ]] && [[ "$prev" != \#\ ?* ]]; then
      fail "$overrides: the override '$line' has no '# reason' line above it"
    fi
    prev=$line
  done <"$overrides"
fi
# As root lintian prints a notice on standard error that says nothing about the package.
lintian_out=$(lintian --fail-on error,warning --display-info --color never "$deb" 2>&1) && lintian_status=0 || lintian_status=$?
lintian_out=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_out" || true)
[ -z "$lintian_out" ] || printf '%s\n' "$lintian_out" | sed 's/^/lintian: /'
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors or warnings (status $lintian_status)"
if grep -q '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi
note "lintian: no errors or warnings"

# --- Installed for real (PACKAGE_INSTALL=1) -------------------------------------------------------
if [ "${PACKAGE_INSTALL:-0}" = 1 ]; then
  [ "$(id -u)" -eq 0 ] || fail "PACKAGE_INSTALL=1 needs root (apt install)"
  if dpkg-query -W -f='${Status}' tavro-roomwell 2>/dev/null | grep -q 'install ok installed'; then
    fail "tavro-roomwell is installed already; PACKAGE_INSTALL=1 would replace it: remove it first"
  fi
  installed=1
  remove_package() {
    [ -n "${installed:-}" ] || return 0
    DEBIAN_FRONTEND=noninteractive apt-get remove --purge -y -qq tavro-roomwell >/dev/null 2>&1 || true
    installed=""
  }
  trap 'remove_package; cleanup' EXIT
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    fail "apt install failed:"$'\n'"$(cat "$work/apt.log")"
  for program in $(dpkg -L tavro-roomwell | grep '^/usr/bin/'); do
    name=$(basename "$program")
    man -w "$name" >/dev/null 2>&1 || fail "after apt install, man finds no page for $name"
    LC_ALL=C.UTF-8 MANWIDTH=80 man "$name" 2>/dev/null | grep -q "^NAME" || fail "man $name shows no page"
  done
  [ -r /usr/share/doc/tavro-roomwell/copyright ] || fail "no copyright file after apt install"
  remove_package
  if dpkg-query -W -f='${Status}' tavro-roomwell 2>/dev/null | grep -q 'installed'; then
    fail "apt remove --purge left tavro-roomwell installed"
  fi
  [ ! -e /usr/bin/tavro_roomwell_server ] || fail "apt remove --purge left /usr/bin/tavro_roomwell_server"
  note "apt install, man and apt remove --purge: OK"
fi

case "$(field Maintainer)" in
  *@example.org\>) note "Maintainer is the placeholder '$(field Maintainer)': set ROOMWELL_PACKAGE_MAINTAINER to publish" ;;
esac
note "OK: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
note "Depends: $depends"
