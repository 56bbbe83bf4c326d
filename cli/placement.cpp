#include "placement.hpp"

#include <climits>

namespace tavrel_cli {
namespace {

enum class band { start, middle, end };

// floor(d / 2), which integer division rounds toward zero for a negative d.
std::int64_t half_down(std::int64_t d) { return d >= 0 ? d / 2 : -((-d + 1) / 2); }

// The offset along one side: `room` is BASE's side less TOP's.
std::int64_t along(band b, std::int64_t room, std::int64_t inward) {
    switch (b) {
        case band::start: return inward;
        case band::middle: return half_down(room) + inward;
        case band::end: break;
    }
    return room - inward;
}

band column_of(gravity g) {
    switch (g) {
        case gravity::northwest:
        case gravity::west:
        case gravity::southwest: return band::start;
        case gravity::north:
        case gravity::center:
        case gravity::south: return band::middle;
        case gravity::northeast:
        case gravity::east:
        case gravity::southeast: break;
    }
    return band::end;
}

band row_of(gravity g) {
    switch (g) {
        case gravity::northwest:
        case gravity::north:
        case gravity::northeast: return band::start;
        case gravity::west:
        case gravity::center:
        case gravity::east: return band::middle;
        case gravity::southwest:
        case gravity::south:
        case gravity::southeast: break;
    }
    return band::end;
}

}  // namespace

std::optional<std::pair<int, int>> place(const invocation &call, size_2d base, size_2d top, std::string &error) {
    // Sides are at most 2^24 and offsets ints, so none of this overflows.
    const std::int64_t x = along(column_of(call.anchor), base.width - top.width, call.x);
    const std::int64_t y = along(row_of(call.anchor), base.height - top.height, call.y);
    const auto out_of_range = [&](const char *option, int given, const char *what, std::int64_t at) {
        error = std::string("with --gravity ") + name_of(call.anchor) + ", " + option + " " + std::to_string(given) +
                " puts TOP's " + what + " at " + std::to_string(at) + ", outside " + std::to_string(INT_MIN) +
                " to " + std::to_string(INT_MAX);
    };
    if (x < INT_MIN || x > INT_MAX) {
        out_of_range("-x", call.x, "left edge", x);
        return std::nullopt;
    }
    if (y < INT_MIN || y > INT_MAX) {
        out_of_range("-y", call.y, "top edge", y);
        return std::nullopt;
    }
    return std::pair<int, int>{static_cast<int>(x), static_cast<int>(y)};
}

}  // namespace tavrel_cli
