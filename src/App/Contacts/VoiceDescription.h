#pragma once

#include "Services/WeChat/WeChatModels.h"

#include <QString>

// Turning a spoken description of a chat situation into a contact's chat settings.
namespace VoiceDescription {

// The fixed instruction that asks the model for the four settings as JSON.
QString extractionPrompt();

// Reads the model's reply: a JSON object of texts, bare or inside a code fence. Anything else
// keeps the whole description as notes, so nothing the user said is lost.
ChatSettings parseExtraction(const QString &reply, const QString &description);

} // namespace VoiceDescription
