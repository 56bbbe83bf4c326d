/*
 * Makes the sample pictures the demo composes: opaque gradients and
 * stripes, and shapes with soft, partly transparent edges.
 *
 *   make_samples DIR
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

typedef void (*painter)(int x, int y, int w, int h, unsigned char *rgba);

static void put_le(unsigned char *p, unsigned long v, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

static unsigned char clamp255(double v) { return v <= 0 ? 0 : v >= 255 ? 255 : (unsigned char)(v + 0.5); }

/* A 32-bit BMP with an alpha mask, so the soft edges survive. */
static int write_bmp(const char *dir, const char *name, int w, int h, painter paint) {
    unsigned char header[122] = {'B', 'M'};
    unsigned char *row = malloc((size_t)w * 4);
    char path[4096];
    FILE *f;
    int x, y, ok;

    snprintf(path, sizeof path, "%s/%s", dir, name);
    put_le(header + 2, 122 + (unsigned long)w * h * 4, 4);
    put_le(header + 10, 122, 4);
    put_le(header + 14, 108, 4);
    put_le(header + 18, (unsigned long)w, 4);
    put_le(header + 22, (unsigned long)h, 4);
    put_le(header + 26, 1, 2);
    put_le(header + 28, 32, 2);
    put_le(header + 30, 3, 4);
    put_le(header + 54, 0x00FF0000ul, 4);
    put_le(header + 58, 0x0000FF00ul, 4);
    put_le(header + 62, 0x000000FFul, 4);
    put_le(header + 66, 0xFF000000ul, 4);
    f = row ? fopen(path, "wb") : NULL;
    if (!f) {
        free(row);
        return 0;
    }
    ok = fwrite(header, sizeof header, 1, f) == 1;
    for (y = h - 1; y >= 0 && ok; --y) {
        for (x = 0; x < w; ++x) {
            unsigned char px[4];
            paint(x, y, w, h, px);
            row[x * 4] = px[2];
            row[x * 4 + 1] = px[1];
            row[x * 4 + 2] = px[0];
            row[x * 4 + 3] = px[3];
        }
        ok = fwrite(row, (size_t)w * 4, 1, f) == 1;
    }
    free(row);
    ok = fclose(f) == 0 && ok;
    if (ok) printf("%s\n", path);
    return ok;
}

static void sunset(int x, int y, int w, int h, unsigned char *p) {
    double t = (double)y / (h - 1), s = (double)x / (w - 1);
    p[0] = clamp255(255 * (1 - 0.4 * t));
    p[1] = clamp255(90 + 120 * t * (1 - s * 0.5));
    p[2] = clamp255(60 + 190 * t * t);
    p[3] = 255;
}

static void stripes(int x, int y, int w, int h, unsigned char *p) {
    int band = ((x + y) / 24) % 3;
    (void)w;
    (void)h;
    p[0] = band == 0 ? 230 : 40;
    p[1] = band == 1 ? 210 : 60;
    p[2] = band == 2 ? 240 : 90;
    p[3] = 255;
}

/* A disc whose alpha falls off smoothly over its outer quarter. */
static void badge(int x, int y, int w, int h, unsigned char *p) {
    double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, r = cx < cy ? cx : cy;
    double d = sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r;
    double edge = d < 0.75 ? 1.0 : d > 1.0 ? 0.0 : (1.0 - d) / 0.25;
    p[0] = clamp255(255 * (1 - d * 0.5));
    p[1] = clamp255(200 * d);
    p[2] = clamp255(120 + 100 * (double)x / w);
    p[3] = clamp255(255 * edge * edge * (3 - 2 * edge));
}

/* Translucent rings on a transparent ground. */
static void rings(int x, int y, int w, int h, unsigned char *p) {
    double cx = w / 2.0, cy = h / 2.0;
    double d = sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
    double wave = 0.5 + 0.5 * cos(d / 6.0);
    p[0] = clamp255(40 + 200 * wave);
    p[1] = clamp255(220 - 150 * wave);
    p[2] = 255;
    p[3] = clamp255(d > cx ? 0 : 200 * wave);
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : ".";
    int ok = write_bmp(dir, "sunset.bmp", 640, 400, sunset) && write_bmp(dir, "stripes.bmp", 640, 400, stripes) &&
             write_bmp(dir, "badge.bmp", 240, 240, badge) && write_bmp(dir, "rings.bmp", 300, 300, rings);
    if (!ok) fprintf(stderr, "make_samples: cannot write the samples in %s\n", dir);
    return ok ? 0 : 1;
}
