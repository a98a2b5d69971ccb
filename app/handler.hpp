#pragma once

#include <string>
#include <vector>

#include "app/config/application.hpp"
#include "app/reply.hpp"
#include "app/request.hpp"
#include "app/services.hpp"
#include "core/engine.hpp"
#include "core/json.hpp"

namespace kestrove {

// Carries out one request against the engine and answers it with a reply
// (a JSON value whose objects are written with sorted keys, or the text
// already written so, see reply.hpp) or an error.
// The caller holds the engine lock for the whole call; the handler never
// locks the engine itself. The only lock it takes is the warnings lock of
// `Preferences`, in "library", after the engine lock.
//
// The notifications a request asks for (the capture's) are appended to
// `notifications` as their bodies, for the caller to show once it has
// released the engine lock (`show_notifications`), so that no notification
// is sent while the engine is held. Without a list they are shown at once.
Result<Reply> handle_request(Engine& engine, Request request, const AppHandle& app,
                             std::vector<std::string>* notifications = nullptr);

// The version that diagnostics report: the application's.
inline constexpr std::string_view kVersion = config::kVersion;

}  // namespace kestrove
