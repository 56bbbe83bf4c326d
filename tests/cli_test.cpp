// The command-line tool: the same bytes as the library, exit statuses, and
// usage errors that are refused rather than guessed at.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "support.hpp"
#include "tavrel.h"

namespace {

using namespace tavrel_test;

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs the tool with `args`, capturing both output streams.
run_result run_tool(const std::vector<std::string> &args, const scratch_dir &dir) {
    const std::string out_path = dir.path("stdout.txt"), err_path = dir.path("stderr.txt");
    std::vector<char *> argv{const_cast<char *>(TAVREL_TOOL)};
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execv(TAVREL_TOOL, argv.data());
        _exit(127);
    }
    run_result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const bytes out = read_bytes(out_path), err = read_bytes(err_path);
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
}

class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        write_png(a, pattern(20, 12, 1));
        write_png(b, pattern(9, 15, 2));
        write_bmp(c, pattern(30, 7, 3));
    }
    scratch_dir dir;
    const std::string a = dir.path("a.png"), b = dir.path("b.png"), c = dir.path("c.bmp");
};

TEST_F(Tool, WritesWhatTheLibraryWrites) {
    const std::string tool_out = dir.path("tool.png"), lib_out = dir.path("lib.png");
    const char *list[] = {a.c_str(), b.c_str(), c.c_str()};
    const struct {
        std::vector<std::string> args;  // OUT is appended or inserted by the case
        std::function<int(const char *)> library;
    } cases[] = {
        {{"blend", a, b, tool_out}, [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.5f); }},
        {{"blend", a, b, tool_out, "--weight", "0.3"},
         [&](const char *o) { return tavrel_blend(list[0], list[1], o, 0.3f); }},
        {{"overlay", a, b, tool_out}, [&](const char *o) { return tavrel_overlay(list[0], list[1], o, 0, 0, 1.0f); }},
        {{"overlay", a, b, tool_out, "--x", "-3", "--y=5", "--opacity", "0.7"},
         [&](const char *o) { return tavrel_overlay(list[0], list[1], o, -3, 5, 0.7f); }},
        {{"concat", tool_out, a, b, c}, [&](const char *o) { return tavrel_concat(list, 3, o, 0); }},
        {{"concat", tool_out, a, b, c, "--vertical"}, [&](const char *o) { return tavrel_concat(list, 3, o, 1); }},
        {{"grid", tool_out, a, b, c}, [&](const char *o) { return tavrel_grid(list, 3, o, 2, 256); }},
        {{"grid", tool_out, a, b, c, "--columns", "3", "--cell", "8"},
         [&](const char *o) { return tavrel_grid(list, 3, o, 3, 8); }},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(testing::PrintToString(cs.args));
        const run_result r = run_tool(cs.args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(cs.library(lib_out.c_str()), 1) << tavrel_last_error();
        EXPECT_EQ(read_bytes(tool_out), read_bytes(lib_out));
    }
}

TEST_F(Tool, LibraryRefusalExitsOneWithItsMessage) {
    const std::string out = dir.path("out.png"), missing = dir.path("missing.png");
    write_bytes(out, {'o', 'l', 'd'});
    const std::vector<std::string> cases[] = {
        {"blend", a, missing, out},
        {"overlay", missing, a, out},
        {"concat", out, a, missing},
        {"grid", out, missing, a},
    };
    for (const auto &args : cases) {
        const run_result r = run_tool(args, dir);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "tavrel: cannot read " + missing + "\n");
        EXPECT_EQ(read_bytes(out), (bytes{'o', 'l', 'd'}));
    }
}

TEST_F(Tool, UsageErrorsExitTwoAndWriteNothing) {
    const std::string out = dir.path("out.png");
    const std::vector<std::string> cases[] = {
        {},
        {"frobnicate"},
        {"blend", a, b},
        {"blend", a, b, out, "extra"},
        {"blend", a, b, out, "--weight"},
        {"blend", a, b, out, "--weight", "0.5x"},
        {"blend", a, b, out, "--weight", "1e999"},
        {"blend", a, b, out, "--weigth", "0.5"},
        {"overlay", a, b, out, "--x", "12abc"},
        {"overlay", a, b, out, "--y", "99999999999"},
        {"overlay", a, b, out, "--x", "1.5"},
        {"overlay", a, b, out, "--opacity", ""},
        {"overlay", a, b, out, "--x", ""},
        {"grid", out, a, "--cell="},
        {"concat", out},
        {"concat", out, a, "--vertical=maybe"},
        {"grid", out, a, "--cell", "0"},
        {"grid", out, a, "--columns", "-1"},
        {"grid", out, a, "--columns", "3000000000"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const run_result r = run_tool(args, dir);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("tavrel: ", 0), 0u) << r.err;
        EXPECT_GT(r.err.size(), 10u);
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(Tool, HelpAndVersion) {
    const struct {
        std::vector<std::string> args;
        std::string contains;
    } cases[] = {
        {{"--help"}, "Usage: tavrel"},
        {{"-h"}, "grid"},
        {{"blend", "--help"}, "--weight"},
        {{"overlay", "--help"}, "--opacity"},
        {{"concat", "--help"}, "--vertical"},
        {{"grid", "--help"}, "--cell"},
        {{"--version"}, "tavrel 1.0.0"},
    };
    for (const auto &cs : cases) {
        const run_result r = run_tool(cs.args, dir);
        EXPECT_EQ(r.status, 0) << cs.args[0];
        EXPECT_NE(r.out.find(cs.contains), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
