// Every allocation a call makes, the library's, the codecs' and the C
// library's on its behalf, is made to fail in turn. Each must end in a clean
// result: 0 with a message that names the cause, nothing leaked, and the
// output path as it was (or, where the failure was absorbed, success with
// the very bytes of an undisturbed call).
//
// The C heap is interposed in this test program, so the sanitizer build,
// which brings its own heap, leaves this program out.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavrel.h"

extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void __libc_free(void *);
}

namespace {

// State of the interposed heap. Plain statics: nothing here may allocate.
struct heap_watch {
    bool armed = false;
    long fail_at = -1;  // index of the allocation to fail, or -1
    long allocations = 0;
    static constexpr std::size_t slots = 1 << 14;
    void *live[slots] = {};  // blocks allocated while armed and not yet freed
    std::size_t live_count = 0;

    static std::size_t slot_of(const void *p) { return (reinterpret_cast<std::uintptr_t>(p) >> 4) % slots; }
    void track(void *p) {
        if (!armed || !p) return;
        for (std::size_t i = slot_of(p);; i = (i + 1) % slots)
            if (!live[i]) {
                live[i] = p;
                ++live_count;
                return;
            }
    }
    void untrack(void *p) {
        if (!p || live_count == 0) return;
        for (std::size_t i = slot_of(p), n = 0; n < slots && live[i]; i = (i + 1) % slots, ++n)
            if (live[i] == p) {
                // Re-place the rest of the probe run so lookups stay correct.
                live[i] = nullptr;
                --live_count;
                for (std::size_t j = (i + 1) % slots; live[j]; j = (j + 1) % slots) {
                    void *q = live[j];
                    live[j] = nullptr;
                    --live_count;
                    track(q);
                }
                return;
            }
    }
    // True when this allocation is the one to fail.
    bool next_fails() {
        if (!armed) return false;
        return allocations++ == fail_at;
    }
} watch;

}  // namespace

extern "C" {
void *malloc(std::size_t n) {
    if (watch.next_fails()) return nullptr;
    void *p = __libc_malloc(n);
    watch.track(p);
    return p;
}
void *calloc(std::size_t n, std::size_t size) {
    if (watch.next_fails()) return nullptr;
    void *p = __libc_calloc(n, size);
    watch.track(p);
    return p;
}
void *realloc(void *old, std::size_t n) {
    if (watch.next_fails()) return nullptr;
    void *p = __libc_realloc(old, n);
    if (p) {
        watch.untrack(old);
        watch.track(p);
    }
    return p;
}
void free(void *p) {
    watch.untrack(p);
    __libc_free(p);
}
}

namespace {

using namespace tavrel_test;

struct attempt {
    int result;
    std::string message;
    std::size_t leaked;
    long allocations;
};

attempt run_watched(const std::function<int()> &call, long fail_at) {
    watch.fail_at = fail_at;
    watch.allocations = 0;
    watch.armed = true;
    const int result = call();
    watch.armed = false;
    const attempt a{result, tavrel_last_error(), watch.live_count, watch.allocations};
    // Forget what stayed live, so one leak is reported once.
    for (void *&p : watch.live) p = nullptr;
    watch.live_count = 0;
    return a;
}

TEST(AllocationFailure, EveryAllocationOfEveryOperationFailsCleanly) {
    scratch_dir dir;
    const std::string a = dir.path("a.png"), b = dir.path("b.bmp"), c = dir.path("c.jpg"), d = dir.path("d.jpg");
    write_png(a, pattern(40, 30, 1));
    write_bmp(b, pattern(25, 45, 2));
    write_jpeg(c, pattern(33, 20, 3));
    write_jpeg(d, pattern(160, 120, 4));  // large enough to be decoded into a stacked canvas
    const char *list[] = {a.c_str(), b.c_str(), c.c_str()};
    const char *alike[] = {a.c_str(), a.c_str(), a.c_str()};
    const char *alike_jpegs[] = {d.c_str(), d.c_str(), d.c_str()};
    const std::string inputs[] = {a, b, c, d};

    const struct {
        const char *op;
        const char *ext;
        std::function<int(const char *)> call;
    } cases[] = {
        {"blend", ".png", [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.3f); }},
        {"blend", ".jpg", [&](const char *o) { return tavrel_blend(list[2], list[0], o, 0.6f); }},
        {"blend", ".bmp", [&](const char *o) { return tavrel_blend(list[1], list[2], o, 0.5f); }},
        {"overlay", ".png", [&](const char *o) { return tavrel_overlay(list[2], list[0], o, -5, 7, 0.8f); }},
        {"concat", ".bmp", [&](const char *o) { return tavrel_concat(list, 3, o, 0); }},
        {"concat", ".png", [&](const char *o) { return tavrel_concat(list, 3, o, 1); }},
        // Alike inputs, each placed as it loads.
        {"concat", ".png", [&](const char *o) { return tavrel_concat(alike, 3, o, 0); }},
        // Alike JPEGs, each decoded into the canvas its first frame made.
        {"concat", ".bmp", [&](const char *o) { return tavrel_concat(alike_jpegs, 3, o, 1); }},
        {"grid", ".png", [&](const char *o) { return tavrel_grid(list, 3, o, 2, 16); }},
        {"grid", ".jpg", [&](const char *o) { return tavrel_grid(list, 3, o, 3, 64); }},
    };
    const bytes old = {'o', 'l', 'd'};
    for (const auto &cs : cases) {
        SCOPED_TRACE(std::string(cs.op) + " to " + cs.ext);
        const std::string out = dir.path(std::string("out_") + cs.op + cs.ext);
        std::set<std::string> allowed = {std::string(cs.op) + ": out of memory",
                                         std::string(cs.op) + ": cannot write " + out};
        for (const std::string &in : inputs) {
            allowed.insert("cannot read " + in);
            // The decoder's reasons for no memory: its own, none at all, and,
            // when its JPEG probe cannot get memory, that the file is no JPEG.
            for (const char *reason : {"outofmem", "unknown error", "unknown image type"})
                allowed.insert("cannot decode " + in + " (" + reason + ")");
        }
        const auto call = [&] { return cs.call(out.c_str()); };

        ASSERT_EQ(call(), 1) << tavrel_last_error();  // first use settles one-time allocations
        const bytes want = read_bytes(out);
        write_bytes(out, old);
        const attempt clean = run_watched(call, -1);
        ASSERT_EQ(clean.result, 1) << clean.message;
        EXPECT_EQ(clean.leaked, 0u);
        EXPECT_EQ(read_bytes(out), want);

        for (long i = 0; i < clean.allocations; ++i) {
            write_bytes(out, old);
            const attempt failed = run_watched(call, i);
            EXPECT_EQ(failed.leaked, 0u) << "allocation " << i << " of " << clean.allocations;
            if (failed.result == 1) {
                EXPECT_EQ(read_bytes(out), want) << "allocation " << i;
                continue;
            }
            EXPECT_EQ(failed.result, 0);
            EXPECT_TRUE(allowed.count(failed.message)) << "allocation " << i << ": " << failed.message;
            EXPECT_EQ(read_bytes(out), old) << "allocation " << i << ": " << failed.message;
        }
    }
}

}  // namespace
