#include "app/dispatch.hpp"

#include <exception>
#include <utility>

#include "app/actions.hpp"
#include "app/handler.hpp"
#include "app/reply.hpp"
#include "core/engine.hpp"

namespace kestrove {

WorkerPool::WorkerPool(std::size_t threads) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // Jobs catch their own failures; this keeps a stray exception from
        // ending the process through the thread.
        try {
            job();
        } catch (...) {
        }
    }
}

Answer dispatch_blocking_job(Request request, const AppHandle& app) {
    Result<Reply> result = fail("");
    std::vector<std::string> notifications;
    {
        auto engine = app.state->engine->lock();
        if (!engine) return std::unexpected(std::string(kRequestLockFailed));
        // The guard poisons the engine lock if the handler throws.
        result = handle_request(**engine, std::move(request), app, &notifications);
    }
    // The engine lock is released: the notifications are sent, and the
    // refresh only tries the lock.
    show_notifications(app, notifications);
    app.shell->refresh_tray_status();
    if (!result) return std::unexpected(result.error().user_text());
    return std::move(*result).into_reply_text();
}

void dispatch(const json::Value& args, const AppHandle& app, WorkerPool& pool, Respond respond) {
    static constexpr std::string_view kPrefix = "invalid args `request` for command `dispatch`: ";
    const json::Value* argument = args.is_object() ? args.as_object().find("request") : nullptr;
    if (argument == nullptr) {
        respond(std::unexpected(std::string(kPrefix) + "command dispatch missing required key request"));
        return;
    }
    auto request = deserialize_request(*argument);
    if (!request) {
        respond(std::unexpected(std::string(kPrefix) + request.error().user_text()));
        return;
    }
    pool.submit([request = std::move(*request), app, respond = std::move(respond)]() mutable {
        Answer answer;
        try {
            answer = dispatch_blocking_job(std::move(request), app);
        } catch (const std::exception& e) {
            answer = std::unexpected(std::string("request job failed: ") + e.what());
        } catch (...) {
            answer = std::unexpected(std::string("request job failed"));
        }
        respond(std::move(answer));
    });
}

bool invoke_handler(std::string_view command, const json::Value& args, const AppHandle& app,
                    WorkerPool& pool, Respond respond) {
    if (command != "dispatch") return false;
    dispatch(args, app, pool, std::move(respond));
    return true;
}

}  // namespace kestrove
