// The last-error text: its life cycle, its bounds, and paths inside it.
#include <gtest/gtest.h>

#include <string>

#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;

// Read during static initialisation, before any test calls the library.
const char *const error_at_load = tavrel_last_error();

TEST(LastError, EmptyAndStableBeforeAnyCall) {
    ASSERT_NE(error_at_load, nullptr);
    EXPECT_STREQ(error_at_load, "");
    EXPECT_EQ(tavrel_last_error(), error_at_load);
}

TEST(LastError, LifeCycle) {
    scratch_dir dir;
    const std::string img = dir.path("a.png"), missing = dir.path("missing.png");
    write_png(img, pattern(2, 2));

    EXPECT_EQ(tavrel_blend(img.c_str(), missing.c_str(), dir.path("o.png").c_str(), 0.5f), 0);
    const char *text = tavrel_last_error();
    EXPECT_EQ(text, "cannot read " + missing);

    // A new failure replaces the text at the same address.
    EXPECT_EQ(tavrel_blend(nullptr, img.c_str(), dir.path("o.png").c_str(), 0.5f), 0);
    EXPECT_EQ(tavrel_last_error(), text);
    EXPECT_STREQ(text, "blend: NULL input/output");

    EXPECT_EQ(tavrel_blend(img.c_str(), img.c_str(), dir.path("o.png").c_str(), 0.5f), 1);
    EXPECT_STREQ(text, "");

    for (auto clear : {+[] { EXPECT_EQ(tavrel_init(), 1); }, +[] { tavrel_cleanup(); }}) {
        tavrel_blend(nullptr, nullptr, nullptr, 0.0f);
        ASSERT_STRNE(tavrel_last_error(), "");
        clear();
        EXPECT_STREQ(tavrel_last_error(), "");
    }

    // The library stays usable after cleanup and gives the same result.
    const bytes before = read_bytes(dir.path("o.png"));
    tavrel_cleanup();
    EXPECT_EQ(tavrel_blend(img.c_str(), img.c_str(), dir.path("o.png").c_str(), 0.5f), 1);
    EXPECT_EQ(read_bytes(dir.path("o.png")), before);
}

TEST(LastError, LongPathIsCutAt511Characters) {
    const std::string path = "/nonexistent/" + std::string(600, 'x');
    EXPECT_EQ(tavrel_blend(path.c_str(), path.c_str(), "out.png", 0.5f), 0);
    const std::string text = tavrel_last_error();
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(text, ("cannot read " + path).substr(0, 511));
}

TEST(LastError, PercentSignsInPathsShowUnchanged) {
    scratch_dir dir;
    const std::string path = dir.path("100%s %d %n %%.png");
    EXPECT_EQ(tavrel_blend(path.c_str(), path.c_str(), "out.png", 0.5f), 0);
    EXPECT_EQ(tavrel_last_error(), "cannot read " + path);
}

}  // namespace
