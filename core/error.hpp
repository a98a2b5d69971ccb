#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace kestrove {

// One error type for the whole core: a message the user can read and,
// where an operation added context, the error underneath it as its cause.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    const std::string& message() const noexcept { return message_; }
    // The underlying error, or null for an error without a cause.
    const Error* cause() const noexcept { return cause_.get(); }

    // The text shown to the user: the message, then ": " and each cause's
    // message from the outermost to the innermost.
    std::string user_text() const;

    // Wraps this error as the cause of a new one with `message`.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// A void result: success carries nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace kestrove
