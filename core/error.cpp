/*
 * Joins an error's message with those of its causes into one readable text.
 */
#include "core/error.hpp"

namespace kestrove {

std::string Error::user_text() const {
    std::string text = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        text += ": ";
        text += c->message();
    }
    return text;
}

}  // namespace kestrove
