#!/usr/bin/env bash
# Cross-builds the static OpenSSL and libcurl that the Windows executables link, from Debian's own
# source packages, and prints the folder that holds them. The result is cached outside the clone under
# a name made of the versions, so a second run costs nothing and a new source version builds afresh.
# zstd is built the same way into a folder of its own, named by its own version: adding it, or a new
# zstd, never rebuilds OpenSSL and curl. The toolchain finds it beside the main folder.
#
#   scripts/build-windows-deps.sh              build when missing, print the prefix
#   scripts/build-windows-deps.sh --print      print the prefix that the current versions would use
#   scripts/build-windows-deps.sh --print-zstd print zstd's prefix for the current version
#
# CINDERMARK_WINDOWS_DEPS_CACHE moves the cache (default ~/.cache/cindermark-windows-deps);
# OPENSSL_VERSION, CURL_VERSION and ZSTD_VERSION pin Debian source versions other than the newest served.
set -euo pipefail

host=x86_64-w64-mingw32
cache=${CINDERMARK_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/cindermark-windows-deps}
mingw_root=/usr/$host

# The versions of a source package that the archive lists, newest first (deb-src must be enabled).
# A mirror may list a version whose files it no longer serves, so callers fall back down this list.
source_versions() {
    if [ -n "${2:-}" ]; then
        echo "$2"
        return
    fi
    local versions
    versions=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u)
    if [ -z "$versions" ]; then
        echo "build-windows-deps: no source package '$1' (is deb-src enabled? run scripts/install-deps.sh)" >&2
        return 1
    fi
    # Insertion by dpkg's own ordering; the lists are a handful of entries long.
    local sorted=() v i
    for v in $versions; do
        i=0
        while [ $i -lt ${#sorted[@]} ] && dpkg --compare-versions "${sorted[$i]}" gt "$v"; do
            i=$((i + 1))
        done
        sorted=("${sorted[@]:0:$i}" "$v" "${sorted[@]:$i}")
    done
    printf '%s\n' "${sorted[@]}"
}

installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none
}

openssl_versions=$(source_versions openssl "${OPENSSL_VERSION:-}")
curl_versions=$(source_versions curl "${CURL_VERSION:-}")
zlib_version=$(installed_version libz-mingw-w64-dev)
gcc_version=$($host-gcc -dumpversion)

# Debian versions hold characters ("~", "+", ":") that are awkward in folder names.
prefix_for() {
    printf '%s/openssl-%s_curl-%s_zlib-%s_gcc-%s' "$cache" \
        "$(echo "$1" | tr '~+:' '-.-')" "$(echo "$2" | tr '~+:' '-.-')" \
        "$(echo "$zlib_version" | tr '~+:' '-.-')" "$gcc_version"
}

# The newest pair of versions that is already built, if any.
find_built() {
    local o c
    for o in $openssl_versions; do
        for c in $curl_versions; do
            if [ -f "$(prefix_for "$o" "$c")/.complete" ]; then
                prefix_for "$o" "$c"
                return 0
            fi
        done
    done
    return 1
}

zstd_versions=$(source_versions libzstd "${ZSTD_VERSION:-}")

zstd_prefix_for() {
    printf '%s/zstd-%s_gcc-%s' "$cache" "$(echo "$1" | tr '~+:' '-.-')" "$gcc_version"
}

find_zstd() {
    local v
    for v in $zstd_versions; do
        if [ -f "$(zstd_prefix_for "$v")/.complete" ]; then
            zstd_prefix_for "$v"
            return 0
        fi
    done
    return 1
}

log() { printf 'build-windows-deps: %s\n' "$*" >&2; }

# Fetches the newest version of a source package whose files the mirror serves, unpacks it with
# Debian's patches applied into $3/<package>, and prints the version.
fetch_source() {
    local package=$1 versions=$2 into=$3 v
    mkdir -p "$into/dl-$package"
    chmod 755 "$into/dl-$package"
    for v in $versions; do
        if (cd "$into/dl-$package" && apt-get source -q --download-only "$package=$v") >>"$into/source.log" 2>&1; then
            dpkg-source -x "$into/dl-$package"/*.dsc "$into/$package" >>"$into/source.log" 2>&1 || {
                cat "$into/source.log" >&2
                return 1
            }
            echo "$v"
            return 0
        fi
        log "the mirror does not serve $package $v; trying an older version"
        rm -f "$into/dl-$package"/*
    done
    cat "$into/source.log" >&2
    return 1
}

# The static libzstd alone (no legacy formats, and no assembly: its sources are written for ELF), with
# its headers and a CMake package that names the archive.
build_zstd() {
    mkdir -p "$cache"
    exec 8>"$cache/.zstd.lock"
    flock 8
    if find_zstd >/dev/null; then
        return 0
    fi
    local zwork version prefix
    zwork=$(mktemp -d "$cache/.work-zstd.XXXXXX")
    chmod 755 "$zwork"
    version=$(fetch_source libzstd "$zstd_versions" "$zwork") || {
        rm -rf "$zwork"
        return 1
    }
    prefix=$(zstd_prefix_for "$version")
    rm -rf "$prefix"
    log "building zstd $version"
    (
        cd "$zwork/libzstd/lib"
        make -j"$(nproc)" libzstd.a CC=$host-gcc-posix AR=$host-gcc-ar-posix \
            ZSTD_LEGACY_SUPPORT=0 ZSTD_NO_ASM=1
        mkdir -p "$prefix/lib/cmake/zstd" "$prefix/include"
        cp libzstd.a "$prefix/lib/"
        cp zstd.h zstd_errors.h zdict.h "$prefix/include/"
    ) >"$zwork/zstd.log" 2>&1 || {
        tail -n 40 "$zwork/zstd.log" >&2
        rm -rf "$zwork"
        return 1
    }
    cat >"$prefix/lib/cmake/zstd/zstdConfig.cmake" <<'EOF'
# The static libzstd cross-built by scripts/build-windows-deps.sh.
if(NOT TARGET zstd::libzstd_static)
  get_filename_component(_cm_zstd_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(zstd::libzstd_static STATIC IMPORTED)
  set_target_properties(zstd::libzstd_static PROPERTIES
    IMPORTED_LOCATION "${_cm_zstd_prefix}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_cm_zstd_prefix}/include")
  unset(_cm_zstd_prefix)
endif()
set(zstd_FOUND TRUE)
EOF
    echo "zstd $version (source)" >"$prefix/VERSIONS"
    touch "$prefix/.complete"
    rm -rf "$zwork"
    flock -u 8
}

if [ "${1:-}" = "--print-zstd" ]; then
    find_zstd || zstd_prefix_for "$(echo "$zstd_versions" | head -n1)"
    exit 0
fi
if [ "${1:-}" != "--print" ]; then
    build_zstd
fi

if built=$(find_built); then
    echo "$built"
    exit 0
fi
if [ "${1:-}" = "--print" ]; then
    prefix_for "$(echo "$openssl_versions" | head -n1)" "$(echo "$curl_versions" | head -n1)"
    exit 0
fi
if [ "$zlib_version" = none ]; then
    echo "build-windows-deps: libz-mingw-w64-dev is not installed (run scripts/install-deps.sh)" >&2
    exit 1
fi

jobs=$(nproc)
mkdir -p "$cache"
# One build at a time per cache; a second caller waits and then finds the finished tree.
exec 9>"$cache/.lock"
flock 9
if built=$(find_built); then
    echo "$built"
    exit 0
fi
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt's download user must be able to write here.
chmod 755 "$work"
openssl_version=$(fetch_source openssl "$openssl_versions" "$work")
curl_version=$(fetch_source curl "$curl_versions" "$work")
log "sources: openssl $openssl_version, curl $curl_version"
openssl_src=$work/openssl
curl_src=$work/curl
prefix=$(prefix_for "$openssl_version" "$curl_version")
# The libraries' pkg-config files name their final folder, so they are installed there directly; the
# tree counts only once the marker is written last, and a broken earlier attempt is cleared first.
rm -rf "$prefix"
staging=$prefix

# The configuration folder is fixed at build time. Left at its default it would point into a folder
# that any user may create on Windows, so it goes to a place only administrators can write.
openssldir='C:/Program Files/Common Files/SSL'

log "building openssl"
(
    cd "$openssl_src"
    ./Configure mingw64 no-shared no-tests no-legacy no-engine no-module no-dso no-ui-console \
        --cross-compile-prefix=$host- --prefix="$staging" --libdir=lib
    make -j"$jobs" build_libs OPENSSLDIR="$openssldir"
    make install_dev OPENSSLDIR="$openssldir"
) >"$work/openssl.log" 2>&1 || {
    tail -n 60 "$work/openssl.log" >&2
    exit 1
}

# zlib joins the cache as its static archive alone. Debian's MinGW zlib also ships an import library
# for zlib1.dll beside it, which CMake's library search on Windows prefers; here there is nothing but
# the archive to find.
copy_zlib() {
    local prefix=$1
    mkdir -p "$prefix/lib/pkgconfig" "$prefix/include"
    cp "$mingw_root/lib/libz.a" "$prefix/lib/libz.a"
    cp "$mingw_root/include/zlib.h" "$mingw_root/include/zconf.h" "$prefix/include/"
    cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zlib
Description: zlib compression library (static)
Version: $(PKG_CONFIG_LIBDIR="$mingw_root/lib/pkgconfig" pkg-config --modversion zlib)
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF
}
copy_zlib "$staging"

log "building curl"
(
    cd "$curl_src"
    export PKG_CONFIG_LIBDIR="$staging/lib/pkgconfig:$mingw_root/lib/pkgconfig"
    export PKG_CONFIG_PATH=
    # Debian's patches may touch the autotools inputs; the shipped configure script is what we run, so
    # keep make from trying to regenerate it.
    find . -name configure -o -name 'Makefile.in' -o -name aclocal.m4 -o -name 'curl_config.h.in' |
        xargs touch
    ./configure --host=$host --prefix="$staging" \
        --disable-shared --enable-static --disable-pthreads \
        --with-openssl --with-zlib="$staging" \
        --disable-openssl-auto-load-config --without-ca-bundle --without-ca-path \
        --enable-http --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp \
        --disable-dict --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb \
        --disable-smtp --disable-gopher --disable-mqtt --disable-manual --disable-unix-sockets \
        --without-libpsl --without-brotli --without-zstd --without-nghttp2 --without-libidn2 \
        --without-librtmp --without-libssh2 --without-libgsasl
    make -j"$jobs" -C lib
    make -C lib install
    make -C include install
    make install-pkgconfigDATA
) >"$work/curl.log" 2>&1 || {
    tail -n 60 "$work/curl.log" >&2
    exit 1
}

# FindCURL asks for a CMake package before it looks for the bare library; this one names the static
# library together with everything it needs on the link line, and the define its headers need.
write_curl_config() {
    local prefix=$1 libs l archives="" system=""
    libs=$(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$mingw_root/lib/pkgconfig" PKG_CONFIG_PATH= \
        pkg-config --static --libs-only-l libcurl) || return 1
    # Our archives first, in the order that they use each other; the system's import libraries after
    # them all, since the linker resolves left to right.
    for l in $libs; do
        case ${l#-l} in
            curl | ssl | crypto | z) ;;
            *) case ";$system;" in *";${l#-l};"*) ;; *) system="${system:+$system;}${l#-l}" ;; esac ;;
        esac
    done
    archives="\${_cm_prefix}/lib/libssl.a;\${_cm_prefix}/lib/libcrypto.a;\${_cm_prefix}/lib/libz.a"
    local link="$archives;$system"
    mkdir -p "$prefix/lib/cmake/CURL"
    cat >"$prefix/lib/cmake/CURL/CURLConfig.cmake" <<EOF
# The static libcurl cross-built by scripts/build-windows-deps.sh.
if(NOT TARGET CURL::libcurl)
  get_filename_component(_cm_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "\${_cm_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "\${_cm_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "CURL_STATICLIB"
    INTERFACE_LINK_LIBRARIES "$link")
  unset(_cm_prefix)
endif()
set(CURL_FOUND TRUE)
set(CURL_VERSION "$2")
set(CURL_LIBRARIES CURL::libcurl)
EOF
    cat >"$prefix/lib/cmake/CURL/CURLConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$2")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF
}
write_curl_config "$staging" "$(PKG_CONFIG_LIBDIR="$staging/lib/pkgconfig" pkg-config --modversion libcurl)"

# Header-only libraries reach the cross build through symlinks of their own folders, never through
# the host's whole /usr/include, whose headers belong to another C library.
mkdir -p "$staging/include" "$staging/lib/cmake/nlohmann_json"
ln -s /usr/include/nlohmann "$staging/include/nlohmann"
cat >"$staging/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'EOF'
# The host's header-only JSON library, seen through a symlink beside the cross-built libraries.
if(NOT TARGET nlohmann_json::nlohmann_json)
  get_filename_component(_cm_json_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_cm_json_prefix}/include")
  unset(_cm_json_prefix)
endif()
set(nlohmann_json_FOUND TRUE)
EOF
json_version=$(installed_version nlohmann-json3-dev)
cat >"$staging/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "${json_version%%-*}")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
EOF

cat >"$staging/VERSIONS" <<EOF
openssl $openssl_version (source)
curl $curl_version (source)
zlib $zlib_version (libz-mingw-w64-dev)
nlohmann-json $json_version (headers)
$host-gcc $gcc_version
EOF
touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
