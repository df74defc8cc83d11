/*
 * Plays the voice side of an instruction reply without audio or recognition, so a test controls
 * each outcome and its timing. Answers are set in the public fields first; actions then append to
 * log in call order, while queries and plain setters leave no entry. Starting a recording is the
 * one step that can be suspended, and releaseStart lets it go on.
 */
#pragma once

#include "App/Reply/InstructionVoice.h"
#include "Utils/Error.h"

#include <QObject>
#include <QStringList>

#include <QCoroSignal>

#include <optional>

// The instruction reply's microphone, recogniser and key listener, answering from fields the
// test sets and recording what it was asked.
class FakeInstructionVoice : public QObject, public InstructionVoice
{
    Q_OBJECT
public:
    bool bluetooth = false;
    bool warm = true;
    bool holdStart = false;
    std::optional<Error> startError;
    QString streamedText;
    QString batchText;
    // Not empty by default, so handing it unchanged to transcribe logs "transcribe 2000".
    QByteArray wav = QByteArray(2000, '\0');

    std::function<void()> firstBuffer;
    bool streaming = false;
    bool waiting = false;
    bool keyRecording = false;
    QStringList log;

    void releaseStart() { Q_EMIT released(); }
    void deliverFirstBuffer()
    {
        // The handler stays set after it runs, so a second delivery calls it again; with none set,
        // nothing happens.
        if (firstBuffer)
            firstBuffer();
    }

    bool inputIsBluetooth() override { return bluetooth; }
    bool isWarm() override { return warm; }
    void setOnFirstBuffer(std::function<void()> handler) override { firstBuffer = std::move(handler); }
    QCoro::Task<> startRecording() override
    {
        log.append(QStringLiteral("startRecording"));
        // Read once per call, so clearing holdStart later does not wake a held start. The signal
        // is not remembered either: releaseStart must come after the wait has begun.
        if (holdStart)
            co_await qCoro(this, &FakeInstructionVoice::released);
        // Checked after the wait, so an error set while the start is held still makes it fail on
        // release. The task carries the exception to whoever awaits it.
        if (startError)
            throw *startError;
    }
    QByteArray stopRecording() override
    {
        log.append(QStringLiteral("stopRecording"));
        return wav;
    }
    void cancelRecording() override { log.append(QStringLiteral("cancelRecording")); }
    void startStreaming() override
    {
        log.append(QStringLiteral("startStreaming"));
        streaming = true;
    }
    bool isStreaming() override { return streaming; }
    QCoro::Task<QString> stopStreaming() override
    {
        log.append(QStringLiteral("stopStreaming"));
        streaming = false;
        co_return streamedText;
    }
    QCoro::Task<QString> transcribe(QByteArray data) override
    {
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
        // Clears just the two key listener flags; a running stream keeps its state.
        log.append(QStringLiteral("reset"));
        waiting = false;
        keyRecording = false;
    }

Q_SIGNALS:
    void released();
};
