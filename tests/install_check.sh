#!/usr/bin/env bash
# Installs a build under a private prefix as doc/launcher.md types it (its
# ```sh block, run as it stands with a scratch folder for ~): the install,
# PKG_CONFIG_PATH and LD_LIBRARY_PATH set once, its C launcher built through
# pkg-config and run until it serves. Then checks liblanceur's part of the
# install: the headers, both libraries (the shared one with its soname),
# lanceur.pc, the CMake package and the manual, all at one version; builds
# the guide's C++ launcher through find_package, and runs both launchers
# without arguments (usage: 2); and the Python module, from the prefix.
#   tests/install_check.sh BUILD_DIR EXAMPLES_DIR
set -euo pipefail

build=${1:?usage: install_check.sh BUILD_DIR EXAMPLES_DIR}
examples=${2:?usage: install_check.sh BUILD_DIR EXAMPLES_DIR}
guide="$(cd "$(dirname "$0")/.." && pwd)/doc/launcher.md"
fail() { echo "FAIL: $*"; exit 1; }

lib=$(cmake -L -N "$build" 2>/dev/null | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')
lib=${lib:-lib}

home=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$home" "$work"' EXIT
prefix="$home/.local/lanceur"
steps=$(awk '/^```sh$/ { inside = 1; next } inside && /^```/ { exit } inside' "$guide")
grep -q '^cmake --install build --prefix ~/.local/lanceur$' <<<"$steps" ||
    fail "the guide's private install is not in its \`\`\`sh block"
# The guide's lib, where this build's libdir is another.
steps=$(sed "s#lanceur/lib\b#lanceur/$lib#g" <<<"$steps")
ln -s "$(cd "$build" && pwd)" "$work/build"
cp "$examples/launcher.c" "$work/launcher.c"
# The launcher serves until stopped: in the background, stopped once it
# serves (its request FIFO made, with the marks) by TERM, which it dies of.
cat >"$work/steps.sh" <<STEPS
set -euo pipefail
$(sed 's#^\(\./launcher .*\)$#\1 \&#' <<<"$steps")
launcher=\$!
trap 'kill \$launcher 2>/dev/null || true' EXIT
for _ in \$(seq 500); do [ -p fifo/ihm_lanceur.fifo ] && [ -k fifo/ihm_lanceur.fifo ] && break; sleep 0.01; done
[ -p fifo/ihm_lanceur.fifo ] || { echo "the launcher does not serve"; exit 1; }
kill -TERM \$launcher
status=0
wait \$launcher || status=\$?
[ \$status -eq 143 ] || { echo "the launcher ended with \$status, not by TERM"; exit 1; }
[ ! -e fifo/ihm_lanceur.fifo ] || { echo "the launcher left its FIFO"; exit 1; }
STEPS
(cd "$work" && HOME="$home" bash steps.sh >"$work/steps.log" 2>&1) ||
    fail "the guide's private-prefix steps: $(cat "$work/steps.log")"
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

# One version: the header's, lanceur.pc's and the CMake package's.
version=$(sed -n 's/^#define LANCEUR_VERSION "\(.*\)"$/\1/p' "$prefix/include/lanceur.h")
[ -n "$version" ] || fail "the installed lanceur.h gives no LANCEUR_VERSION"
pc_version=$(PKG_CONFIG_PATH="$prefix/$lib/pkgconfig" pkg-config --modversion lanceur)
[ "$pc_version" = "$version" ] || fail "lanceur.pc says $pc_version, lanceur.h $version"
grep -q "^set(PACKAGE_VERSION \"$version\")" "$prefix/$lib/cmake/lanceur/lanceurConfigVersion.cmake" ||
    fail "the CMake package is not at $version"

cat >"$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.24)
project(launcher CXX)
find_package(lanceur 1 REQUIRED)
add_executable(launcher_cpp "$examples/launcher.cpp")
set_target_properties(launcher_cpp PROPERTIES CXX_STANDARD 17)
target_link_libraries(launcher_cpp PRIVATE lanceur::lanceur)
CMAKE
cmake -S "$work" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
    fail "find_package(lanceur) does not find the install"
cmake --build "$work/cpp" >/dev/null || fail "the C++ launcher does not build through find_package"
for program in "$work/launcher" "$work/cpp/launcher_cpp"; do
    status=0
    LD_LIBRARY_PATH="$prefix/$lib" "$program" || status=$?
    [ $status -eq 2 ] || fail "$program without arguments ended with $status"
done
# The Python module: found under the prefix's Python folder, the shared
# library found from it with no LD_LIBRARY_PATH, at the same version.
if command -v python3 >/dev/null; then
    python="$prefix/lib/python3/dist-packages"
    [ -e "$python/lanceur.py" ] || fail "the install lacks lib/python3/dist-packages/lanceur.py"
    py_version=$(env -u LD_LIBRARY_PATH PYTHONPATH="$python" PYTHONDONTWRITEBYTECODE=1 python3 -c 'import lanceur; print(lanceur.VERSION)') ||
        fail "the installed module does not load its library"
    [ "$py_version" = "$version" ] || fail "the module says $py_version, lanceur.h $version"
    status=0
    env -u LD_LIBRARY_PATH PYTHONPATH="$python" PYTHONDONTWRITEBYTECODE=1 python3 "$examples/launcher.py" || status=$?
    [ $status -eq 2 ] || fail "the guide's Python launcher without arguments ended with $status"
fi
echo "installed and used: $(cd "$prefix" && find . -path '*lanceur*' | sort | tr '\n' ' ')"
