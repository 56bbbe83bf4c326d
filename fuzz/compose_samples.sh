#!/bin/sh
# Composes the demo's sample pictures with the tool, every operation into
# every format, then composes those results again, so that each decoder
# and writer runs on photographs of real size and not only on the seeds'
# few pixels: the MemorySanitizer build's stand-in for the tests' images.
#
#   compose_samples.sh TOOL MAKE_SAMPLES DIR
#
# Fails on the first call that fails or dies, a sanitizer report included.
set -eu
tool=$1 make_samples=$2 dir=$3
rm -rf "$dir"
mkdir -p "$dir"
"$make_samples" "$dir" >/dev/null
cd "$dir"

run() {
    echo "tavrel $*"
    "$tool" "$@"
}
# The BMPs as the library's encoders' inputs.
for f in png jpg bmp; do
    run blend meadow.bmp coast.bmp -o "blend.$f" -w 0.5
    run overlay meadow.bmp logo.bmp -o "overlay.$f" -x 520 -y 280 --opacity 0.85
    run concat range-1.bmp range-2.bmp range-3.bmp -o "panorama.$f"
    run grid meadow.bmp pines.bmp coast.bmp logo.bmp dunes.bmp -o "sheet.$f" -c 3 -s 240
done
# The edges: two sizes, a canvas grown past the base, a vertical join.
run blend meadow.bmp pines.bmp -o blend-sizes.png
run overlay meadow.bmp logo.bmp -o overlay-edge.jpg -x 620 -y 380
run concat --vertical pines.bmp logo.bmp -o tower.jpg
# The library's own files as inputs: its PNGs through the PNG decoder, its
# JPEGs through its own decoder, whole, into a concat's canvas, and
# sampled for a grid's cells.
run grid blend.png blend.jpg overlay.png overlay.jpg panorama.jpg sheet.jpg tower.jpg \
    -o sheet-of-results.png -c 4 -s 100
run concat blend.jpg overlay.png panorama.jpg -o joined-results.bmp
run blend blend.png overlay.jpg -o blend-of-results.jpg -w 0.3
run overlay panorama.png tower.jpg -o overlay-of-results.png -x 300 -y -40 --opacity 0.5
