// tavrel_grid on a list of images from the input.
// Option bytes: count, columns, cell size, output choice.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "tavrel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    input in;
    if (!split_input(data, size, option_count("grid"), in)) return 0;
    const int count = count_from(in.options[0]), columns = columns_from(in.options[1]),
              cell = cell_size_from(in.options[2]);
    // Whole rows of square cells, whatever the inputs' sizes.
    const std::int64_t width = std::int64_t{columns} * cell,
                       height = (std::int64_t{count} + columns - 1) / std::max(columns, 1) * cell;
    std::vector<extent> claims;
    for (int k = 0; k < count; ++k) claims.push_back(claimed_extent(in.file(k)));
    if (!affordable(claims, width, height)) return 0;

    run_files files(in);
    const char *images[max_files] = {};  // never NULL, even for a count of 0
    for (int k = 0; k < count; ++k) images[k] = files.image(k).c_str();
    const output out = files.output_for(in.options[3]);
    const int result = tavrel_grid(images, count, out.path.c_str(), columns, cell);
    if (!call_succeeded(result, out)) return 0;
    if (count < 1 || columns < 1 || cell < 1)
        broken("grid succeeded with count %d, columns %d, cell size %d", count, columns, cell);

    expect_output(out, width, height, in.file(count - 1));
    return 0;
}
