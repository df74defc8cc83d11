/*
 * Scripts a dictation's recording, streaming and batch recognition so that a test can choose the
 * result or failure of each stage. Recording and streaming have separate flags, which the start,
 * stop and cancel calls change and the code under test can query. The log keeps the order of those
 * calls, including ones that go on to fail. A held start continues when releaseStart emits the
 * signal it is waiting for.
 */
#pragma once

#include "App/Dictation/RecordingVoice.h"
#include "Utils/Error.h"

#include <QObject>
#include <QStringList>

#include <QCoroSignal>

#include <optional>

// A recording's microphone, recogniser and key listener, answering from fields the test sets and
// recording what it was asked.
class FakeRecordingVoice : public QObject, public RecordingVoice
{
    Q_OBJECT
public:
    bool bluetooth = false;
    bool warm = true;
    bool holdStart = false;
    std::optional<Error> startError;
    QString streamedText;
    // How the streaming session ends; a failure makes the stop throw it.
    AliyunSTTProvider::StreamEnd streamEnd = AliyunSTTProvider::StreamEnd::finished;
    std::optional<Error> stopFailure;
    QString batchText;
    QByteArray wav = QByteArray(2000, '\0');

    std::function<void()> firstBuffer;
    bool streaming = false;
    bool recording = false;
    bool waiting = false;
    bool keyRecording = false;
    QStringList log;

    void releaseStart() { Q_EMIT released(); }
    void deliverFirstBuffer()
    {
        if (firstBuffer)
            firstBuffer();
    }

    bool inputIsBluetooth() override { return bluetooth; }
    bool isWarm() override { return warm; }
    void setOnFirstBuffer(std::function<void()> handler) override { firstBuffer = std::move(handler); }
    QCoro::Task<> startRecording() override
    {
        log.append(QStringLiteral("startRecording"));
        // The log entry is already written by now, so a test can see that the start was requested
        // while it is still held.
        if (holdStart)
            co_await qCoro(this, &FakeRecordingVoice::released);
        if (startError)
            throw *startError;
        // Set last, so isRecording stays false during a held start and after one that threw.
        // Cancelling during the hold does not end the wait: a later release still arrives here and
        // sets it to true.
        recording = true;
    }
    bool isRecording() override { return recording; }
    QByteArray stopRecording() override
    {
        log.append(QStringLiteral("stopRecording"));
        recording = false;
        // Returned whether or not a recording was running, and kept, so a second stop gives the
        // same bytes.
        return wav;
    }
    void cancelRecording() override
    {
        log.append(QStringLiteral("cancelRecording"));
        recording = false;
    }
    void startStreaming() override
    {
        log.append(QStringLiteral("startStreaming"));
        streaming = true;
    }
    bool isStreaming() override { return streaming; }
    QCoro::Task<AliyunSTTProvider::StreamResult> stopStreaming() override
    {
        log.append(QStringLiteral("stopStreaming"));
        // Cleared before the failure check, so isStreaming is false even after a stop that throws.
        streaming = false;
        // A failure takes precedence: streamedText and streamEnd are then not delivered.
        if (stopFailure)
            throw *stopFailure;
        co_return AliyunSTTProvider::StreamResult { streamedText, streamEnd };
    }
    QCoro::Task<QString> transcribe(QByteArray data) override
    {
        // Logs the size alone, so different audio of equal length gives the same entry.
        log.append(QStringLiteral("transcribe %1").arg(data.size()));
        co_return batchText;
    }
    void cancelStreaming() override
    {
        log.append(QStringLiteral("cancelStreaming"));
        streaming = false;
    }
    void setWaitingForConfirm(bool value) override { waiting = value; }
    void setRecording(bool value) override { keyRecording = value; }
    void markRecordingActuallyStarted() override { log.append(QStringLiteral("markStarted")); }
    void resetRecordingInteractionState() override
    {
        // Leaves recording and streaming as they are; those end through their own stop or cancel
        // calls.
        log.append(QStringLiteral("reset"));
        waiting = false;
        keyRecording = false;
    }

Q_SIGNALS:
    void released();
};
