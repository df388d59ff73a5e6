#!/usr/bin/env bash
# Builds every library the Windows programs link, for 64-bit Windows with mingw-w64, from
# Debian 12's own source packages (the versions the Linux build links), into a cache outside the
# clone keyed by a hash of this folder. A finished cache is reused as it stands; an interrupted
# build resumes at the first library without a stamp.
#
#   build-deps.sh            build (or reuse) the cache, print its prefix on the last line
#   build-deps.sh --prefix   print the prefix the current recipe builds into, build nothing
#
# Libraries are static wherever the library allows it, so the programs need few DLLs beside them.
# libcurl is the one DLL: the mail sender opens it at the first send, as on Linux.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
jobs=${VARNIK_WINDOWS_JOBS:-2}
cache_root=${VARNIK_WINDOWS_DEPS_CACHE:-/var/cache/varnik-crm/windows-deps}
key=${VARNIK_WINDOWS_DEPS_KEY:-$(cd "$here" && cat $(ls | LC_ALL=C sort) | sha256sum | cut -c1-16)}
cache=$cache_root/$key
prefix=$cache/prefix

if [[ ${1:-} == --prefix ]]; then echo "$prefix"; exit 0; fi
if [[ -f $prefix/.complete ]]; then echo "$prefix"; exit 0; fi

host=x86_64-w64-mingw32
# -O1: on two shared cores the higher levels cost much build time for little at run time here.
opt=-O1
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
export STRIP=$host-strip WINDRES=$host-windres RC=$host-windres
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= PKG_CONFIG_SYSROOT_DIR=
export CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"
src=$cache/src stamps=$cache/stamps
mkdir -p "$prefix"/{bin,include,lib/pkgconfig} "$src" "$stamps"

log() { echo "build-deps: $*" >&2; }

# --- Debian's sources, through an apt configuration of our own --------------------------------
apt_dir=$cache_root/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/parts"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "APT::Get::Only-Source=true" -o "APT::Sandbox::User=root")
apt_ready=
apt_prepare() {
  [[ -n $apt_ready ]] && return
  mkdir -p "$apt_dir"/{parts,lists/partial,cache/archives/partial}
  cat >"$apt_dir/sources.list" <<LIST
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
LIST
  apt-get "${apt_opts[@]}" update -qq
  apt_ready=1
}

# Unpacks Debian's source package $1 (with Debian's patches applied) and prints its folder.
source_of() {
  local package=$1 dir
  dir=$(ls -d "$src/$package"/*/ 2>/dev/null | head -1 || true)
  if [[ -z $dir ]]; then
    apt_prepare
    rm -rf "$src/$package" && mkdir -p "$src/$package"
    if ! (cd "$src/$package" && apt-get "${apt_opts[@]}" source -qq "$package" >&2); then
      # the mirror may lack a package's Debian part: where that part changes nothing the Windows
      # build needs, the upstream tarball it names will do, and the versions list says so
      local orig; orig=$(ls "$src/$package"/*.orig.tar.* 2>/dev/null | head -1)
      [[ -n $orig && ${2:-} == --orig-will-do ]] || { log "no source for $package"; return 1; }
      mkdir -p "$src/$package/upstream" && tar -xf "$orig" -C "$src/$package/upstream"
      mv "$src/$package"/upstream/* "$src/$package/" && rmdir "$src/$package/upstream"
      echo "$(basename "$orig") (upstream tarball only)" >>"$cache/versions.txt"
    fi
    dir=$(ls -d "$src/$package"/*/ | head -1)
    (cd "$src/$package" && ls *.dsc 2>/dev/null) >>"$cache/versions.txt" || true
  fi
  echo "${dir%/}"
}

# --- cross files ----------------------------------------------------------------------------
# Every library here is static, so what links them needs their private dependencies too (cairo
# needs pixman and libpng): pkg-config always answers as for a static link.
mkdir -p "$cache/bin"
printf '#!/bin/sh\nexec pkg-config --static "$@"\n' >"$cache/bin/pkg-config-static"
chmod +x "$cache/bin/pkg-config-static"
meson_cross=$cache/meson-cross.txt
cat >"$meson_cross" <<CROSS
[binaries]
c = '$CC'
cpp = '$CXX'
ar = '$AR'
strip = '$STRIP'
windres = '$WINDRES'
pkgconfig = '$cache/bin/pkg-config-static'

[properties]
needs_exe_wrapper = true

[built-in options]
c_args = ['-I$prefix/include', '$opt']
cpp_args = ['-I$prefix/include', '$opt']
c_link_args = ['-L$prefix/lib']
cpp_link_args = ['-L$prefix/lib']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
CROSS

cmake_cross=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$CC -DCMAKE_CXX_COMPILER=$CXX -DCMAKE_RC_COMPILER=$WINDRES
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$host" -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="$opt -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="$opt -DNDEBUG"
  -DCMAKE_PREFIX_PATH="$prefix" -G Ninja)

meson_build() { # folder, options...
  local dir=$1; shift
  rm -rf "$dir/_win"
  meson setup "$dir/_win" "$dir" --cross-file "$meson_cross" --prefix "$prefix" --libdir lib \
    --buildtype plain --default-library static --wrap-mode nofallback "$@" >&2
  ninja -C "$dir/_win" -j "$jobs" install >&2
}

cmake_build() { # folder, options...
  local dir=$1; shift
  rm -rf "$dir/_win"
  cmake -S "$dir" -B "$dir/_win" "${cmake_cross[@]}" "$@" >&2
  cmake --build "$dir/_win" -j "$jobs" >&2
  cmake --install "$dir/_win" >&2
}

configure_build() { # folder, options... (autotools; builds and installs the src folder only when
  local dir=$1; shift  # VARNIK_MAKE_DIRS names it)
  (cd "$dir" && CFLAGS="$opt" CXXFLAGS="$opt" ./configure --host=$host --prefix="$prefix" --enable-static --disable-shared \
    "$@" >&2)
  local d
  for d in ${VARNIK_MAKE_DIRS:-.}; do
    make -C "$dir/$d" -j "$jobs" >&2
    make -C "$dir/$d" install >&2
  done
}

# --- one function per library ---------------------------------------------------------------
build_zlib() {
  local d; d=$(source_of zlib)
  # Debian's source leaves out zlib's win32 folder; the library is these files alone
  local f objects=()
  for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    $CC -O2 -c "$d/$f.c" -o "$d/$f.o" && objects+=("$d/$f.o")
  done
  $AR rcs "$prefix/lib/libz.a" "${objects[@]}"
  install -m644 "$d/zlib.h" "$d/zconf.h" "$prefix/include/"
  local version; version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$d/zlib.h")
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: zlib\nDescription: zlib compression library\nVersion: %s\nLibs: -L${libdir} -lz\nCflags: -I${includedir}\n' \
    "$prefix" "$version" >"$prefix/lib/pkgconfig/zlib.pc"
}

# The programs use libcrypto alone (hashes, HMAC, PBKDF2, scrypt, AES), so libssl and the
# ciphers nobody calls are left out.
build_openssl() {
  local d; d=$(source_of openssl)
  (cd "$d" && ./Configure mingw64 --cross-compile-prefix= --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-legacy no-engine no-dso no-ssl no-tls \
    no-dtls no-aria no-bf no-camellia no-cast no-cms no-comp no-ct no-gost no-idea no-md4 \
    no-mdc2 no-ocsp no-rc2 no-rc4 no-rmd160 no-seed no-siphash no-sm2 no-sm3 no-sm4 no-srp \
    no-ts no-whirlpool no-ui-console "$opt" >&2)
  make -C "$d" -j "$jobs" build_generated >&2
  make -C "$d" -j "$jobs" libcrypto.a >&2
  install -m644 "$d/libcrypto.a" "$prefix/lib/"
  mkdir -p "$prefix/include/openssl"
  install -m644 "$d"/include/openssl/*.h "$prefix/include/openssl/"
  local version; version=$(sed -n 's/^VERSION=//p' "$d/VERSION.dat" 2>/dev/null || echo 3.0)
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: OpenSSL-libcrypto\nDescription: OpenSSL cryptography library\nVersion: %s\nLibs: -L${libdir} -lcrypto\nLibs.private: -lws2_32 -lgdi32 -lcrypt32 -lbcrypt -luser32 -ladvapi32\nCflags: -I${includedir}\n' \
    "$prefix" "$version" >"$prefix/lib/pkgconfig/libcrypto.pc"
}

# libcurl for mail: SMTP only, TLS through Schannel so a mail server's certificate is checked
# against the Windows certificate store. A DLL, because the mail sender opens it at run time.
build_curl() {
  local d; d=$(source_of curl)
  cmake_build "$d" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON \
    -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc"
}

# Tar for the backups and zip with deflate for spreadsheets (an .xlsx file is a zip of XML).
build_libarchive() { # the static library alone
  local d; d=$(source_of libarchive)
  rm -rf "$d/_win"
  cmake -S "$d" -B "$d/_win" "${cmake_cross[@]}" -DENABLE_TEST=OFF -DENABLE_TAR=OFF \
    -DENABLE_CPIO=OFF -DENABLE_CAT=OFF -DENABLE_OPENSSL=OFF -DENABLE_CNG=OFF -DENABLE_ZLIB=ON \
    -DENABLE_BZip2=OFF -DENABLE_LZMA=OFF -DENABLE_LZ4=OFF -DENABLE_ZSTD=OFF -DENABLE_LIBB2=OFF \
    -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF -DENABLE_ICONV=OFF -DENABLE_ACL=OFF -DENABLE_XATTR=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DCMAKE_CROSSCOMPILING_EMULATOR=false >&2
  # (the one program its configuration runs asks whether zlib was built with ZLIB_WINAPI; this
  # one is not, and `false` answers no: without an answer this cmake crashes)
  cmake --build "$d/_win" -j "$jobs" --target archive_static >&2
  install -m644 "$d/_win/libarchive/libarchive_static.a" "$prefix/lib/libarchive.a"
  install -m644 "$d/libarchive/archive.h" "$d/libarchive/archive_entry.h" "$prefix/include/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: libarchive\nDescription: library that can create and read several archive formats\nVersion: 3.6.2\nCflags: -I${includedir} -DLIBARCHIVE_STATIC\nLibs: -L${libdir} -larchive\nRequires.private: zlib\nLibs.private: -lbcrypt\n' \
    "$prefix" >"$prefix/lib/pkgconfig/libarchive.pc"
}

build_sqlite() { # Debian's source is SQLite's full tree: make the single-file form first
  local d; d=$(source_of sqlite3)
  rm -rf "$d/_amal" && mkdir -p "$d/_amal"
  (cd "$d/_amal" && CC=gcc CPPFLAGS= LDFLAGS= ../configure >&2 && make sqlite3.c >&2)
  $CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_COLUMN_METADATA \
    -c "$d/_amal/sqlite3.c" -o "$d/_amal/sqlite3.o"
  $AR rcs "$prefix/lib/libsqlite3.a" "$d/_amal/sqlite3.o"
  install -m644 "$d/_amal/sqlite3.h" "$d/src/sqlite3ext.h" "$prefix/include/"
  printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: SQLite\nDescription: SQL database engine\nVersion: 3\nLibs: -L${libdir} -lsqlite3\nCflags: -I${includedir}\n' \
    "$prefix" >"$prefix/lib/pkgconfig/sqlite3.pc"
}

build_sqlitecpp() {
  local d; d=$(source_of sqlitecpp)
  cmake_build "$d" -DSQLITECPP_INTERNAL_SQLITE=OFF -DSQLITECPP_RUN_CPPLINT=OFF \
    -DSQLITECPP_RUN_CPPCHECK=OFF -DSQLITECPP_BUILD_EXAMPLES=OFF -DSQLITECPP_BUILD_TESTS=OFF \
    -DSQLite3_INCLUDE_DIR="$prefix/include" -DSQLite3_LIBRARY="$prefix/lib/libsqlite3.a"
}

build_utf8proc() {
  local d; d=$(source_of utf8proc)
  cmake_build "$d" -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_ENABLE_TESTING=OFF
  # its pkg-config file names the DLL's export switch even for the static library
  sed -i 's/-DUTF8PROC_EXPORTS/-DUTF8PROC_STATIC/' "$prefix/lib/pkgconfig/libutf8proc.pc"
}

build_headers() { # nlohmann-json, cpp-httplib and mustache are header-only
  local d
  d=$(source_of nlohmann-json3)
  cmake_build "$d" -DJSON_BuildTests=OFF -DJSON_Install=ON -DJSON_MultipleHeaders=OFF
  d=$(source_of cpp-httplib)
  install -m644 "$d/httplib.h" "$prefix/include/"
  # Plain HTTP on loopback only: the Windows programs need none of the library's TLS support.
  printf 'prefix=%s\nincludedir=${prefix}/include\n\nName: cpp-httplib\nDescription: A C++ HTTP/HTTPS server and client library\nVersion: 0.11.4\nCflags: -I${includedir}\nLibs: -lws2_32 -lcrypt32\n' \
    "$prefix" >"$prefix/lib/pkgconfig/cpp-httplib.pc"
  d=$(source_of libkainjow-mustache --orig-will-do)
  mkdir -p "$prefix/include/kainjow"
  install -m644 "$d/mustache.hpp" "$prefix/include/kainjow/"
}

build_googletest() {
  local d; d=$(source_of googletest)
  cmake_build "$d" -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF -DBUILD_GMOCK=ON
}

build_libjpeg() {
  local d; d=$(source_of libjpeg-turbo)
  # its own install-directory rules read a relative library folder from the build folder
  cmake_build "$d" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
    -DCMAKE_INSTALL_LIBDIR="$prefix/lib"
}

build_libpng() {
  local d; d=$(source_of libpng1.6)
  cmake_build "$d" -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a"
}

build_pixman() {
  local d; d=$(source_of pixman --orig-will-do)
  meson_build "$d" -Dtests=disabled -Dgtk=disabled -Dlibpng=disabled -Dopenmp=disabled
}

build_libffi() {
  local d; d=$(source_of libffi)
  configure_build "$d" --disable-docs --disable-multi-os-directory
}

build_pcre2() {
  local d; d=$(source_of pcre2)
  cmake_build "$d" -DBUILD_SHARED_LIBS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF \
    -DPCRE2_SUPPORT_UNICODE=ON -DPCRE2_BUILD_PCRE2_8=ON
}

# GLib wants libintl for translations; the programs show none of GLib's own messages, so a
# libintl that returns every message untranslated stands in for gettext's.
build_libintl() {
  local d=$cache/src/libintl; mkdir -p "$d"
  cp "$here/libintl.h" "$prefix/include/"
  $CC -O2 -I"$here" -c "$here/libintl.c" -o "$d/libintl.o"
  $AR rcs "$prefix/lib/libintl.a" "$d/libintl.o"
}

build_glib() {
  local d; d=$(source_of glib2.0)
  meson_build "$d" -Dtests=false -Dinstalled_tests=false -Dnls=disabled -Dlibmount=disabled \
    -Dselinux=disabled -Dxattr=false -Dman=false -Dgtk_doc=false -Ddtrace=false \
    -Dsystemtap=false -Dsysprof=disabled -Dglib_debug=disabled -Dlibelf=disabled
}

build_fribidi() {
  local d; d=$(source_of fribidi)
  meson_build "$d" -Ddocs=false
}

build_harfbuzz() {
  local d; d=$(source_of harfbuzz)
  meson_build "$d" -Dglib=disabled -Dgobject=disabled -Dcairo=disabled -Dfreetype=disabled \
    -Dicu=disabled -Dgraphite2=disabled -Dtests=disabled -Ddocs=disabled -Dintrospection=disabled \
    -Dbenchmark=disabled -Dchafa=disabled -Ddirectwrite=disabled
}

build_cairo() { # GDI surfaces and Windows fonts, PNG and PDF output
  local d; d=$(source_of cairo)
  # Debian's patches touch configure.ac and the Makefile.am files, so the build system is made
  # anew from them, as Debian's own build does; otherwise make asks for the automake that made
  # the upstream tarball
  # Debian's patch that narrows the exported symbols with a regex clashes with the .def file
  # libtool is given on Windows; a static library exports nothing anyway
  if grep -q 'export-symbols-regex' "$d/src/Makefile.am"; then
    (cd "$d" && patch -R -p1 <debian/patches/03_export-symbols.patch >&2)
  fi
  (cd "$d" && autoreconf -fi >&2)
  VARNIK_MAKE_DIRS=src configure_build "$d" --enable-win32 --enable-win32-font --enable-pdf \
    --enable-png --disable-ft --disable-fc --disable-xlib --disable-xcb --disable-xlib-xrender \
    --disable-gobject --disable-script --disable-ps --disable-svg --disable-interpreter \
    --disable-trace --disable-full-testing --disable-gtk-doc --disable-valgrind \
    --disable-symbol-lookup --without-x
  # a static cairo on Windows must be told so in every program that includes its headers
  sed -i 's/^Cflags: \(.*\)/Cflags: \1 -DCAIRO_WIN32_STATIC_BUILD/' "$prefix"/lib/pkgconfig/cairo.pc
  # cairo's configure builds with _FORTIFY_SOURCE, whose checked string functions mingw-w64 keeps
  # in libssp
  sed -i 's/^Libs.private: \(.*\)/Libs.private: \1 -lssp/' "$prefix"/lib/pkgconfig/cairo.pc
}

build_pango() {
  local d; d=$(source_of pango1.0)
  meson_build "$d" -Dintrospection=disabled -Dfontconfig=disabled -Dfreetype=disabled \
    -Dxft=disabled -Dlibthai=disabled -Dsysprof=disabled -Dcairo=enabled -Dgtk_doc=false \
    -Dinstall-tests=false
}

build_gdk_pixbuf() {
  local d; d=$(source_of gdk-pixbuf)
  meson_build "$d" -Dpng=enabled -Djpeg=enabled -Dtiff=disabled -Ddocs=false \
    -Dbuiltin_loaders=png,jpeg -Dnative_windows_loaders=false \
    -Dintrospection=disabled -Dman=false -Dgtk_doc=false -Dinstalled_tests=false -Dtests=false \
    -Drelocatable=true
}

build_expat() { # reads the XML inside .xlsx files
  local d; d=$(source_of expat) # the library sits in a folder of the same name
  # configured as Debian builds it: Debian's security patches test XML_DTD for the value 1, which
  # its configure defines and the CMake build does not
  [[ -x $d/expat/configure ]] || (cd "$d/expat" && autoreconf -fi >&2)
  VARNIK_MAKE_DIRS=. configure_build "$d/expat" --without-docbook --without-examples \
    --without-tests --without-xmlwf
}

# Writes .xlsx files. Debian links the separate minizip library; here the copy of minizip in
# the library's own source (the same code) is built in, so no further package is needed.
build_libxlsxwriter() {
  local d; d=$(source_of libxlsxwriter)
  cmake_build "$d" -DBUILD_SHARED_LIBS=OFF -DUSE_SYSTEM_MINIZIP=OFF -DUSE_OPENSSL_MD5=ON \
    -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF \
    -DZLIB_INCLUDE_DIR="$prefix/include" -DZLIB_LIBRARY="$prefix/lib/libz.a" \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON
}

libraries=(zlib headers sqlite sqlitecpp utf8proc googletest libarchive openssl curl libintl
  libffi pcre2 glib libpng libjpeg pixman fribidi harfbuzz cairo pango gdk_pixbuf expat libxlsxwriter)

started=$SECONDS
for library in "${libraries[@]}"; do
  [[ -f $stamps/$library ]] && continue
  log "building $library ($((SECONDS - started)) s)"
  "build_$library"
  touch "$stamps/$library"
done
log "done in $((SECONDS - started)) s"
touch "$prefix/.complete"
echo "$prefix"
