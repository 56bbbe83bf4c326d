// A C++ host found through find_package(tavrel): one refused call, checked.
#include <tavrel.h>

#include <cstdio>
#include <cstring>

int main() {
    const char *images[] = {"no-such-file.png"};
    if (tavrel_concat(images, 1, "out.png", 0) != 0) return 1;
    if (std::strcmp(tavrel_last_error(), "cannot read no-such-file.png") != 0) {
        std::fprintf(stderr, "unexpected message: %s\n", tavrel_last_error());
        return 1;
    }
    std::puts("cmake host: linked and called");
    return 0;
}
