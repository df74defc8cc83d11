/*
 * Works out what the overlay pills show from the controller's state and the settings. Values are
 * computed afresh on each read, so the constructor's signal forwarding is what makes bound views
 * read again; a getter that draws on a new source needs that source connected there too. Several
 * getters only fetch the current inputs and pass them to a static function of the same name, which
 * makes the decision from its arguments alone. User actions go the other way, straight into the
 * controller, and show up here once its signals fire.
 */
#include "FloatingViewModel.h"

#include "App/Dictation/AppState.h"
#include "Core/AudioRecorder.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Platform/KeyCodes.h"

using namespace Qt::StringLiterals;

FloatingViewModel::FloatingViewModel(AppState &appState, SettingsStore &settings, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_settings(settings)
    , m_recorder(appState.audioRecorder())
{
    // Without a recorder there is nothing to connect, and isBluetoothInput() then reads false.
    if (m_recorder)
        connect(m_recorder, &AudioRecorder::isBluetoothInputChanged, this,
            &FloatingViewModel::isBluetoothInputChanged);
    // Captions, the release hint and the fn key share one notify signal, so each of these four
    // sources makes views read all of them again.
    connect(&settings, &SettingsStore::appLanguageChanged, this, &FloatingViewModel::captionsChanged);
    connect(&settings, &SettingsStore::settingsChanged, this, &FloatingViewModel::captionsChanged);
    connect(&appState, &AppState::statusChanged, this, &FloatingViewModel::captionsChanged);
    connect(&appState, &AppState::persistentRecordingModeChanged, this, &FloatingViewModel::captionsChanged);
    // The braced list compiles only while the three signals have the same signature; one with
    // other parameters needs its own connect.
    for (auto signal :
        { &AppState::statusChanged, &AppState::instructionTextChanged, &AppState::interimTextChanged })
        connect(&appState, signal, this, &FloatingViewModel::recordingContentChanged);
    connect(&appState, &AppState::statusChanged, this, &FloatingViewModel::statusCardChanged);
    // Fires on each progress step, although the value read back flips only when progress passes
    // the threshold: 0.4 still gives false, 0.41 gives true.
    connect(&appState, &AppState::replyProgressChanged, this, &FloatingViewModel::replyFillVisibleChanged);
}

bool FloatingViewModel::isBluetoothInput() const
{
    // The QPointer turns null when the recorder is destroyed, so this check also covers a recorder
    // that goes away later.
    return m_recorder && m_recorder->isBluetoothInput();
}

FloatingViewModel::Card FloatingViewModel::statusCard() const
{
    return statusCard(m_appState.status());
}

FloatingViewModel::Card FloatingViewModel::statusCard(const AppStatus &status)
{
    // There is no default case, so the compiler can warn when a new kind lacks a card; the return
    // below the switch catches values outside the enum.
    switch (status.kind()) {
    case AppStatus::Kind::ready:
        return Card::none;
    case AppStatus::Kind::hint:
        return Card::hint;
    case AppStatus::Kind::connectingDevice:
        return Card::connectingDevice;
    case AppStatus::Kind::recording:
        return Card::recording;
    case AppStatus::Kind::processing:
        return Card::processing;
    case AppStatus::Kind::error:
        return Card::error;
    case AppStatus::Kind::result:
        return Card::result;
    }
    return Card::none;
}

QString FloatingViewModel::statusCaption() const
{
    const AppStatus status = m_appState.status();
    if (!status.isRecording())
        return {};
    return modeLabel(status.mode(), m_settings.appLanguage(), m_settings.targetLanguage());
}

bool FloatingViewModel::statusCaptionVisible() const
{
    const AppStatus status = m_appState.status();
    // The mode is looked at only once the status is known to be a recording.
    return status.isRecording() && status.mode() != RecordingMode::transcribe;
}

QString FloatingViewModel::pillCaption() const
{
    // Goes by the controller's persistent mode, not by the mode inside the status as
    // statusCaption() does.
    return pillCaption(m_appState.persistentRecordingMode(), m_settings.appLanguage());
}

// Every interface language other than zh gets the English text.
QString FloatingViewModel::releaseHint() const
{
    // Not in the text table: one of two fixed texts by the UI language.
    return m_settings.appLanguage() == AppLanguage::zh ? u"松开开始转录"_s : u"Release to transcribe"_s;
}

QString FloatingViewModel::fnKey() const
{
    return KeyCodes::fnKeyCaption(m_settings.defaults());
}

FloatingViewModel::Content FloatingViewModel::recordingContent() const
{
    return recordingContent(m_appState.status(), m_appState.instructionText(), m_appState.interimText());
}

QString FloatingViewModel::liveText() const
{
    // Instruction text wins over interim text when both are present. The result is empty exactly
    // when both are, the same test recordingContent() uses to choose the meter.
    const QString instruction = m_appState.instructionText();
    return instruction.isEmpty() ? m_appState.interimText() : instruction;
}

bool FloatingViewModel::replyFillVisible() const
{
    return replyFillVisible(m_appState.replyProgress());
}

QString FloatingViewModel::modeLabel(RecordingMode mode, AppLanguage language, const QString &targetLanguage)
{
    switch (mode) {
    case RecordingMode::transcribe:
        return L::listening(language);
    case RecordingMode::translate: {
        // A missing key, an empty text and a lookup that hands back the key itself all lead to the
        // built-in English pattern.
        QString pattern = L::hasKey(u"translatingTo") ? L::text(u"translatingTo", language) : QString();
        if (pattern.isEmpty() || pattern == "translatingTo"_L1)
            pattern = u"Translating → %@"_s;
        // With the built-in pattern and the target "French" this gives "Translating → French"; a
        // pattern without the placeholder comes back unchanged.
        return pattern.replace(u"%@"_s, targetLanguage);
    }
    case RecordingMode::qa:
        return L::text(u"askingQuestion", language);
    case RecordingMode::instruction:
        return L::text(u"instructionReply", language);
    }
    return {};
}

QString FloatingViewModel::pillCaption(RecordingMode mode, AppLanguage language)
{
    switch (mode) {
    case RecordingMode::transcribe:
        return L::text(u"voiceToText", language);
    case RecordingMode::translate:
        return L::text(u"translate", language);
    case RecordingMode::qa:
        return L::text(u"qa", language);
    case RecordingMode::instruction:
        return L::text(u"instructionReply", language);
    }
    return {};
}

FloatingViewModel::Content FloatingViewModel::recordingContent(
    const AppStatus &status, const QString &instructionText, const QString &interimText)
{
    // Tested before the texts, so text that is already there does not show while the device is
    // still connecting.
    if (status.is(AppStatus::Kind::connectingDevice))
        return Content::connecting;
    if (instructionText.isEmpty() && interimText.isEmpty())
        return Content::meter;
    return Content::transcript;
}

void FloatingViewModel::cancel()
{
    m_appState.handleCancel();
}

void FloatingViewModel::confirm()
{
    // The mode is read at the moment of the call: instruction input has its own confirm step, and
    // the other modes share one.
    if (m_appState.persistentRecordingMode() == RecordingMode::instruction)
        m_appState.confirmInstructionInput();
    else
        m_appState.handlePersistentRecordingConfirm();
}
