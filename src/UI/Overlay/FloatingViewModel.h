#pragma once

#include "App/Dictation/AppStatus.h"
#include "Core/RecordingMode.h"
#include "Core/SettingsTypes.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class AppState;
class AudioRecorder;
class SettingsStore;

// What the status pill, the recording pill and the reply pill show, worked out from the
// controller and the settings; the views only draw it. One instance serves all three.
class FloatingViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the window factory")
    Q_PROPERTY(AppState *appState READ appState CONSTANT)
    Q_PROPERTY(bool isBluetoothInput READ isBluetoothInput NOTIFY isBluetoothInputChanged)
    Q_PROPERTY(Card statusCard READ statusCard NOTIFY statusCardChanged)
    Q_PROPERTY(QString statusCaption READ statusCaption NOTIFY captionsChanged)
    Q_PROPERTY(bool statusCaptionVisible READ statusCaptionVisible NOTIFY captionsChanged)
    Q_PROPERTY(QString pillCaption READ pillCaption NOTIFY captionsChanged)
    Q_PROPERTY(QString releaseHint READ releaseHint NOTIFY captionsChanged)
    // The caption of the key that acts as fn (a stand-in key on a keyboard that hides fn).
    Q_PROPERTY(QString fnKey READ fnKey NOTIFY captionsChanged)
    Q_PROPERTY(Content recordingContent READ recordingContent NOTIFY recordingContentChanged)
    Q_PROPERTY(QString liveText READ liveText NOTIFY recordingContentChanged)
    Q_PROPERTY(bool replyFillVisible READ replyFillVisible NOTIFY replyFillVisibleChanged)

public:
    // The status pill's card for the dictation status.
    enum class Card { none, hint, connectingDevice, recording, processing, error, result };
    Q_ENUM(Card)
    // The middle of the recording pill.
    enum class Content { connecting, meter, transcript };
    Q_ENUM(Content)

    FloatingViewModel(AppState &appState, SettingsStore &settings, QObject *parent = nullptr);

    AppState *appState() const { return &m_appState; }
    bool isBluetoothInput() const;
    Card statusCard() const;
    static Card statusCard(const AppStatus &status);
    QString statusCaption() const;
    // Plain dictation shows the meter alone; the other modes a caption above it.
    bool statusCaptionVisible() const;
    QString pillCaption() const;
    QString releaseHint() const;
    QString fnKey() const;
    Content recordingContent() const;
    QString liveText() const;
    bool replyFillVisible() const;

    // The caption above the status pill's meter for a recording mode.
    static QString modeLabel(RecordingMode mode, AppLanguage language, const QString &targetLanguage);
    // The recording pill's caption chip.
    static QString pillCaption(RecordingMode mode, AppLanguage language);
    static Content recordingContent(
        const AppStatus &status, const QString &instructionText, const QString &interimText);
    // The reply pill's fill appears only past 40 %.
    static bool replyFillVisible(double progress) { return progress > 0.4; }

    // Dismiss (error pill) and the recording pill's buttons: one call each into the controller.
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void confirm();

Q_SIGNALS:
    void isBluetoothInputChanged();
    void statusCardChanged();
    void captionsChanged();
    void recordingContentChanged();
    void replyFillVisibleChanged();

private:
    AppState &m_appState;
    SettingsStore &m_settings;
    QPointer<AudioRecorder> m_recorder;
};
