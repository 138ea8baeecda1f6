/* The tests' stand-in for pkexec: installed setuid root in a folder of the
 * test, it becomes root wholly and runs the command it is given (the
 * helper, through `env` with the helper's own test settings). */
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <unistd.h>
#include <grp.h>

int main(int argc, char** argv) {
    if (argc < 2) return 127;
    if (setgroups(0, NULL) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0) {
        fprintf(stderr, "elevate: cannot become root: %s\n", strerror(errno));
        return 126;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "elevate: cannot start %s: %s\n", argv[1], strerror(errno));
    return 127;
}
