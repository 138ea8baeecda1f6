// The download tests' HTTP server (image_server.py) over one folder, on
// 127.0.0.1 and a port of the system's choosing, stopped at destruction;
// and the server's logs of the requests for one file.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Commands.h"

namespace tarnwick::test {

class ImageServer {
public:
    // `tls`: a certificate and its key (PEM, one file) to serve https with.
    explicit ImageServer(const std::string& folder, const std::string& tls = {}) : folder_(folder) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", TARNWICK_IMAGE_SERVER, folder.c_str(), tls.empty() ? nullptr : tls.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
        scheme_ = tls.empty() ? "http" : "https";
    }
    ~ImageServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    ImageServer(const ImageServer&) = delete;
    ImageServer& operator=(const ImageServer&) = delete;

    bool Ok() const { return port_ > 0; }
    std::string Url(const std::string& name, const std::string& host = "127.0.0.1") const {
        return scheme_ + "://" + host + ":" + std::to_string(port_) + "/" + name;
    }
    // Every request for `name` so far, in order: its Range header ("-"
    // without), and " conditional" for a request with a validator.
    std::vector<std::string> Requests(const std::string& name) const {
        return Rests(folder_ + "/_requests.log", "GET /" + name + " ");
    }

    // The Authorization header of every request for `name` so far, in
    // order ("-" for a request without one).
    std::vector<std::string> Authorizations(const std::string& name) const {
        return Rests(folder_ + "/_authorizations.log", "/" + name + " ");
    }

private:
    // The rest of every line of the log `path` that begins with `start`.
    static std::vector<std::string> Rests(const std::string& path, const std::string& start) {
        std::vector<std::string> rests;
        std::istringstream log(ReadTextFile(path));
        for (std::string line; std::getline(log, line);)
            if (line.rfind(start, 0) == 0) rests.push_back(line.substr(start.size()));
        return rests;
    }

    std::string folder_;
    std::string scheme_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace tarnwick::test
