// tarnwick-launcher: the name menus and scripts of earlier versions start.
// The window now runs as the user who started it and asks for root only
// for its drive helper, so the launcher simply becomes the tarnwick program
// beside it, with the same arguments and environment. No shell is involved.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "tarnwick-launcher: cannot find its own path: %s\n", std::strerror(errno));
        return 127;
    }
    std::string program(self, static_cast<size_t>(n));
    program = program.substr(0, program.rfind('/') + 1) + "tarnwick";
    std::vector<char*> arguments{program.data()};
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    std::fprintf(stderr, "tarnwick-launcher: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
