#pragma once

// The command-line request driver as a child process, spoken to one request
// line at a time over pipes, for the tests that run the real program.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace kestrove::testing {

class DriverProcess {
public:
    // Starts `program` with its library in `data_dir`.
    DriverProcess(const char* program, const std::filesystem::path& data_dir) {
        int to_child[2];
        int from_child[2];
        EXPECT_EQ(pipe2(to_child, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(from_child, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            setenv("KESTROVE_DATA_DIR", data_dir.c_str(), 1);
            execl(program, program, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Closes the driver's input, reads what it still writes and expects it
    // to end with status 0, unless it was killed.
    ~DriverProcess() {
        if (pid_ > 0) {
            close(in_);
            in_ = -1;
            char buffer[4096];
            while (read(out_, buffer, sizeof buffer) > 0) {
            }
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }

    // Writes one request line.
    void send(const std::string& request) {
        const std::string line = request + "\n";
        ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next answer line, parsed.
    json::Value answer() {
        std::string line;
        for (;;) {
            const std::size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                break;
            }
            char buffer[65536];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0) {
                line = std::move(pending_);
                pending_.clear();
                break;
            }
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        auto value = json::parse(line);
        EXPECT_TRUE(value.has_value()) << line;
        return value ? *value : json::Value();
    }

    // Sends one request and gives the parsed answer line.
    json::Value ask(const std::string& request) {
        send(request);
        return answer();
    }

    // The reply of a request that must succeed.
    json::Value ok(const std::string& request) {
        json::Value reply = ask(request);
        const json::Value* ok = reply.is_object() ? reply.as_object().find("ok") : nullptr;
        EXPECT_NE(ok, nullptr) << request << " -> " << json::write(reply);
        return ok ? *ok : json::Value();
    }

    // The error text of a request that must fail.
    std::string error(const std::string& request) {
        json::Value reply = ask(request);
        const json::Value* text = reply.is_object() ? reply.as_object().find("error") : nullptr;
        EXPECT_NE(text, nullptr) << request << " -> " << json::write(reply);
        return text && text->is_string() ? text->as_string() : "";
    }

    // SIGKILL, whatever the driver is doing, and reaps it.
    void kill_now() {
        ASSERT_EQ(::kill(pid_, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;  // read past the last answer line
};

// A path as a JSON string, for building request lines.
inline std::string quoted(const std::filesystem::path& p) {
    std::string out;
    json::write_string(out, p.string());
    return out;
}

// The text member `key` of a reply object, or "" when there is none.
inline std::string text_of(const json::Value& object, const char* key) {
    const json::Value* v = object.is_object() ? object.as_object().find(key) : nullptr;
    return v && v->is_string() ? v->as_string() : "";
}

}  // namespace kestrove::testing
