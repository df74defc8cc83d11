#pragma once

#include "Utils/Error.h"

#include <QString>

// The model clients' errors: what a client detects itself (a missing key or session, an
// answer it cannot use, an error status). They are `Error`s of the LLM domain whose code is
// the case; the description is the fixed user text, the same in every UI language. Transport
// failures and cancellation are not LLM errors: the clients pass them on unchanged.
namespace LLMError {

enum class Code {
    networkError = 1,
    serverError,
    invalidApiKey,
    authRequired,
    rateLimited,
    timeout,
    audioNotSupported,
    cancelled,
    contentBlocked,
    quotaExceeded,
};

Error networkError(const QString &text);
Error serverError(int status, const QString &text);
Error invalidApiKey();
Error authRequired();
Error rateLimited();
Error timeout();
Error audioNotSupported();
Error cancelled();
Error contentBlocked();
Error quotaExceeded();

// Whether the error is this model-client case (never decided by the text).
bool is(const Error &error, Code code);

// The standard reason phrase of an HTTP status, the text of a server error.
QString reasonPhrase(int status);

} // namespace LLMError
