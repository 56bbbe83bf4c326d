/*
 * A host program built against an installed tavrel: runs every operation
 * and checks results, messages and the files written.
 */
#include <stdio.h>
#include <string.h>

#include <tavrel.h>

/* Writes two small BMPs into the directory named by the first argument, runs the library's calls
   on them and counts mismatches, so one run reports as many failures as it finds. The checks read
   the text of tavrel_last_error, so a message check has to follow the call it is about, before
   another call replaces the text. The exit status is 0 when the count stays zero, 1 when it does
   not, and 2 when the input images cannot be written. */
static int failures;

static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "FAIL: %s (last error: \"%s\")\n", what, tavrel_last_error());
        ++failures;
    }
}

static void expect_message(const char *want, const char *what) {
    if (strcmp(tavrel_last_error(), want) != 0) {
        fprintf(stderr, "FAIL: %s: have \"%s\", want \"%s\"\n", what, tavrel_last_error(), want);
        ++failures;
    }
}

/* Writes a 4 x 4 24-bit BMP filled with one colour. */
static int write_bmp(const char *path, unsigned char r, unsigned char g, unsigned char b) {
    /* The size field holds 54 + 48 = 102, which fits its low byte. A row is 4 * 3 = 12 bytes,
       already a multiple of four, so no row padding is needed. */
    unsigned char file[54 + 4 * 4 * 3] = {'B', 'M', 54 + 48, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,
                                          40, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 24, 0};
    size_t i;
    FILE *f;
    for (i = 54; i < sizeof file; i += 3) {
        file[i] = b;
        file[i + 1] = g;
        file[i + 2] = r;
    }
    f = fopen(path, "wb");
    if (!f) return 0;
    i = fwrite(file, sizeof file, 1, f);
    /* fclose comes first in the condition so the file is closed even after a short write, and a
       flush error at closing counts as a failure too. */
    return fclose(f) == 0 && i == 1;
}

/* The first bytes of the file at path, or an empty string. */
static int starts_with(const char *path, const char *magic, size_t n) {
    /* n may be at most 8, the size of this buffer. */
    char head[8] = {0};
    FILE *f = fopen(path, "rb");
    size_t got;
    if (!f) return 0;
    got = fread(head, 1, n, f);
    fclose(f);
    return got == n && memcmp(head, magic, n) == 0;
}

int main(int argc, char **argv) {
    char a[1024], b[1024], out[1024], missing[1024];
    const char *list[2];
    const char *dir = argc > 1 ? argv[1] : ".";

    snprintf(a, sizeof a, "%s/a.bmp", dir);
    snprintf(b, sizeof b, "%s/b.bmp", dir);
    snprintf(missing, sizeof missing, "%s/missing.png", dir);
    if (!write_bmp(a, 255, 0, 0) || !write_bmp(b, 0, 0, 255)) return 2;
    list[0] = a;
    list[1] = b;

    expect(tavrel_init() == 1, "init");
    snprintf(out, sizeof out, "%s/blend.png", dir);
    expect(tavrel_blend(a, b, out, 0.5f) == 1, "blend");
    expect_message("", "after blend");
    expect(starts_with(out, "\x89PNG", 4), "blend wrote PNG");

    snprintf(out, sizeof out, "%s/overlay.jpg", dir);
    expect(tavrel_overlay(a, b, out, 2, 2, 0.5f) == 1, "overlay");
    expect(starts_with(out, "\xFF\xD8", 2), "overlay wrote JPEG");

    snprintf(out, sizeof out, "%s/concat.bmp", dir);
    expect(tavrel_concat(list, 2, out, 1) == 1, "concat");
    expect(starts_with(out, "BM", 2), "concat wrote BMP");

    /* This output name has no extension, so the format has to come from an input, here b.bmp. */
    snprintf(out, sizeof out, "%s/grid", dir);
    expect(tavrel_grid(list, 2, out, 2, 3) == 1, "grid");
    expect(starts_with(out, "BM", 2), "grid took the last input's format");

    expect(tavrel_blend(a, missing, out, 0.5f) == 0, "blend of a missing file fails");
    {
        /* The prefix takes 12 bytes and the path at most 1023, so 1100 holds both and the
           terminator. */
        char want[1100];
        snprintf(want, sizeof want, "cannot read %s", missing);
        expect_message(want, "missing input");
    }
    expect(tavrel_overlay(NULL, b, out, 0, 0, 1.0f) == 0, "overlay of NULL fails");
    expect_message("overlay: NULL input/output", "overlay NULL");
    expect(tavrel_concat(list, 0, out, 0) == 0, "concat of none fails");
    expect_message("concat: count must be >= 1", "concat count");
    expect(tavrel_grid(list, 2, out, 0, 8) == 0, "grid of no columns fails");
    expect_message("grid: columns must be >= 1", "grid columns");
    tavrel_cleanup();
    expect_message("", "after cleanup");

    if (failures) return 1;
    puts("host: every operation behaved");
    return 0;
}
