#!/usr/bin/env bash
# The .deb as a user gets it: unpacked into a scratch root (dpkg-deb -x), its
# control fields and files checked, and the installed programs run from
# there with the plug-in named `aes`, from a directory without vaultmods/
# and with no LD_LIBRARY_PATH. The scratch root is itself a moved install
# (its programs are not in /usr/bin), so this also shows that the plug-in
# directory is found relative to the program. Last, a plug-in built with
# the installed header through pkg-config is found in that directory too.
# First of all, lintian --pedantic judges the .deb: any error or warning
# fails the test (info tags are shown).
#
#   bash tests/package/run.sh BUILD_DIR      (make test-package)
set -uo pipefail

if (($# != 1)); then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
here=$(cd "$(dirname "$0")/../.." && pwd)
debs=("$build"/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "package test: expected one .deb in $build, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...: runs the command, reports the outcome
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
  fi
}
field() { dpkg-deb -f "$deb" "$1"; }

echo "== $deb"
# lintian says it would rather not run as root; that line is no finding.
lintian --pedantic --display-info "$deb" >"$work/lintian" 2>&1
lintianstatus=$?
sed 's/^/    lintian: /' "$work/lintian"
check "lintian --pedantic: no error, no warning" \
  bash -c '! grep -qE "^[EW]: " "$1" && (($2 == 0))' _ "$work/lintian" "$lintianstatus"
check "package name vault" test "$(field Package)" = vault
check "package version $version" test "$(field Version)" = "$version"
check "a real maintainer" bash -c '[[ $1 == *@*.* && $1 != *localhost* ]]' _ "$(field Maintainer)"
check "dependencies from the shared libraries (libc6, libssl3, libfuse3-3)" \
  bash -c '[[ $1 == *libc6* && $1 == *libssl3* && $1 == *libfuse3-3* ]]' _ "$(field Depends)"

root=$work/root
dpkg-deb -x "$deb" "$root" || exit 1
plugindir=usr/lib/$multiarch/vault/ciphers
for f in usr/bin/unvault usr/bin/vaultgen usr/bin/vaultpack usr/bin/vaultcheck usr/bin/vaultls \
         usr/bin/vaultmount usr/bin/vaultverify usr/share/man/man1/vaultverify.1.gz \
         usr/share/bash-completion/completions/vaultverify usr/share/man/man1/vaultmount.1.gz \
         "$plugindir/aes.dll" \
         usr/include/vault/cipherplugin.h \
         "usr/lib/$multiarch/pkgconfig/vault-cipherplugin.pc" \
         usr/share/man/man1/unvault.1.gz usr/share/man/man1/vaultgen.1.gz \
         usr/share/man/man1/vaultpack.1.gz usr/share/man/man1/vaultcheck.1.gz \
         usr/share/man/man1/vaultls.1.gz \
         usr/share/doc/vault/copyright usr/share/doc/vault/changelog.gz \
         usr/share/bash-completion/completions/unvault \
         usr/share/bash-completion/completions/vaultgen \
         usr/share/bash-completion/completions/vaultpack \
         usr/share/bash-completion/completions/vaultls \
         usr/share/bash-completion/completions/vaultcheck \
         usr/share/bash-completion/completions/vaultmount usr/bin/vaultmount \
         usr/share/man/man1/vaultmount.1.gz; do
  check "holds /$f" test -f "$root/$f"
done
for page in unvault vaultgen vaultpack vaultcheck vaultls vaultmount vaultverify; do
  check "man page $page(1) renders" \
    bash -c 'MANWIDTH=80 man -l "$1" | grep -q "^NAME"' _ "$root/usr/share/man/man1/$page.1.gz"
  check "$page --version is $page $version" \
    test "$("$root/usr/bin/$page" --version)" = "$page $version"
done

# The three steps of real use, with the installed programs and `aes`.
bin=$root/usr/bin
run=$work/run
mkdir -p "$run" && cd "$run" || exit 1
cp -R "$here/demo/sample" source
unset LD_LIBRARY_PATH
check "vaultgen --random 32 > key" \
  bash -c '"$1/vaultgen" --random 32 > key && [[ $(wc -c < key) == 65 ]]' _ "$bin"
check "vaultpack aes key 3 source crypted" "$bin/vaultpack" aes key 3 source crypted
mkdir restored
check "unvault aes key 3 crypted restored" "$bin/unvault" aes key 3 crypted restored
check "restored tree equals the source" diff -r source restored
check "vaultls aes lists the vault cleanly" "$bin/vaultls" aes key 3 crypted
check "vaultverify aes finds the restored tree as the vault holds it" \
  "$bin/vaultverify" aes key 3 crypted restored
check "no vaultmods/ here" test ! -e vaultmods
check "vaultcheck aes passes every check" "$bin/vaultcheck" aes

# The installed completion offers the plug-in in the installed plug-in
# directory beside the program it completes for.
check "the bash completion of $bin/unvault offers aes" bash -c '
  . "$1/usr/share/bash-completion/completions/unvault"
  COMP_WORDS=("$1/usr/bin/unvault" a); COMP_CWORD=1; _unvault
  [[ " ${COMPREPLY[*]} " == *" aes "* ]]' _ "$root"

# Without the plug-in directory nothing else supplies aes.
mv "$root/$plugindir" "$root/$plugindir.away"
mkdir again
"$bin/unvault" aes key 3 crypted again > refused.txt
check "without the plug-in directory, unvault aes is refused" \
  bash -c 'grep -qx "Can.t mount cipher aes" refused.txt && ! grep -q "^Restoring" refused.txt'
check "and nothing is restored" test -z "$(ls -A again)"
mv "$root/$plugindir.away" "$root/$plugindir"

# A third-party plug-in: built against the installed header found through
# the installed pkg-config file, installed into its plugindir, used by name.
export PKG_CONFIG_PATH=$root/usr/lib/$multiarch/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
cflags=$(pkg-config --cflags vault-cipherplugin | tr -d ' ')
target=$root$(pkg-config --variable=plugindir vault-cipherplugin | sed "s|^$root||")
check "pkg-config --cflags points into the package" test -f "${cflags#-I}/cipherplugin.h"
mkdir -p "$work/plugsrc"
cp "$here/plugins/test/testcipher.c" "$work/plugsrc/mine.c"
check "a plug-in builds with pkg-config --cflags vault-cipherplugin" \
  cc -shared -fPIC $cflags -o "$target/mine.dll" "$work/plugsrc/mine.c"
printf '0123456789abcdef0123456789abcdef\n' > minekey
check "vaultpack and unvault find it as mine" bash -c '
  "$1/vaultpack" mine minekey 2 source crypted-mine && mkdir restored-mine &&
  "$1/unvault" mine minekey 2 crypted-mine restored-mine && diff -r source restored-mine' _ "$bin"
check "vaultcheck mine minekey passes every check" "$bin/vaultcheck" mine minekey

if ((failures)); then
  echo "PACKAGE TEST: $failures check(s) failed"
  exit 1
fi
echo "PACKAGE TEST: OK"
