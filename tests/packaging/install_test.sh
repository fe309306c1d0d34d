#!/usr/bin/env bash
# Usage: install_test.sh SOURCE_DIR BUILD_DIR VERSION
#
# Checks what an operator gets, both ways the project is installed.
# cmake --install: the tree holds the server, its unit and its manual page
# and nothing else; the unit starts that very binary and passes systemd's own
# checks with an exposure of 1.5 or less; the page renders without a warning;
# a release build made with CMake alone is hardened.
# The Debian package, built by dpkg-buildpackage from a copy of the source
# (its products land beside the tree, so the copy lives in a scratch
# directory): the .deb and its -dbgsym, the version, the runtime dependencies,
# the files, the maintainer scripts debhelper wrote, the hardening of the
# packaged binary, and lintian's verdict.
set -uo pipefail
source=$1
build=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../support/checks.sh"

for tool in man lintian dpkg-parsechangelog dpkg-buildpackage dh hardening-check objdump readelf; do
  command -v "$tool" >/dev/null || {
    echo "FAILED: $tool is missing (scripts/packages.sh lists what the tests need)"
    exit 1
  }
done

# hardening_check WHO BINARY: the lines of hardening-check that must say yes,
# and the control flow protection's end-branch markers, counted in the code:
# hardening-check asks for the IBT and SHSTK property, which no binary linked
# with Debian 12's C library start-up files carries (they lack it, and the
# linker keeps it only when every input has it).
hardening_check() {
  local who=$1 binary=$2 report line markers
  report=$(hardening-check "$binary")
  echo "$report"
  for line in 'Position Independent Executable' 'Stack protected' 'Fortify Source functions' \
    'Read-only relocations' 'Immediate binding'; do
    check "$who: hardening-check says yes to '$line'" grep -q "^ $line: yes" <<<"$report"
  done
  # An unhardened build has only the two of the C library's start-up code.
  markers=$(objdump -d --no-show-raw-insn "$binary" | grep -c 'endbr64')
  check "$who: functions start with endbr64 (control flow protection; $markers found)" \
    test "$markers" -ge 500
}

# --- cmake --install

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAILED: cmake --install"
  exit 1
fi
unit=$prefix/lib/systemd/system/fiocco.service
# The page as the build makes it (compressed or not, man reads both).
page=$(find "$prefix/share/man/man8" -name 'fiocco.8*' | head -n 1)
page=${page#"$prefix/"}
files="./bin/fiocco ./lib/systemd/system/fiocco.service ./$page "

tree=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
check "installed tree is the server, its unit and page (got: $tree)" test "$tree" = "$files"
check "bin/fiocco is executable" test -x "$prefix/bin/fiocco"
check "bin/fiocco holds its version $version" grep -qa "fiocco version $version" "$prefix/bin/fiocco"
check "the unit starts the installed binary" grep -qx "ExecStart=$prefix/bin/fiocco" "$unit"

# verify also asks man for each Documentation= page: the installed one must be found.
verify=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1)
status=$?
check "systemd-analyze verify passes, silent (said: $verify)" test "$status" = 0 -a -z "$verify"

# The page as man shows it, with groff's warnings on standard error.
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/$page" 2>"$work/man.err")
status=$?
check "man renders fiocco(8) without a warning (said: $(cat "$work/man.err"))" \
  test "$status" = 0 -a ! -s "$work/man.err"
for words in 'fiocco - small web server' 'SYNOPSIS' 'port 3000' 'LIMITS AND REFUSALS' '1 MiB + 4 KiB' \
  '431, closed' 'RFC 9112' 'FILES' \
  "fiocco $version"; do
  check "fiocco(8) says '$words'" grep -qF -- "$words" <<<"$rendered"
done

security=$(systemd-analyze security --offline=true "$unit" 2>&1)
score=$(sed -n 's/.*Overall exposure level for fiocco.service: \([0-9.]*\).*/\1/p' <<<"$security")
echo "exposure: ${score:-none}"
[[ -n $score ]] || echo "$security"
check "exposure ${score:-?} is 1.5 or less" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }'
# Each hardening line that the score counts, so that a dropped line shows by name.
for line in 'DynamicUser=yes' 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' \
  'Restart=on-failure' 'RestartSec=1s' 'LimitNOFILE=65536' 'SystemCallFilter=@system-service'; do
  check "unit has $line" grep -qx "$line" "$unit"
done

# A copy of the tree without build products, as a fresh clone has it.
src=$work/src/fiocco-$version
mkdir -p "$src"
tar -C "$source" --exclude=./build --exclude=./obj-\* --exclude=./debian/fiocco \
  --exclude=./debian/.debhelper --exclude=./debian/tmp --exclude=node_modules \
  --exclude=./fuzz/corpus-work --exclude=.git -cf - . | tar -C "$src" -xf -

# The release build of CMake alone, as an operator who installs with
# cmake --install makes it.
if cmake -S "$src" -B "$work/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DFIOCCO_TESTS=OFF \
  >"$work/release.log" 2>&1 && cmake --build "$work/release" -j4 >>"$work/release.log" 2>&1; then
  hardening_check "CMake release build" "$work/release/bin/fiocco"
  for flag in -fstack-clash-protection -fcf-protection; do
    check "CMake release build compiles with $flag" grep -q -- "$flag" "$work/release/compile_commands.json"
  done
else
  cat "$work/release.log"
  check "CMake release build" false
fi

# --- the Debian package

changelog=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
check "debian/changelog's last entry is $version (got: $changelog)" test "$changelog" = "$version"
# The stand-alone licence paragraph's text, without the format's indent.
licence=$(awk 'text { sub(/^ /, ""); sub(/^\.$/, ""); print } /^License: Expat$/ && last == "" { text = 1 }
  { last = $0 }' "$source/debian/copyright")
check "debian/copyright carries LICENSE's terms word for word" \
  test "$licence" = "$(sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE")"

if ! (cd "$src" && dpkg-buildpackage -us -uc -b -j4) >"$work/package.log" 2>&1; then
  tail -n 60 "$work/package.log"
  echo "FAILED: dpkg-buildpackage -us -uc -b"
  exit 1
fi
arch=$(dpkg --print-architecture)
deb=$work/src/fiocco_${version}_$arch.deb
dbgsym=$work/src/fiocco-dbgsym_${version}_$arch.deb
check "dpkg-buildpackage made fiocco_${version}_$arch.deb and its -dbgsym (got: $(cd "$work/src" &&
  echo *.deb))" test -f "$deb" -a -f "$dbgsym"
[[ -f $deb ]] || exit 1
check "package is called fiocco" test "$(dpkg-deb -f "$deb" Package)" = fiocco
check "package version is $version" test "$(dpkg-deb -f "$deb" Version)" = "$version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in zlib1g libdeflate0 libc6 libstdc++6; do
  check "package depends on $dep" grep -q "\(^\|, \)$dep\( \|,\|$\)" <<<"$depends"
done
contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
expected="./lib/systemd/system/fiocco.service ./usr/bin/fiocco ./usr/share/doc/fiocco/changelog.gz \
./usr/share/doc/fiocco/copyright ./usr/share/man/man8/fiocco.8.gz "
check "package holds the server, unit, compressed page, changelog, copyright (got: $contents)" \
  test "$contents" = "$expected"
root=$work/root
dpkg-deb -x "$deb" "$root"
check "packaged unit starts /usr/bin/fiocco" \
  grep -qx 'ExecStart=/usr/bin/fiocco' "$root/lib/systemd/system/fiocco.service"
check "packaged changelog's last entry is $version" \
  test "$(gzip -dc "$root/usr/share/doc/fiocco/changelog.gz" | dpkg-parsechangelog -l - -S Version)" = \
  "$version"

# The maintainer scripts, as dh_installsystemd writes them: enabled and
# started on install, restarted on upgrade, stopped on removal, forgotten
# on purge.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "$script is valid sh" sh -n "$work/control/$script"
done
while IFS='|' read -r script wanted; do
  check "$script runs: $wanted" grep -qF -- "$wanted" "$work/control/$script"
done <<'EOF'
postinst|deb-systemd-helper enable 'fiocco.service'
postinst|deb-systemd-invoke $_dh_action 'fiocco.service' >/dev/null || true
prerm|deb-systemd-invoke stop 'fiocco.service'
postrm|deb-systemd-helper purge 'fiocco.service'
EOF

hardening_check "packaged binary" "$root/usr/bin/fiocco"
# The packaged binary is stripped; its compiler's flags are in the -dbgsym's
# debugging information, found by the binary's build ID.
id=$(readelf -n "$root/usr/bin/fiocco" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
dpkg-deb -x "$dbgsym" "$work/dbgsym"
debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
check "the -dbgsym holds the packaged binary's symbols ($id)" test -f "$debug"
producer=$(readelf --debug-dump=info "$debug" 2>/dev/null | grep -m 1 'DW_AT_producer')
echo "compiled with:${producer##*:}"
for flag in -O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection; do
  check "packaged binary compiled with $flag" grep -q -- " $flag" <<<"$producer"
done

# Debian's own checker, at its defaults, with no overrides in the package;
# then at its most talkative, where no hardening tag may show.
lintian --fail-on error,warning "$deb" "$dbgsym" >"$work/lintian.log" 2>&1
status=$?
grep -v 'running with root privileges' "$work/lintian.log"
check "lintian finds no error or warning" test "$status" = 0
lintian --pedantic -I "$deb" "$dbgsym" 2>&1 | grep -v 'running with root privileges' >"$work/pedantic.log"
cat "$work/pedantic.log"
check "lintian --pedantic -I shows no hardening tag" sh -c "! grep -q 'hardening' '$work/pedantic.log'"

echo "install_test: $failures checks failed"
((failures == 0))
