// The public header compiles as C++ and passes path arrays without casts.
#include "tavrel.h"

int header_cxx_use();
int header_cxx_use() {
    const char *images[] = {"a.png", "b.png"};
    return tavrel_grid(images, 2, "o.png", 2, 64);
}
