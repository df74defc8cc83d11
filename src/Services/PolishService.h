#pragma once

#include "Utils/CancelToken.h"

#include <QString>

#include <QCoroTask>

class LLMProvider;

// Polishes a transcript with one chat request: the prompt as system message, the text as user
// message. The reply comes back exactly as the client returned it; its errors pass unchanged.
namespace PolishService {

QCoro::Task<QString> polish(QString text, LLMProvider &provider, QString prompt, CancelToken token = {});

} // namespace PolishService
