#!/bin/sh
# The shared object exports exactly the functions its header declares, under
# its SONAME, and nothing else.
set -eu
so=$1 header=$2
declared=$(sed -n 's/^TAVREL_API [^(]*[ *]\(tavrel_[a-z_]*\)(.*/\1/p' "$header" | sort)
exported=$(nm -D --defined-only "$so" | awk '{print $NF}' | sed 's/@.*//' | grep -v '^TAVREL_1$' | sort)
if [ "$declared" != "$exported" ]; then
    echo "declared:"; echo "$declared"; echo "exported:"; echo "$exported"
    exit 1
fi
[ "$(echo "$declared" | wc -l)" -eq 7 ] || { echo "the header declares $(echo "$declared" | wc -l) functions"; exit 1; }
soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libtavrel.so.1" ] || { echo "SONAME is '$soname'"; exit 1; }
echo "exports and SONAME as declared"
