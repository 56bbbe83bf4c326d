/*
 * The watermark loop: one process lays a small logo over each of many small
 * photos, one output file each, as a host that watermarks a folder would.
 * Wall time beyond CPU time is what the outputs cost to write on this disk,
 * above all any flush before a rename.
 *
 *   watermark_loop INPUTS OUT [--lib LIBRARY] [--count N] [--passes P] [--format jpg|png]
 *
 * INPUTS holds photo_000.jpg ... and logo.png (make_inputs' watermark
 * folder). OUT gets a folder per output format; put it on the disk to be
 * measured, not on tmpfs. LIBRARY is the libtavrel.so to load, by default
 * the one built beside this program, so that one build of this program
 * measures any other build of the library.
 *
 * Every pass, JPEG and PNG outputs in turn: the format's folder emptied
 * and synced, N calls writing new files ("new"), synced again, and N calls
 * replacing those files ("replace"). One untimed pass comes first. Prints
 * the median of P passes, per call. --format runs that output format alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <tavrel.h>

#define TMPFS_MAGIC 0x01021994
#define MAX_PASSES 99

/* Where the logo goes: the bottom right corner of a 640 x 480 photo, 16
 * pixels in, at the opacity the other benchmarks use. */
enum { LOGO_X = 640 - 160 - 16, LOGO_Y = 480 - 60 - 16 };
static const float OPACITY = 0.7f;

static __typeof__(tavrel_overlay) *overlay;
static __typeof__(tavrel_last_error) *last_error;

static const char *inputs, *out;
static int count = 200;
static const char *only_format; /* null: both */

static void fail(const char *what, const char *why) {
    fprintf(stderr, "watermark_loop: %s: %s\n", what, why);
    exit(1);
}

static void load_library(const char *path) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) fail("cannot load the library", dlerror());
    /* POSIX's way to take a function from dlsym's object pointer. */
    *(void **)&overlay = dlsym(library, "tavrel_overlay");
    *(void **)&last_error = dlsym(library, "tavrel_last_error");
    if (!overlay || !last_error) fail(path, "no tavrel_overlay or tavrel_last_error");
}

static void path_of(char *path, const char *ext, int k) {
    snprintf(path, PATH_MAX, "%s/%s/photo_%03d.%s", out, ext, k, ext);
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static double ms_of(struct timeval t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

/* The process's CPU time so far, and the kernel's part of it, where a
 * flush's own work counts. */
static void cpu_ms(double *cpu, double *sys) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    *cpu = ms_of(u.ru_utime) + ms_of(u.ru_stime);
    *sys = ms_of(u.ru_stime);
}

/* Written back outside the timing, so that a pass does not pay for the
 * last one's writes. */
static void sync_outputs(void) {
    int fd = open(out, O_RDONLY | O_DIRECTORY);
    if (fd < 0 || syncfs(fd) != 0) fail(out, strerror(errno));
    close(fd);
}

struct timing {
    double wall, cpu, sys, beyond; /* milliseconds per call */
};

/* One call per input. */
static struct timing pass(const char *ext) {
    char in[PATH_MAX], logo[PATH_MAX], target[PATH_MAX];
    snprintf(logo, sizeof logo, "%s/logo.png", inputs);
    double w0 = now_ms(), c0, s0, c1, s1;
    cpu_ms(&c0, &s0);
    for (int k = 0; k < count; ++k) {
        snprintf(in, sizeof in, "%s/photo_%03d.jpg", inputs, k);
        path_of(target, ext, k);
        if (!overlay(in, logo, target, LOGO_X, LOGO_Y, OPACITY)) fail(target, last_error());
    }
    const double wall = (now_ms() - w0) / count;
    cpu_ms(&c1, &s1);
    const struct timing t = {wall, (c1 - c0) / count, (s1 - s0) / count, wall - (c1 - c0) / count};
    return t;
}

static void empty(const char *ext) {
    char target[PATH_MAX];
    for (int k = 0; k < count; ++k) {
        path_of(target, ext, k);
        if (unlink(target) != 0 && errno != ENOENT) fail(target, strerror(errno));
    }
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

static double median(double *v, int n) {
    qsort(v, (size_t)n, sizeof *v, by_value);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

static int usage(void) {
    fprintf(stderr,
            "usage: watermark_loop INPUTS OUT [--lib LIBRARY] [--count N] [--passes P] [--format jpg|png]\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *library = TAVREL_LIBRARY;
    int passes = 5;
    if (argc < 3) return usage();
    inputs = argv[1];
    out = argv[2];
    for (int i = 3; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        if (strcmp(argv[i], "--lib") == 0) library = argv[i + 1];
        else if (strcmp(argv[i], "--count") == 0) count = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--passes") == 0) passes = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--format") == 0) only_format = argv[i + 1];
        else return usage();
    }
    if (count < 1 || count > 200 || passes < 1 || passes > MAX_PASSES) return usage();
    if (only_format && strcmp(only_format, "jpg") != 0 && strcmp(only_format, "png") != 0) return usage();
    load_library(library);

    static const char *const exts[] = {"jpg", "png"};
    char folder[PATH_MAX];
    mkdir(out, 0777);
    for (int f = 0; f < 2; ++f) {
        snprintf(folder, sizeof folder, "%s/%s", out, exts[f]);
        mkdir(folder, 0777);
    }
    struct statfs fs;
    if (statfs(out, &fs) != 0) fail(out, strerror(errno));
    char where[PATH_MAX], which[PATH_MAX];
    if (!realpath(out, where)) fail(out, strerror(errno));
    printf("library %s; outputs in %s%s\n", realpath(library, which) ? which : library, where,
           fs.f_type == TMPFS_MAGIC ? " (tmpfs: no disk, nothing to flush)" : "");
    printf("%d calls a pass: a 160 x 60 logo at (%d, %d), opacity %.1f, on 640 x 480 JPEGs; medians of %d passes\n\n",
           count, LOGO_X, LOGO_Y, OPACITY, passes);

    /* [format][mode][pass] */
    static struct timing runs[2][2][MAX_PASSES];
    /* The formats run: both, or the one asked for. */
    const int first = only_format && strcmp(only_format, "png") == 0 ? 1 : 0;
    const int last = only_format && strcmp(only_format, "jpg") == 0 ? 0 : 1;
    for (int f = first; f <= last; ++f) pass(exts[f]);
    for (int p = 0; p < passes; ++p)
        for (int f = first; f <= last; ++f) {
            empty(exts[f]);
            for (int mode = 0; mode < 2; ++mode) {
                sync_outputs();
                runs[f][mode][p] = pass(exts[f]);
            }
        }

    printf("| program | mode | output | ms a call | min - max | CPU ms a call | of it system | beyond CPU |\n");
    printf("|---|---|---|---:|---:|---:|---:|---:|\n");
    for (int mode = 0; mode < 2; ++mode)
        for (int f = first; f <= last; ++f) {
            double wall[MAX_PASSES], cpu[MAX_PASSES], sys[MAX_PASSES], beyond[MAX_PASSES];
            for (int p = 0; p < passes; ++p) {
                const struct timing *t = &runs[f][mode][p];
                wall[p] = t->wall, cpu[p] = t->cpu, sys[p] = t->sys, beyond[p] = t->beyond;
            }
            const double m = median(wall, passes); /* sorts: the range is at the ends */
            printf("| tavrel | %s | %s | %.2f | %.2f - %.2f | %.2f | %.2f | %.2f |\n", mode ? "replace" : "new",
                   f ? "PNG" : "JPEG", m, wall[0], wall[passes - 1], median(cpu, passes), median(sys, passes),
                   median(beyond, passes));
        }
    return 0;
}
