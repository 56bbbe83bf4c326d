/*
 * Runs a command with transparent huge pages refused to it and to every
 * process it starts, whatever advice they give: the "without" of the
 * huge-page comparison, so that the library needs no switch of its own.
 *
 *   no_huge_pages COMMAND [ARG ...]
 */
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: no_huge_pages COMMAND [ARG ...]\n");
        return 2;
    }
    /* Kept across fork and exec. */
    if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
        fprintf(stderr, "no_huge_pages: prctl: %s\n", strerror(errno));
        return 126;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "no_huge_pages: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
