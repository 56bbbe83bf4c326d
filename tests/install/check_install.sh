#!/bin/sh
# Installs a build tree into a temporary prefix and builds and runs real
# host programs against the installed files only.
set -eu
build=$1 here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libtavrel.so -print -quit)")
for f in "$libdir/libtavrel.so" "$libdir/libtavrel.so.1" "$prefix/include/tavrel.h" \
         "$prefix/bin/tavrel" "$prefix/share/man/man1/tavrel.1"; do
    [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
gcc -std=c99 -Wall -Werror -pedantic "$here/host.c" -o "$work/host" $(pkg-config --cflags --libs tavrel)
mkdir "$work/run"
LD_LIBRARY_PATH="$libdir" "$work/host" "$work/run"

cmake -S "$here/cmake_host" -B "$work/cmake_host" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake_host" >/dev/null
(cd "$work/run" && "$work/cmake_host/cmake_host")

# The installed Python package finds the library it was installed with.
python_dir=$(dirname "$(find "$prefix" -path '*/tavrel/_install.py' -print -quit)")
(cd "$work/run" && PYTHONPATH="$(dirname "$python_dir")" /usr/bin/python3 -B -c \
    'import tavrel, tavrel.batch; assert tavrel._lib._name == tavrel._install.LIBRARY, tavrel._lib._name')

# The installed tool finds its library without help.
"$prefix/bin/tavrel" --version
