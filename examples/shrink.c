/*
 * Makes the small copies of the demo's pictures that the README shows:
 *
 *   shrink IN OUT.jpg SCALE      (0 < SCALE <= 1)
 *
 * Each output pixel averages the input pixels under it, weighted by their
 * alpha, so grain and edges shrink smoothly. Transparency is laid over a
 * checkerboard, which a JPEG can show and which says "transparent" at a
 * glance. A scale rather than a width, so that pictures shown side by side
 * keep their true sizes relative to each other.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

enum { SQUARE = 8, QUALITY = 85 };

static int checker(int x, int y) { return (x / SQUARE + y / SQUARE) % 2 ? 0xf2 : 0xcc; }

int main(int argc, char **argv) {
    unsigned char *in, *out;
    double scale;
    int w, h, ow, oh, x, y, ok;

    if (argc != 4 || (scale = atof(argv[3])) <= 0 || scale > 1) {
        fprintf(stderr, "usage: shrink IN OUT.jpg SCALE   (0 < SCALE <= 1)\n");
        return 2;
    }
    in = stbi_load(argv[1], &w, &h, NULL, 4);
    if (!in) {
        fprintf(stderr, "shrink: cannot read %s: %s\n", argv[1], stbi_failure_reason());
        return 1;
    }
    ow = (int)lround(w * scale);
    oh = (int)lround(h * scale);
    if (ow < 1) ow = 1;
    if (oh < 1) oh = 1;
    out = malloc((size_t)ow * oh * 3);
    if (!out) {
        stbi_image_free(in);
        fprintf(stderr, "shrink: out of memory\n");
        return 1;
    }
    for (y = 0; y < oh; ++y) {
        int y0 = (int)((long)y * h / oh), y1 = (int)((long)(y + 1) * h / oh);
        for (x = 0; x < ow; ++x) {
            int x0 = (int)((long)x * w / ow), x1 = (int)((long)(x + 1) * w / ow), sx, sy, c;
            double sum[4] = {0, 0, 0, 0}, n = (double)(x1 - x0) * (y1 - y0);
            for (sy = y0; sy < y1; ++sy)
                for (sx = x0; sx < x1; ++sx) {
                    const unsigned char *p = in + ((size_t)sy * w + sx) * 4;
                    for (c = 0; c < 3; ++c) sum[c] += p[c] * (p[3] / 255.0);
                    sum[3] += p[3] / 255.0;
                }
            for (c = 0; c < 3; ++c)
                out[((size_t)y * ow + x) * 3 + c] =
                    (unsigned char)(sum[c] / n + checker(x, y) * (1 - sum[3] / n) + 0.5);
        }
    }
    ok = stbi_write_jpg(argv[2], ow, oh, 3, out, QUALITY);
    stbi_image_free(in);
    free(out);
    if (!ok) {
        fprintf(stderr, "shrink: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
