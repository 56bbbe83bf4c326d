// concat_files on a list of images from the input, by each course in turn:
// the streamed one must end exactly as the whole one does.
// Option bytes: count, direction, output choice.
#include <algorithm>
#include <vector>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    input in;
    if (!split_input(data, size, option_count("concat"), in)) return 0;
    const int count = count_from(in.options[0]), direction = direction_from(in.options[1]);
    // The sum of the sides along the direction, the greatest side across it.
    const auto canvas = [direction](const std::vector<extent> &inputs) {
        std::int64_t along = 0, across = 0;
        for (const extent &e : inputs) {
            along += direction == 0 ? e.width : e.height;
            across = std::max(across, direction == 0 ? e.height : e.width);
        }
        return direction == 0 ? extent{along, across} : extent{across, along};
    };
    std::vector<extent> claims;
    for (int k = 0; k < count; ++k) claims.push_back(claimed_extent(in.file(k)));
    if (!affordable(claims, canvas(claims).width, canvas(claims).height)) return 0;

    course_pair courses(in, in.options[2]);
    if (!courses.run("concat", [=](tavrel::internal::course how, run_files &files, const output &out) {
            const char *images[max_files] = {};  // never NULL, even for a count of 0
            for (int k = 0; k < count; ++k) images[k] = files.image(k).c_str();
            return tavrel::internal::concat_files(how, images, count, out.path.c_str(), direction);
        }))
        return 0;
    if (count < 1 || (direction != 0 && direction != 1))
        broken("concat succeeded with count %d, direction %d", count, direction);

    run_files &files = courses.files();
    std::vector<extent> sizes;
    for (int k = 0; k < count; ++k) sizes.push_back(files.decoded_extent(k));
    const extent promised = canvas(sizes);
    expect_output(courses.out(), promised.width, promised.height, in.file(count - 1));
    return 0;
}
