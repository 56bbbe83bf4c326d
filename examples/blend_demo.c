#define _POSIX_C_SOURCE 200809L /* mkdir */
/*
 * A small host of the library: makes two pictures, blends them half and
 * half, and says where the result is.
 *
 *   blend_demo [DIR]    (DIR defaults to "tavrel-demo", created if missing)
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "tavrel.h"

enum { SIDE = 256 };

static void put_le(unsigned char *p, unsigned long v, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* Writes a SIDE x SIDE 24-bit BMP whose pixel (x, y) is colour(x, y). */
static int write_bmp(const char *path, void (*colour)(int, int, unsigned char *)) {
    unsigned char header[54] = {'B', 'M'};
    unsigned char row[SIDE * 3];
    FILE *f;
    int x, y, ok;

    put_le(header + 2, sizeof header + sizeof row * SIDE, 4);
    put_le(header + 10, sizeof header, 4);
    put_le(header + 14, 40, 4);
    put_le(header + 18, SIDE, 4);
    put_le(header + 22, SIDE, 4);
    put_le(header + 26, 1, 2);
    put_le(header + 28, 24, 2);
    f = fopen(path, "wb");
    if (!f) return 0;
    ok = fwrite(header, sizeof header, 1, f) == 1;
    for (y = SIDE - 1; y >= 0 && ok; --y) { /* BMP rows run bottom to top */
        for (x = 0; x < SIDE; ++x) {
            unsigned char rgb[3];
            colour(x, y, rgb);
            row[x * 3] = rgb[2];
            row[x * 3 + 1] = rgb[1];
            row[x * 3 + 2] = rgb[0];
        }
        ok = fwrite(row, sizeof row, 1, f) == 1;
    }
    return fclose(f) == 0 && ok;
}

static void gradient(int x, int y, unsigned char *rgb) {
    rgb[0] = (unsigned char)x;
    rgb[1] = (unsigned char)y;
    rgb[2] = (unsigned char)(255 - x);
}

static void checkers(int x, int y, unsigned char *rgb) {
    unsigned char v = ((x / 32 + y / 32) % 2) ? 240 : 30;
    rgb[0] = rgb[1] = rgb[2] = v;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : "tavrel-demo";
    char a[4096], b[4096], out[4096];

    mkdir(dir, 0777); /* an existing folder is fine */
    snprintf(a, sizeof a, "%s/gradient.bmp", dir);
    snprintf(b, sizeof b, "%s/checkers.bmp", dir);
    snprintf(out, sizeof out, "%s/blend.png", dir);
    if (!write_bmp(a, gradient) || !write_bmp(b, checkers)) {
        fprintf(stderr, "blend_demo: cannot write the inputs in %s\n", dir);
        return 1;
    }
    if (!tavrel_blend(a, b, out, 0.5f)) {
        fprintf(stderr, "blend_demo: %s\n", tavrel_last_error());
        return 1;
    }
    printf("blended %s and %s into %s\n", a, b, out);
    return 0;
}
