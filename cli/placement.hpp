// Where overlay puts TOP when -x and -y count from a corner or an edge of
// BASE, worked out from both sizes as other image tools do it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "arguments.hpp"

namespace tavrel_cli {

struct size_2d {
    std::int64_t width = 0, height = 0;
};

// TOP's top-left corner on BASE's grid for `call`'s gravity and -x, -y:
// for the east column x = Wb - Wt - X, for the centre column
// x = floor((Wb - Wt) / 2) + X, for the west column x = X, and rows
// likewise. Nothing, with `error` set, when a result does not fit the
// library's int.
std::optional<std::pair<int, int>> place(const invocation &call, size_2d base, size_2d top, std::string &error);

}  // namespace tavrel_cli
