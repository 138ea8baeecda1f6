// A PostgreSQL server of the test's own: initdb into a temporary folder, a
// Unix socket in that folder only (no TCP port), started and stopped with
// pg_ctl. The server refuses to run as root: as root the test runs it as
// "nobody". Tests skip, saying why, when the server's programs are missing.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Commands.h"

namespace tarnwick::test {

// The folder of initdb, pg_ctl and psql; empty when PostgreSQL's server is
// not installed.
inline std::string PostgresBinaries() {
    std::error_code ignored;
    std::string best;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored)) {
        const std::string bin = entry.path().string() + "/bin";
        if (access((bin + "/initdb").c_str(), X_OK) == 0 && access((bin + "/pg_ctl").c_str(), X_OK) == 0 &&
            access((bin + "/psql").c_str(), X_OK) == 0 && bin > best)
            best = bin;
    }
    return best;
}

#define REQUIRE_POSTGRES()                                                                                  \
    do {                                                                                                    \
        if (::tarnwick::test::PostgresBinaries().empty())                                                   \
            GTEST_SKIP() << "needs PostgreSQL's server programs (initdb, pg_ctl, psql under "               \
                            "/usr/lib/postgresql/*/bin: the postgresql package)";                          \
    } while (0)

class PgServer {
public:
    // `password`: when not empty, the server asks every client for it
    // (scram-sha-256), else it trusts the socket's clients.
    explicit PgServer(const std::string& password = {}) : bin_(PostgresBinaries()) {
        ::chmod(dir_.Path().c_str(), 0755);
        const std::string folder = dir_ / "pg";
        std::filesystem::create_directories(folder + "/socket");
        if (const passwd* nobody = ::getpwnam("nobody"); nobody && ::geteuid() == 0) {
            asUser_ = {"setpriv", "--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                       "--clear-groups", "--"};
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
            Own(folder);
            Own(folder + "/socket");
        }
        std::vector<std::string> initdb{bin_ + "/initdb", "-D", Data(), "-U", "tarnwick", "-E", "UTF8", "--no-sync",
                                        "--no-instructions"};
        if (password.empty()) {
            initdb.push_back("--auth=trust");
        } else {
            const std::string file = folder + "/password";
            FILE* out = std::fopen(file.c_str(), "wb");
            std::fputs((password + "\n").c_str(), out);
            std::fclose(out);
            if (!asUser_.empty()) Own(file);
            initdb.insert(initdb.end(), {"--auth=scram-sha-256", "--pwfile=" + file});
        }
        const CommandResult made = Run(AsServer(initdb));
        ok_ = made.exitCode == 0;
        if (!ok_) output_ = made.output;
        if (ok_) ok_ = Start();
    }
    ~PgServer() {
        if (running_) Stop();
    }
    bool Ok() const { return ok_; }
    const std::string& Output() const { return output_; }
    std::string Socket() const { return dir_ / "pg/socket"; }
    // A connection string without a password.
    std::string Conninfo() const { return "host=" + Socket() + " port=5432 user=tarnwick dbname=postgres"; }

    bool Start() {
        const CommandResult started =
            Run(AsServer({bin_ + "/pg_ctl", "-D", Data(), "-l", dir_ / "pg/server.log", "-w", "-t", "60", "-o",
                          "-c listen_addresses='' -c unix_socket_directories='" + Socket() + "' -c port=5432 -c fsync=off",
                          "start"}));
        running_ = started.exitCode == 0;
        if (!running_) output_ = started.output + ReadTextFile(dir_ / "pg/server.log");
        return running_;
    }
    bool Stop() {
        const CommandResult stopped = Run(AsServer({bin_ + "/pg_ctl", "-D", Data(), "-m", "fast", "-w", "stop"}));
        running_ = false;
        return stopped.exitCode == 0;
    }
    // psql's unaligned rows ("a|b" lines) of one statement.
    std::string Query(const std::string& sql, const std::string& password = {}) const {
        std::vector<std::string> argv{"env"};
        if (!password.empty()) argv.push_back("PGPASSWORD=" + password);
        const std::vector<std::string> psql{bin_ + "/psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", Conninfo(), "-c", sql};
        argv.insert(argv.end(), psql.begin(), psql.end());
        return Run(argv).output;
    }

private:
    std::string Data() const { return dir_ / "pg/data"; }
    void Own(const std::string& path) const {
        if (::chown(path.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "cannot give " << path << " to the server's user";
    }
    std::vector<std::string> AsServer(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), asUser_.begin(), asUser_.end());
        return argv;
    }
    TempDir dir_;
    std::string bin_;
    std::vector<std::string> asUser_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool ok_ = false;
    bool running_ = false;
    std::string output_;
};

}  // namespace tarnwick::test
