// tarnwick-launcher: starts Tarnwick as root on the user's display.
//
// Started by a plain user (the menu entry), it asks pkexec to start this
// launcher again as root (the polkit action com.holmvale.tarnwick.run asks
// for an administrator's password), handing over the user's display
// settings as arguments, since pkexec clears the environment. Started so by
// pkexec, it checks each setting, builds a small environment of its own and
// replaces itself with the tarnwick program beside it. No shell is involved
// anywhere; only -l and -d reach the program.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* AsRoot = "--as-root";
constexpr const char* Handed[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
constexpr const char* Kept[] = {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "TERM"};

std::string OwnPath() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<size_t>(n));
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool IsOption(const char* argument) {
    return strcasecmp(argument, "-l") == 0 || strcasecmp(argument, "-d") == 0;
}

bool OnlyOf(const std::string& text, const char* allowed) {
    return !text.empty() && text.size() < 256 && text.find_first_not_of(allowed) == std::string::npos;
}

constexpr const char* NameChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";

// A path the user owns (a file or a folder), without "..".
bool OwnedBy(const std::string& path, uid_t user, bool folder) {
    if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos || path.size() >= PATH_MAX) return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    return info.st_uid == user;
}

// Whether a display setting handed over by the user may reach the program.
bool Acceptable(const std::string& name, const std::string& value, uid_t user) {
    if (name == "DISPLAY")
        return value.find(':') != std::string::npos && OnlyOf(value, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-:/");
    if (name == "WAYLAND_DISPLAY") return OnlyOf(value, NameChars);
    if (name == "XAUTHORITY") return OwnedBy(value, user, false);
    if (name == "XDG_RUNTIME_DIR") return OwnedBy(value, user, true);
    return false;
}

[[noreturn]] void Exec(const std::string& program, std::vector<std::string> arguments, const std::vector<std::string>* environment) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (environment) {
        std::vector<std::string> copy = *environment;
        std::vector<char*> envp;
        for (auto& entry : copy) envp.push_back(entry.data());
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
    } else {
        ::execvp(program.c_str(), argv.data());
    }
    std::fprintf(stderr, "tarnwick-launcher: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    std::exit(127);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = OwnPath();
    if (self.empty()) {
        std::fprintf(stderr, "tarnwick-launcher: cannot find its own path: %s\n", std::strerror(errno));
        return 127;
    }
    const std::string program = FolderOf(self) + "/tarnwick";

    if (::geteuid() != 0) {
        // As the user: ask for root through polkit.
        std::vector<std::string> arguments{"pkexec", self, AsRoot};
        for (const char* name : Handed)
            if (const char* value = std::getenv(name); value && *value)
                arguments.insert(arguments.end(), {"--env", std::string(name) + "=" + value});
        // X's default cookie file is in the home folder, which root's is not.
        const char* home = std::getenv("HOME");
        if (!std::getenv("XAUTHORITY") && home && *home && ::access((std::string(home) + "/.Xauthority").c_str(), R_OK) == 0)
            arguments.insert(arguments.end(), {"--env", "XAUTHORITY=" + std::string(home) + "/.Xauthority"});
        arguments.push_back("--");
        for (int i = 1; i < argc; ++i)
            if (IsOption(argv[i])) arguments.push_back(argv[i]);
        Exec("pkexec", arguments, nullptr);
    }

    if (argc < 2 || std::strcmp(argv[1], AsRoot) != 0) {
        // Root already (sudo, a root session): the program as asked.
        std::vector<std::string> arguments{program};
        for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
        Exec(program, arguments, nullptr);
    }

    // As root from pkexec: PKEXEC_UID names the user who asked.
    const char* asker = std::getenv("PKEXEC_UID");
    char* end = nullptr;
    const unsigned long user = asker ? std::strtoul(asker, &end, 10) : 0;
    const bool known = asker && *asker && end && *end == '\0';

    std::vector<std::string> environment{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                         "HOME=/root", "USER=root", "LOGNAME=root"};
    for (const char* name : Kept)
        if (const char* value = std::getenv(name); value && *value) environment.push_back(std::string(name) + "=" + value);
    std::vector<std::string> arguments{program};
    bool options = false;
    for (int i = 2; i < argc; ++i) {
        if (options) {
            if (IsOption(argv[i])) arguments.push_back(argv[i]);
        } else if (std::strcmp(argv[i], "--") == 0) {
            options = true;
        } else if (std::strcmp(argv[i], "--env") == 0 && i + 1 < argc) {
            const std::string entry = argv[++i];
            const size_t equals = entry.find('=');
            const std::string name = entry.substr(0, equals);
            const std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
            if (known && equals != std::string::npos && Acceptable(name, value, static_cast<uid_t>(user)))
                environment.push_back(name + "=" + value);
            else
                std::fprintf(stderr, "tarnwick-launcher: %s not passed on\n", name.c_str());
        }
    }
    Exec(program, arguments, &environment);
}
