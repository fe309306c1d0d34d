#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR VERSION
#
# Installs the build into a scratch prefix and packages it, then checks what
# an operator would: the tree holds the server, its unit, its manual page, its
# copyright and changelog and nothing else; the unit starts that very binary
# and passes systemd's own checks with an exposure of 1.5 or less; the manual
# page renders without a warning; and the .deb carries the version, the
# runtime dependencies and the same files, and lintian finds no error or
# warning in it.
set -uo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check WHAT COMMAND...: runs the command, says what failed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}

for tool in man lintian dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || {
    echo "FAILED: $tool is missing (scripts/packages.sh lists what the tests need)"
    exit 1
  }
done

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAILED: cmake --install"
  exit 1
fi
unit=$prefix/lib/systemd/system/fiocco.service
page=$prefix/share/man/man8/fiocco.8.gz
files="./bin/fiocco ./lib/systemd/system/fiocco.service ./share/doc/fiocco/changelog.gz \
./share/doc/fiocco/copyright ./share/man/man8/fiocco.8.gz "

tree=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
check "installed tree is the server, its unit, page and docs (got: $tree)" test "$tree" = "$files"
check "bin/fiocco is executable" test -x "$prefix/bin/fiocco"
check "bin/fiocco holds its version $version" grep -qa "fiocco version $version" "$prefix/bin/fiocco"
check "the unit starts the installed binary" grep -qx "ExecStart=$prefix/bin/fiocco" "$unit"

# verify also asks man for each Documentation= page: the installed one must be found.
verify=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1)
status=$?
check "systemd-analyze verify passes, silent (said: $verify)" test "$status" = 0 -a -z "$verify"

# The page as man shows it, with groff's warnings on standard error.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err")
status=$?
check "man renders fiocco(8) without a warning (said: $(cat "$work/man.err"))" \
  test "$status" = 0 -a ! -s "$work/man.err"
for words in 'fiocco - small web server' 'SYNOPSIS' 'port 3000' 'LIMITS AND REFUSALS' '1 MiB + 4 KiB' \
  '431, closed' 'RFC 9112' 'FILES' \
  "fiocco $version"; do
  check "fiocco(8) says '$words'" grep -qF -- "$words" <<<"$rendered"
done
changelog=$(gzip -dc "$prefix/share/doc/fiocco/changelog.gz" | dpkg-parsechangelog -l - -S Version)
check "changelog's last entry is $version (got: $changelog)" test "$changelog" = "$version"

security=$(systemd-analyze security --offline=true "$unit" 2>&1)
score=$(sed -n 's/.*Overall exposure level for fiocco.service: \([0-9.]*\).*/\1/p' <<<"$security")
echo "exposure: ${score:-none}"
[[ -n $score ]] || echo "$security"
check "exposure ${score:-?} is 1.5 or less" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }'
# Each hardening line that the score counts, so that a dropped line shows by name.
for line in 'DynamicUser=yes' 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'Restart=on-failure' 'LimitNOFILE=65536' 'SystemCallFilter=@system-service'; do
  check "unit has $line" grep -qx "$line" "$unit"
done

if ! (cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAILED: cpack -G DEB"
  exit 1
fi
deb=$(find "$work/deb" -maxdepth 1 -name 'fiocco_*.deb')
check "one package named fiocco_${version}_ARCH.deb (got: ${deb##*/})" \
  test "$(basename "$deb")" = "fiocco_${version}_$(dpkg --print-architecture).deb"
check "package is called fiocco" test "$(dpkg-deb -f "$deb" Package)" = fiocco
check "package version is $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in zlib1g libdeflate0 libc6 libstdc++6 init-system-helpers; do
  check "package depends on $dep" grep -q "\(^\|, \)$dep\( \|,\|$\)" <<<"$depends"
done
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
check "package holds the installed files under /usr (got: $contents)" \
  test "$contents" = "${files//.\//./usr/}"
check "packaged unit starts /usr/bin/fiocco" \
  sh -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/systemd/system/fiocco.service |
         grep -qx 'ExecStart=/usr/bin/fiocco'"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "package runs $script, valid sh" sh -n "$work/control/$script"
done

# Debian's own checker, at its defaults, with no overrides in the package.
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1
status=$?
grep -v 'running with root privileges' "$work/lintian.log"
check "lintian finds no error or warning" test "$status" = 0

echo "install_test: $failures checks failed"
((failures == 0))
