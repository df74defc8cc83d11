#include "ChromeBridgeModels.h"

#include "Utils/TextUtils.h"

QString ChromeWebContextSnapshot::displayName() const
{
    // The page chose it: the contact's name, shown and stored, is cut like every field of a
    // peer. The key was made from the whole title.
    if (!displayTitle.isEmpty())
        return Text::peerFieldCut(displayTitle);
    if (!title.isEmpty())
        return Text::peerFieldCut(title);
    if (!site.isEmpty())
        return Text::peerFieldCut(site);
    return QStringLiteral("Chrome");
}

namespace ChromeBridgeErrors {

int code(ChromeBridgeError error)
{
    // Kept apart from the extension's own failure code.
    return 100 + int(error);
}

QString description(ChromeBridgeError error)
{
    switch (error) {
    case ChromeBridgeError::listenerFailed:
        return QStringLiteral("Chrome bridge failed to start");
    case ChromeBridgeError::noConnectedExtension:
        return QStringLiteral("Chrome extension is not connected");
    case ChromeBridgeError::requestTimedOut:
        return QStringLiteral("Chrome extension context request timed out");
    case ChromeBridgeError::invalidResponse:
        return QStringLiteral("Chrome extension returned an invalid response");
    }
    return {};
}

Error make(ChromeBridgeError error)
{
    return Error(Error::Domain::Bridge, code(error), description(error));
}

bool is(const Error &error, ChromeBridgeError which)
{
    return error.domain() == Error::Domain::Bridge && error.code() == code(which);
}

Error extensionFailure(const std::optional<QString> &text)
{
    return Error(Error::Domain::Bridge, ExtensionFailureCode,
        text ? *text : description(ChromeBridgeError::invalidResponse));
}

} // namespace ChromeBridgeErrors
