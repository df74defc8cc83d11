#pragma once

#include "Services/WeChat/ScreenCaptureService.h"
#include "Services/WeChat/VisionService.h"
#include "Utils/Error.h"

#include <QString>

// The small rules both chat reply flows share, kept apart from the flows so they can be
// checked on their own.
namespace ReplyRules {

// Google Chrome by bundle id, "Google Chrome" anywhere in the name, or a name of just "chrome".
bool isChromeWindow(const CapturedWindow &captured);
// "chat:" + bundle id (the app name without one) + ":" + the contact trimmed and lower-cased;
// empty for an empty contact.
QString conversationKey(const QString &appBundleID, const QString &appName, const QString &contact);
// The progress after n streamed chunks: base + 0.02 n, at most 0.9.
double chunkProgress(double base, int chunks);
// The summary of a full reading written into its reply session.
QString formatExtraction(const ExtractedChat &chat);

// The sleeping side of the identification and extraction races.
Error visionTimeout();
bool isVisionTimeout(const Error &error);

} // namespace ReplyRules
