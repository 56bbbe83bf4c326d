// A host thread with a small stack: every call fits in the stack that
// include/tavrel.h states, and in 64 KiB, whatever it reads and writes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;

// As include/tavrel.h states it.
constexpr std::size_t stated_stack_bytes = 32 * 1024;

// Runs `call` on a thread of `stack_bytes` and exits with 0 when it
// succeeded: a call that overruns the stack dies of it in this process alone.
[[noreturn]] void exit_with_call_on_thread(std::size_t stack_bytes, const std::function<bool()> &call) {
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, stack_bytes) != 0) _exit(3);
    struct context {
        const std::function<bool()> *call;
        bool ok;
    } c{&call, false};
    const auto run = [](void *p) -> void * {
        auto *cx = static_cast<context *>(p);
        cx->ok = (*cx->call)();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, &c) != 0 || pthread_join(thread, nullptr) != 0) _exit(4);
    _exit(c.ok ? 0 : 1);
}

// Each operation with PNG (8 and 16 bits), JPEG and BMP inputs and outputs.
class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        write_png(png, pattern(96, 64));
        write_jpeg(jpeg, pattern(96, 64, 1));
        write_bmp(bmp, pattern(96, 64, 2));
        bytes rows;
        for (int y = 0; y < 64; ++y) {
            rows.push_back(0);
            for (int x = 0; x < 96 * 8; ++x) rows.push_back(std::uint8_t(x * 7 + y));
        }
        write_bytes(png16, png_bytes(96, 64, 16, 6, {}, rows));
    }

    // Every case succeeds on a thread of `stack_bytes`.
    void every_call_fits(std::size_t stack_bytes) {
        const struct {
            const char *name;
            std::function<bool()> call;
        } cases[] = {
            {"blend PNG to PNG", [&] { return tavrel_blend(png.c_str(), png16.c_str(), out_png.c_str(), 0.5f) == 1; }},
            {"overlay JPEG to JPEG",
             [&] { return tavrel_overlay(jpeg.c_str(), png.c_str(), out_jpeg.c_str(), 10, 10, 0.5f) == 1; }},
            {"concat BMP to BMP",
             [&] {
                 const char *in[] = {bmp.c_str(), jpeg.c_str()};
                 return tavrel_concat(in, 2, out_bmp.c_str(), 1) == 1;
             }},
            // Shrunk: the JPEG decoder decodes only what the cells sample.
            {"grid JPEG to PNG",
             [&] {
                 const char *in[] = {jpeg.c_str(), png16.c_str(), bmp.c_str()};
                 return tavrel_grid(in, 3, out_png.c_str(), 2, 24) == 1;
             }},
        };
        for (const auto &c : cases)
            EXPECT_EXIT(exit_with_call_on_thread(stack_bytes, c.call), ::testing::ExitedWithCode(0), "")
                << c.name << " on " << stack_bytes / 1024 << " KiB";
    }

    scratch_dir dir;
    const std::string png = dir.path("in.png"), jpeg = dir.path("in.jpg"), bmp = dir.path("in.bmp"),
                      png16 = dir.path("in16.png");
    const std::string out_png = dir.path("out.png"), out_jpeg = dir.path("out.jpg"), out_bmp = dir.path("out.bmp");
};

// The stack scrub before a decode once took 64 KiB whatever the thread had.
TEST_F(Stack, EveryOperationFitsIn64KiB) { every_call_fits(64 * 1024); }

TEST_F(Stack, EveryOperationFitsInTheStatedStack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the stated stack is for builds without the address sanitizer, whose frames are larger";
#endif
    every_call_fits(stated_stack_bytes);
}

}  // namespace
