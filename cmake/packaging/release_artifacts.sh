#!/usr/bin/env bash
# Packs one configured and built flavour (its shipped targets) into OUT_DIR:
#
#   win32:  Orvanel_WsBridge32-<version>-win32.zip, ...-win32-symbols.tar.gz
#   linux:  Orvanel_WsBridge32-<version>-linux-<arch>.tar.gz, ...-symbols.tar.gz, and the Debian
#           packages liborvanel-wsbridge32-<major> (the runtime library), liborvanel-wsbridge32-dev
#           (header, .so link, pkg-config and CMake files) and wsbridge-cat (the tool)
#
#   SOURCE_DATE_EPOCH=<seconds> release_artifacts.sh BUILD_DIR OUT_DIR
#
# The trees are staged in BUILD_DIR/release (WSBRIDGE_RELEASE_STAGING: elsewhere).
#
# Every artifact's bytes follow from the build's files and SOURCE_DATE_EPOCH alone (the time of
# every entry): entries in sorted order, owned by root, modes fixed. The bundles are the install
# tree (cmake --install) under one top folder.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$(cd "$1" && pwd)
mkdir -p "$2"
out_dir=$(cd "$2" && pwd)
: "${SOURCE_DATE_EPOCH:?release_artifacts.sh: SOURCE_DATE_EPOCH must be set (scripts/package takes it from the commit)}"
export SOURCE_DATE_EPOCH
# shellcheck source=/dev/null
. "$build_dir/packaging/release.env"
release_files=("$here/release_files.py")
umask 022

# One packing of a build folder at a time (the tests pack the folder they run in): the install
# writes into the build folder, and the staging folder is its own.
exec 9>"$build_dir/packaging/release.lock"
flock 9
staging=${WSBRIDGE_RELEASE_STAGING:-$build_dir/release}
rm -rf "$staging"
mkdir -p "$staging"

install_tree() {  # install_tree PREFIX [DESTDIR]
  DESTDIR=${2:-} cmake --install "$build_dir" --prefix "$1" >>"$staging/install.log" 2>&1 \
    || { cat "$staging/install.log" >&2; echo "release: cmake --install failed" >&2; exit 1; }
}

# The bundle and the symbols.
install_tree "$staging/bundle/$WSBRIDGE_BUNDLE_NAME"
if [ "$WSBRIDGE_PLATFORM_KIND" = win32 ]; then bundle=$WSBRIDGE_BUNDLE_NAME.zip; else bundle=$WSBRIDGE_BUNDLE_NAME.tar.gz; fi
"${release_files[@]}" archive "$out_dir/$bundle" "$staging/bundle" "$WSBRIDGE_BUNDLE_NAME"
symbols=()
for file in "$WSBRIDGE_SYMBOLS_DIR"/*; do symbols+=("$(basename "$file")"); done
"${release_files[@]}" archive "$out_dir/$WSBRIDGE_BUNDLE_NAME-symbols.tar.gz" "$WSBRIDGE_SYMBOLS_DIR" "${symbols[@]}"
[ "$WSBRIDGE_PLATFORM_KIND" = linux ] || exit 0

# The Debian packages, from the tree as installed under /usr.
# The maintainer field: the project's address, or whoever packages it, by Debian's own variables.
maintainer="${DEBFULLNAME:-Orvanel_WsBridge32 maintainers} <${DEBEMAIL:-wsbridge32@orvanel.org}>"
debian_version=$WSBRIDGE_VERSION-1
arch=$(dpkg --print-architecture)
so=libOrvanel_WsBridge32.so
lib_package_stem=liborvanel-wsbridge32
lib_package=$lib_package_stem-$WSBRIDGE_VERSION_MAJOR
dev_package=liborvanel-wsbridge32-dev
tool_package=wsbridge-cat
usr=$staging/usr-tree
install_tree /usr "$usr"
usr=$usr/usr
libdir=$WSBRIDGE_LIBDIR

# package_files PACKAGE PATH... (below /usr): into the package's tree, as installed.
package_files() {
  local package=$1 path; shift
  for path in "$@"; do
    mkdir -p "$staging/deb/$package/usr/$(dirname "$path")"
    cp -a "$usr/$path" "$staging/deb/$package/usr/$path"
  done
}
package_files "$lib_package" "$libdir/$so.$WSBRIDGE_VERSION_MAJOR" "$libdir/$so.$WSBRIDGE_VERSION"
package_files "$dev_package" include "$libdir/$so" "$libdir/pkgconfig" "$libdir/cmake"
package_files "$tool_package" bin/wsbridge-cat
mkdir -p "$staging/deb/$tool_package/usr/share/man/man1"
gzip -9n <"$usr/share/man/man1/wsbridge-cat.1" >"$staging/deb/$tool_package/usr/share/man/man1/wsbridge-cat.1.gz"
# Every package carries its own copyright and changelogs; the developers' package the README and
# the examples too.
copyright=$staging/copyright
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: Orvanel_WsBridge32"
  echo "Upstream-Contact: $maintainer"
  echo
  echo "Files: *"
  echo "Copyright: $(date -u -d "@$SOURCE_DATE_EPOCH" +%Y) The Orvanel_WsBridge32 authors"
  echo "License: Expat"
  echo
  echo "License: Expat"
  # The licence's text after its title and copyright line, each line indented, blank lines as " .".
  sed -n '/^Permission/,$p' "$WSBRIDGE_SOURCE_DIR/LICENSE" | sed -e 's/^$/./' -e 's/^/ /'
} >"$copyright"
"${release_files[@]}" changelog-debian "$WSBRIDGE_SOURCE_DIR/CHANGELOG.md" orvanel-wsbridge32 \
  "$debian_version" unstable "$maintainer" >"$staging/changelog.Debian"
for package in "$lib_package" "$dev_package" "$tool_package"; do
  doc=$staging/deb/$package/usr/share/doc/$package
  mkdir -p "$doc"
  cp "$copyright" "$doc/copyright"
  gzip -9n <"$staging/changelog.Debian" >"$doc/changelog.Debian.gz"
  gzip -9n <"$WSBRIDGE_SOURCE_DIR/CHANGELOG.md" >"$doc/changelog.gz"
done
# The one lintian tag overridden, with its reason (lintian prints the comment with it).
for package in "$lib_package" "$dev_package" "$tool_package"; do
  mkdir -p "$staging/deb/$package/usr/share/lintian/overrides"
  printf '%s\n' "# Built outside Debian's archive: there is no bug asking for the package that" \
    "# its first changelog entry could close." \
    "$package: initial-upload-closes-no-bugs [usr/share/doc/$package/changelog.Debian.gz:1]" \
    >"$staging/deb/$package/usr/share/lintian/overrides/$package"
done
cp "$usr/share/doc/orvanel-wsbridge32/README.md" "$staging/deb/$dev_package/usr/share/doc/$dev_package/"
cp -a "$usr/share/doc/orvanel-wsbridge32/examples" "$staging/deb/$dev_package/usr/share/doc/$dev_package/"

# The libraries the binaries link against, as dpkg-shlibdeps finds them in this system's packages.
shlibdeps() {  # shlibdeps FILE: the Depends it needs
  local work=$staging/shlibdeps
  mkdir -p "$work/debian"
  printf 'Source: orvanel-wsbridge32\n\nPackage: %s\nArchitecture: any\n' "$lib_package" >"$work/debian/control"
  (cd "$work" && dpkg-shlibdeps -O -e"$1" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}
lib_depends=$(shlibdeps "$staging/deb/$lib_package/usr/$libdir/$so.$WSBRIDGE_VERSION")
tool_depends="$(shlibdeps "$staging/deb/$tool_package/usr/bin/wsbridge-cat"), $lib_package (= $debian_version)"
[ -n "$lib_depends" ] || { echo "release: dpkg-shlibdeps found no dependencies of the library" >&2; exit 1; }

description_tail=" Orvanel_WsBridge32 gives a host application a WebSocket client (RFC 6455,
 ws:// and wss://) behind seven plain functions: connect, disconnect, poll the
 status, read and send text messages, read the last error. A worker thread
 inside the library does the network work and queues each message until the
 host reads it; strings go in as UTF-16, messages come out as UTF-8. On Linux
 it is built on POSIX sockets and OpenSSL."

# write_control PACKAGE SECTION MULTI_ARCH DEPENDS SYNOPSIS DESCRIPTION
write_control() {
  local package=$1 section=$2 multi_arch=$3 depends=$4 synopsis=$5 description=$6
  local root=$staging/deb/$package
  mkdir -p "$root/DEBIAN"
  (cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  {
    echo "Package: $package"
    echo "Source: orvanel-wsbridge32"
    echo "Version: $debian_version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --apparent-size "$root/usr" | cut -f1)"
    echo "Depends: $depends"
    echo "Section: $section"
    echo "Priority: optional"
    [ -z "$multi_arch" ] || echo "Multi-Arch: $multi_arch"
    echo "Description: $synopsis"
    echo "$description"
  } >"$root/DEBIAN/control"
}
write_control "$lib_package" libs same "$lib_depends" \
  "WebSocket client library behind seven plain functions" \
  "$description_tail
 .
 This package holds the shared library."
write_control "$dev_package" libdevel same "$lib_package (= $debian_version)" \
  "WebSocket client library behind seven plain functions (development)" \
  "$description_tail
 .
 This package holds what a host is built with: the C header, the link to the
 shared library, the pkg-config file and the CMake package
 (find_package(OrvanelWsBridge32)), and host examples in Python, Free Pascal
 and C#."
write_control "$tool_package" net "" "$tool_depends" \
  "command-line WebSocket client over the Orvanel_WsBridge32 library" \
  " wsbridge-cat connects to a ws:// or wss:// URL through the Orvanel_WsBridge32
 library, sends each line of standard input as one text message and writes
 each message received to standard output, one per line, in the spirit of
 wscat and websocat. It can also send given texts, wait for their answers
 and report round-trip times."
# The runtime library: the loader's cache is rebuilt by the ldconfig trigger, and packages built
# against it depend on it through its shlibs.
printf 'activate-noawait ldconfig\n' >"$staging/deb/$lib_package/DEBIAN/triggers"
printf 'libOrvanel_WsBridge32 %s %s (>= %s)\n' "$WSBRIDGE_VERSION_MAJOR" "$lib_package" "$WSBRIDGE_VERSION" \
  >"$staging/deb/$lib_package/DEBIAN/shlibs"
# Its symbols file: each export with the version that brought it (kept by hand, beside this
# script). dpkg-gensymbols -c4 fails when the built library exports anything else, or lacks one.
(cd "$staging" && dpkg-gensymbols -p"$lib_package" -P"$staging/deb/$lib_package" -v"$debian_version" -c4 \
  -I"$here/$lib_package_stem.symbols" -O"$staging/deb/$lib_package/DEBIAN/symbols" \
  -e"$staging/deb/$lib_package/usr/$libdir/$so.$WSBRIDGE_VERSION") >&2 \
  || { echo "release: the library's exports differ from $lib_package_stem.symbols" >&2; exit 1; }

for package in "$lib_package" "$dev_package" "$tool_package"; do
  chmod -R u+rwX,go+rX,go-w "$staging/deb/$package"
  find "$staging/deb/$package" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  find "$staging/deb/$package/usr/lib" -type f -name "$so.*" -exec chmod 0644 {} + 2>/dev/null || true
  dpkg-deb --root-owner-group -Zxz --build "$staging/deb/$package" \
    "$out_dir/${package}_${debian_version}_$arch.deb" >/dev/null
done
