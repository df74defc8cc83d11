#pragma once

#include "App/Dictation/AppState.h"
#include "App/Reply/ReplyCollaborators.h"
#include "App/Reply/ReplyRuntime.h"
#include "Services/WeChat/ChatAppTemplateStore.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// The fn+R auto reply and the fn+I instruction reply: capture, reading, reply, paste, and the
// background readings that keep the contact records. They show what they do in the state of the
// controller that holds them, and the instruction reply records through its recording session.
// Main thread only.
class ReplyFlows : public QObject, public AppState::Replies
{
    Q_OBJECT

public:
    // What `collaborators` leaves out comes from the controller: its recording parts, its error
    // texts (where it has settings) and the time since its last recording start. The
    // controller outlives the flows (it holds them).
    ReplyFlows(AppState &state, ReplyCollaborators collaborators);
    ~ReplyFlows() override;

    void handleAutoReply() override;
    void cancelAutoReply() override;
    void handleInstructionReplyTrigger() override;
    void confirmInstructionInput() override;
    void cancelInstructionInput() override;

private:
    using ContextJob = ReplyRuntime::ContextJob;
    using ExtractionJob = ReplyRuntime::ExtractionJob;

    // Whether the flows still exist and the run of `generation` still owns the reply state.
    static bool owns(const QPointer<ReplyFlows> &self, quint64 generation);

    QString uiText(const char *key) const;
    QString friendlyError(const Error &error);
    QString failureMessage(const Error &error);
    bool ensureScreenRecordingPermission(TutorialFeature feature);
    bool openReplyShortcut(TutorialFeature feature);
    QCoro::Task<> captureThen(
        std::function<bool()> current, std::function<void(const std::optional<CapturedWindow> &)> next);
    void playCue(const QString &cue) const;
    quint64 beginRun();
    ChunkHandler chunkAppender(quint64 generation, double base);
    void openReplyPill(TutorialFeature feature);
    void storeExtraction(
        const QUuid &sessionId, const ExtractedChat &chat, const CapturedWindow &captured, bool followsReply);

    // The reply triggers' steps once the chat window in front is captured (the capture may wait
    // for the window to paint itself, with the GUI thread free).
    void continueAutoReply(
        const std::optional<AppHandle> &target, const std::optional<CapturedWindow> &captured);
    void continueInstructionReplyTrigger(const std::optional<CapturedWindow> &captured);

    QCoro::Task<> runAutoReply(quint64 generation, CancelToken token, CapturedWindow captured,
        std::optional<AppHandle> target, ChatAppTemplate appTemplate, QDateTime start);
    void startAutoReplyFullExtraction(std::shared_ptr<MultimodalLLMProvider> provider,
        const CapturedWindow &captured, const ChatAppTemplate &appTemplate, const QUuid &sessionId);
    QCoro::Task<> runAutoReplyExtraction(quint64 generation, CancelToken token,
        std::shared_ptr<MultimodalLLMProvider> provider, CapturedWindow captured, ChatAppTemplate appTemplate,
        QUuid sessionId);
    QCoro::Task<bool> pasteReplyAndFinish(quint64 generation, QUuid sessionId, QString reply,
        std::optional<AppHandle> target, TutorialFeature feature);
    QCoro::Task<> finishWithFailure(
        quint64 generation, CancelToken token, TutorialFeature feature, QString message);

    void startInstructionRecording();
    void failInstructionRecording(const Error &error);
    void cancelJobs();
    QCoro::Task<> runInstructionReply(quint64 generation, CancelToken token, QByteArray wav,
        std::shared_ptr<ExtractionJob> extraction, std::shared_ptr<ContextJob> context,
        std::optional<QByteArray> screenshot, QString lastContact, std::optional<QString> storedIdentity,
        QUuid sessionId, QDateTime start, std::optional<ChatAppTemplate> appTemplate);
    QCoro::Task<> storeInstructionExtraction(std::shared_ptr<ExtractionJob> job, QUuid sessionId);
    void finishInstructionRun(quint64 generation);

    AppState &m_state;
    ReplyCollaborators m_collaborators;
    ReplyRuntime m_runtime;
};
