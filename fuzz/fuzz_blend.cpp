// tavrel_blend on two images from the input.
// Option bytes: weight, output choice.
#include <algorithm>

#include "fuzz_support.hpp"
#include "tavrel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    input in;
    if (!split_input(data, size, option_count("blend"), in)) return 0;
    const extent ca = claimed_extent(in.file(0)), cb = claimed_extent(in.file(1));
    if (!affordable({ca, cb}, std::max(ca.width, cb.width), std::max(ca.height, cb.height)))
        return 0;
    run_files files(in);
    const std::string a = files.image(0), b = files.image(1);
    const output out = files.output_for(in.options[1]);
    const int result = tavrel_blend(a.c_str(), b.c_str(), out.path.c_str(), unit_from(in.options[0]));
    if (!call_succeeded(result, out)) return 0;

    // As wide as the wider input, as tall as the taller.
    const extent ea = files.decoded_extent(0), eb = files.decoded_extent(1);
    expect_output(out, std::max(ea.width, eb.width), std::max(ea.height, eb.height), in.file(1));
    return 0;
}
