/*
 * Moves its arguments into a two-message list and awaits the provider, which is held by reference
 * and must outlive the task.
 */
#include "PolishService.h"

#include "Services/LLM/LLMProvider.h"

namespace PolishService {

QCoro::Task<QString> polish(QString text, LLMProvider &provider, QString prompt, CancelToken token)
{
    const QList<ChatMessage> messages {
        { ChatMessage::Role::system, std::move(prompt) },
        { ChatMessage::Role::user, std::move(text) },
    };
    co_return co_await provider.chat(messages, std::move(token));
}

} // namespace PolishService
