#pragma once

// The one request command of the web interface, "dispatch": the request is
// read on the caller's thread, then runs as one job on a pool of worker
// threads that locks the engine for the whole request; the answer goes back
// through a callback, so the caller's thread never waits for the engine.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/reply_text.hpp"
#include "app/request.hpp"
#include "app/services.hpp"
#include "core/json.hpp"

namespace kestrove {

// A fixed set of worker threads taking jobs in arrival order. Dropping the
// pool lets queued jobs finish and joins the threads.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The answer to one call: the reply as compact JSON text (in pieces, see
// `ReplyText`), or the error text that rejects the call (shown to the user
// unchanged).
using Answer = std::expected<ReplyText, std::string>;
using Respond = std::function<void(Answer)>;

// Runs one request job on the calling thread: locks the engine, runs the
// handler, turns an error into its text, unlocks, refreshes the tray.
Answer dispatch_blocking_job(Request request, const AppHandle& app);

// Reads the argument object of a "dispatch" call and, when it holds a valid
// `request`, starts its job on `pool`. `respond` is called exactly once: at
// once for an unreadable argument, else from the worker thread.
void dispatch(const json::Value& args, const AppHandle& app, WorkerPool& pool, Respond respond);

// Hands a command from the web view to `dispatch` when its name is exactly
// "dispatch" and answers true; answers false for any other name without
// calling `respond`.
bool invoke_handler(std::string_view command, const json::Value& args, const AppHandle& app,
                    WorkerPool& pool, Respond respond);

}  // namespace kestrove
