// The local HTTPS server that plays the web services in the network tests
// (mirror_server.py: one port per behaviour, a self-signed certificate for 127.0.0.1 trusted
// through ORVANE_CURL_CACERT for the test program only), and small helpers around it.
// The including test defines NET_TEST_SERVER (the script) and NET_TEST_WORK (its own folder).
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace local_server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The local server: started on first use, stopped when the program ends.
class Server {
public:
    static Server& get() {
        static Server server;
        return server;
    }
    int port(const std::string& mode) const { return ports_.at(mode); }
    std::string host(const std::string& mode) const {
        return "127.0.0.1:" + std::to_string(port(mode));
    }
    std::string url(const std::string& mode, const std::string& path = "/") const {
        return "https://" + host(mode) + path;
    }
    const std::string& state_dir() const { return state_; }
    // Requests the server has seen: "mode\tHost\tUser-Agent\tpath" lines.
    std::vector<std::string> requests(const std::string& mode) const {
        std::vector<std::string> out;
        std::ifstream in(state_ + "/requests.log");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(mode + "\t", 0) == 0) out.push_back(line);
        return out;
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        fs::remove_all(state_, ec);
    }

private:
    Server() {
        fs::create_directories(NET_TEST_WORK);
        std::string tmpl = std::string(NET_TEST_WORK) + "/server-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        state_ = buf.data();
        std::vector<std::string> args = {"python3", NET_TEST_SERVER, state_};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the test server");
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!fs::exists(state_ + "/ports")) {
            if (Clock::now() > deadline) throw std::runtime_error("test server did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(state_ + "/ports");
        std::string mode;
        int port = 0;
        while (in >> mode >> port) ports_[mode] = port;
        setenv("ORVANE_CURL_CACERT", (state_ + "/cert.pem").c_str(), 1);
        setenv("NO_PROXY", "127.0.0.1", 1);
        setenv("no_proxy", "127.0.0.1", 1);
    }

    std::string state_;
    pid_t pid_ = -1;
    std::map<std::string, int> ports_;
};

// A port on 127.0.0.1 where nothing listens.
inline int closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets *flag after the given delay; remembers when.
class LateFlag {
public:
    LateFlag(std::atomic<bool>& flag, int delay_ms)
        : thread_([&flag, delay_ms, this] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
              set_at_ = Clock::now();
              flag = true;
          }) {}
    ~LateFlag() {
        if (thread_.joinable()) thread_.join();
    }
    // Milliseconds from the flag being set until now.
    double latency_ms() {
        thread_.join();
        return ms_since(set_at_);
    }

private:
    Clock::time_point set_at_;
    std::thread thread_;
};

}  // namespace local_server
