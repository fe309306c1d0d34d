#!/usr/bin/env bash
# Usage: install_test.sh BUILD_DIR VERSION
#
# Installs the build into a scratch prefix and packages it, then checks what
# an operator would: the tree holds the server and its unit and nothing else,
# the unit starts that very binary and passes systemd's own checks with an
# exposure of 1.5 or less, and the .deb carries the version, the runtime
# dependencies and the same two files.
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

prefix=$work/prefix
if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "FAILED: cmake --install"
  exit 1
fi
unit=$prefix/lib/systemd/system/fiocco.service

tree=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
check "installed tree is bin/fiocco and its unit (got: $tree)" \
  test "$tree" = "./bin/fiocco ./lib/systemd/system/fiocco.service "
check "bin/fiocco is executable" test -x "$prefix/bin/fiocco"
check "bin/fiocco holds its version $version" grep -qa "fiocco version $version" "$prefix/bin/fiocco"
check "the unit starts the installed binary" grep -qx "ExecStart=$prefix/bin/fiocco" "$unit"

verify=$(systemd-analyze verify "$unit" 2>&1)
status=$?
check "systemd-analyze verify passes, silent (said: $verify)" test "$status" = 0 -a -z "$verify"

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
check "package holds the binary and the unit (got: $contents)" \
  test "$contents" = "./usr/bin/fiocco ./usr/lib/systemd/system/fiocco.service "
check "packaged unit starts /usr/bin/fiocco" \
  sh -c "dpkg-deb --fsys-tarfile '$deb' | tar -xO ./usr/lib/systemd/system/fiocco.service |
         grep -qx 'ExecStart=/usr/bin/fiocco'"
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  check "package runs $script, valid sh" sh -n "$work/control/$script"
done

echo "install_test: $failures checks failed"
((failures == 0))
