// tavrel: the command-line face of the library. It parses arguments, makes
// one library call and turns its result into an exit status.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrel.h"

namespace {

constexpr int exit_refused = 1;  // the library refused the call
constexpr int exit_usage = 2;

// Numbers parse through the argument library, but it takes an empty value
// as a default rather than an error, and a float too large for its type as
// infinity: refuse both.
const CLI::Validator given(
    [](std::string &text) -> std::string { return text.empty() ? "a number is required" : ""; }, "",
    "given");

const CLI::Validator fits_float(
    [](std::string &text) -> std::string {
        if (text.empty()) return "a number is required";
        errno = 0;
        const float value = std::strtof(text.c_str(), nullptr);
        if (errno == ERANGE && std::isinf(value)) return "value " + text + " does not fit a float";
        return {};
    },
    "", "fits_float");

struct blend_args {
    std::string a, b, out;
    float weight = 0.5f;
};
struct overlay_args {
    std::string base, top, out;
    int x = 0, y = 0;
    float opacity = 1.0f;
};
struct list_args {
    std::string out;
    std::vector<std::string> inputs;
    bool vertical = false;
    int columns = 0;  // 0: as near square as the count allows
    int cell = 256;
};

int report(int ok) {
    if (ok) return EXIT_SUCCESS;
    std::fprintf(stderr, "tavrel: %s\n", tavrel_last_error());
    return exit_refused;
}

std::vector<const char *> c_strings(const std::vector<std::string> &paths) {
    std::vector<const char *> out;
    out.reserve(paths.size());
    for (const std::string &p : paths) out.push_back(p.c_str());
    return out;
}

int near_square_columns(std::size_t count) {
    int columns = 1;
    while (static_cast<std::size_t>(columns) * static_cast<std::size_t>(columns) < count) ++columns;
    return columns;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Compose image files (JPEG, PNG, BMP) into a new image file.\n"
                 "The output format follows OUT's extension: .jpg/.jpeg, .png or .bmp.",
                 "tavrel"};
    app.set_version_flag("--version", "tavrel " TAVREL_VERSION);
    app.require_subcommand(1);
    app.footer("Exit status: 0 written, 1 refused by the library, 2 usage error.");

    blend_args blend;
    CLI::App *blend_cmd = app.add_subcommand("blend", "Mix two images channel by channel: B*W + A*(1-W).");
    blend_cmd->add_option("A", blend.a, "first image")->required();
    blend_cmd->add_option("B", blend.b, "second image")->required();
    blend_cmd->add_option("OUT", blend.out, "output file")->required();
    blend_cmd->add_option("--weight,-w", blend.weight, "share of B, limited to [0, 1]")
        ->check(fits_float)
        ->capture_default_str();

    overlay_args overlay;
    CLI::App *overlay_cmd = app.add_subcommand("overlay", "Composite TOP over BASE at (X, Y) with an opacity.");
    overlay_cmd->add_option("BASE", overlay.base, "bottom image")->required();
    overlay_cmd->add_option("TOP", overlay.top, "image laid on top")->required();
    overlay_cmd->add_option("OUT", overlay.out, "output file")->required();
    overlay_cmd->add_option("--x,-x", overlay.x, "column of TOP's left edge")->check(given)->capture_default_str();
    overlay_cmd->add_option("--y,-y", overlay.y, "row of TOP's top edge")->check(given)->capture_default_str();
    overlay_cmd->add_option("--opacity,-o", overlay.opacity, "multiplier of TOP's alpha, limited to [0, 1]")
        ->check(fits_float)
        ->capture_default_str();

    list_args concat;
    CLI::App *concat_cmd = app.add_subcommand("concat", "Join images side by side, or stacked.");
    concat_cmd->add_option("OUT", concat.out, "output file")->required();
    concat_cmd->add_option("IN", concat.inputs, "input images, in order")->required();
    concat_cmd->add_flag("--vertical,-v", concat.vertical, "stack top to bottom instead");

    list_args grid;
    CLI::App *grid_cmd = app.add_subcommand("grid", "Lay images into square cells, shrunk to fit and centred.");
    grid_cmd->add_option("OUT", grid.out, "output file")->required();
    grid_cmd->add_option("IN", grid.inputs, "input images, in cell order")->required();
    grid_cmd->add_option("--columns,-c", grid.columns, "cells per row (default: a near-square grid)")
        ->check(given & CLI::Range(1, INT_MAX));
    grid_cmd->add_option("--cell,-s", grid.cell, "side of each cell in pixels")
        ->check(given & CLI::Range(1, INT_MAX))
        ->capture_default_str();

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &e) {
        return app.exit(e);  // --help or --version
    } catch (const CLI::ParseError &e) {
        std::fprintf(stderr, "tavrel: %s\nRun 'tavrel --help' for usage.\n", e.what());
        return exit_usage;
    }

    if (*blend_cmd)
        return report(tavrel_blend(blend.a.c_str(), blend.b.c_str(), blend.out.c_str(), blend.weight));
    if (*overlay_cmd)
        return report(tavrel_overlay(overlay.base.c_str(), overlay.top.c_str(), overlay.out.c_str(),
                                     overlay.x, overlay.y, overlay.opacity));

    list_args &list = *concat_cmd ? concat : grid;
    if (list.inputs.size() > static_cast<std::size_t>(INT_MAX)) {
        std::fprintf(stderr, "tavrel: too many inputs\n");
        return exit_usage;
    }
    const std::vector<const char *> inputs = c_strings(list.inputs);
    const int count = static_cast<int>(inputs.size());
    if (*concat_cmd) return report(tavrel_concat(inputs.data(), count, list.out.c_str(), list.vertical ? 1 : 0));
    const int columns = list.columns > 0 ? list.columns : near_square_columns(inputs.size());
    return report(tavrel_grid(inputs.data(), count, list.out.c_str(), columns, list.cell));
}
