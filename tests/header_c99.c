/* The public header is a plain C99 header. */
#include "tavrel.h"

int header_c99_use(const char *const *images);
int header_c99_use(const char *const *images) {
    return tavrel_init() && tavrel_last_error() && tavrel_concat(images, 1, "o.png", 0);
}
