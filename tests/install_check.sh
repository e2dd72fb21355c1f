#!/usr/bin/env bash
# Installs a build into a scratch prefix, as `cmake --install` does for a
# user, and checks liblanceur's part of it: the headers, both libraries
# (the shared one with its soname), lanceur.pc, the CMake package and the
# manual; then builds the guide's C launcher through pkg-config and its C++
# one through find_package, and runs each without arguments (usage: 2).
#   tests/install_check.sh BUILD_DIR EXAMPLES_DIR
set -euo pipefail

build=${1:?usage: install_check.sh BUILD_DIR EXAMPLES_DIR}
examples=${2:?usage: install_check.sh BUILD_DIR EXAMPLES_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }

lib=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
lib=${lib:-lib}
for path in include/lanceur.h include/lanceur.hpp "$lib/liblanceur.a" "$lib/liblanceur.so" \
    "$lib/liblanceur.so.1" "$lib/pkgconfig/lanceur.pc" "$lib/cmake/lanceur/lanceurConfig.cmake" \
    "$lib/cmake/lanceur/lanceurConfigVersion.cmake" share/man/man3/lanceur.3 share/doc/lanceur/launcher.md; do
    [ -e "$prefix/$path" ] || fail "the install lacks $path"
done
soname=$(readelf -d "$prefix/$lib/liblanceur.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = liblanceur.so.1 ] || fail "soname '$soname'"
# Nothing of the C++ run time: the C library alone.
needed=$(readelf -d "$prefix/$lib/liblanceur.so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
[ "$needed" = "libc.so.6 " ] || fail "liblanceur.so needs $needed"

work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
export PKG_CONFIG_PATH="$prefix/$lib/pkgconfig"
# shellcheck disable=SC2046 # pkg-config's words are separate flags
cc -o "$work/launcher_c" "$examples/launcher.c" $(pkg-config --cflags --libs lanceur) ||
    fail "the C launcher does not build through pkg-config"
cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(launcher CXX)
find_package(lanceur 1 REQUIRED)
add_executable(launcher_cpp "$examples/launcher.cpp")
set_target_properties(launcher_cpp PROPERTIES CXX_STANDARD 17)
target_link_libraries(launcher_cpp PRIVATE lanceur::lanceur)
CMAKE
cmake -S "$work" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
    fail "find_package(lanceur) does not find the install"
cmake --build "$work/build" >/dev/null || fail "the C++ launcher does not build through find_package"
for program in "$work/launcher_c" "$work/build/launcher_cpp"; do
    status=0
    LD_LIBRARY_PATH="$prefix/$lib" "$program" || status=$?
    [ $status -eq 2 ] || fail "$program without arguments ended with $status"
done
echo "installed and used: $(cd "$prefix" && find . -path '*lanceur*' | sort | tr '\n' ' ')"
