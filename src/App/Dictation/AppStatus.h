#pragma once

#include "Core/RecordingMode.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// The dictation status: a case with its payload (the mode while recording, the user text of an
// error). Two statuses are equal when case and payload are equal.
class AppStatus
{
    Q_GADGET
    Q_PROPERTY(Kind kind READ kind CONSTANT)
    Q_PROPERTY(int mode READ modeValue CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    enum class Kind { recording, result, error, ready, hint, connectingDevice, processing };
    Q_ENUM(Kind)

    AppStatus() = default;
    static AppStatus recording(RecordingMode mode) { return AppStatus(Kind::recording, mode, {}); }
    static AppStatus result(const QString &text) { return AppStatus(Kind::result, {}, text); }
    static AppStatus error(const QString &message) { return AppStatus(Kind::error, {}, message); }
    static AppStatus ready() { return AppStatus(); }
    static AppStatus hint() { return AppStatus(Kind::hint, {}, {}); }
    static AppStatus connectingDevice() { return AppStatus(Kind::connectingDevice, {}, {}); }
    static AppStatus processing() { return AppStatus(Kind::processing, {}, {}); }

    Kind kind() const { return m_kind; }
    // Meaningful for `recording` only.
    RecordingMode mode() const { return m_mode; }
    int modeValue() const { return static_cast<int>(m_mode); }
    // The text of `error` and `result`.
    QString message() const { return m_message; }

    bool is(Kind kind) const { return m_kind == kind; }
    bool isRecording() const { return m_kind == Kind::recording; }
    bool isError() const { return m_kind == Kind::error; }

    friend bool operator==(const AppStatus &a, const AppStatus &b)
    {
        if (a.m_kind != b.m_kind)
            return false;
        switch (a.m_kind) {
        case Kind::recording:
            return a.m_mode == b.m_mode;
        case Kind::result:
        case Kind::error:
            return a.m_message == b.m_message;
        default:
            return true;
        }
    }
    friend bool operator!=(const AppStatus &a, const AppStatus &b) { return !(a == b); }

private:
    AppStatus(Kind kind, RecordingMode mode, QString message)
        : m_kind(kind)
        , m_mode(mode)
        , m_message(std::move(message))
    { }

    Kind m_kind = Kind::ready;
    RecordingMode m_mode = RecordingMode::transcribe;
    QString m_message;
};

// The main window's tabs, the state of the two chat reply flows and the five features the
// tutorial lets the user practise (in this order).
class AppEnums
{
    Q_GADGET
public:
    enum class MainTab { home, autoChat };
    Q_ENUM(MainTab)
    enum class WeChatStatus { idle, replying };
    Q_ENUM(WeChatStatus)
    enum class TutorialFeature { transcribe, translate, qa, autoReply, instructionReply };
    Q_ENUM(TutorialFeature)
};
using MainTab = AppEnums::MainTab;
using WeChatStatus = AppEnums::WeChatStatus;
using TutorialFeature = AppEnums::TutorialFeature;

// What the controller reports to the tutorial while it is shown.
struct TutorialEvent
{
    enum class Kind { detected, running, completed, failed };
    Kind kind = Kind::detected;
    TutorialFeature feature = TutorialFeature::transcribe;
    // The result text of `completed`, the user message of `failed`.
    QString text;

    static TutorialEvent detected(TutorialFeature f) { return { Kind::detected, f, {} }; }
    static TutorialEvent running(TutorialFeature f) { return { Kind::running, f, {} }; }
    static TutorialEvent completed(TutorialFeature f, const QString &text)
    {
        return { Kind::completed, f, text };
    }
    static TutorialEvent failed(TutorialFeature f, const QString &text) { return { Kind::failed, f, text }; }

    friend bool operator==(const TutorialEvent &a, const TutorialEvent &b)
    {
        return a.kind == b.kind && a.feature == b.feature && a.text == b.text;
    }
};

// The tutorial's handler answers whether it consumed the event; a dictation result it did not
// consume is pasted as usual.
using TutorialEventHandler = std::function<bool(const TutorialEvent &)>;

// The UI text key of a feature's title, as the tutorial's pages and the screen-recording alert
// name it.
inline QString featureTitleKey(TutorialFeature feature)
{
    switch (feature) {
    case TutorialFeature::transcribe:
        return QStringLiteral("voiceToText");
    case TutorialFeature::translate:
        return QStringLiteral("translate");
    case TutorialFeature::qa:
        return QStringLiteral("qa");
    case TutorialFeature::autoReply:
        return QStringLiteral("autoReply");
    case TutorialFeature::instructionReply:
        return QStringLiteral("instructionReply");
    }
    return {};
}

// The feature of a dictation recording mode; `instruction` has none.
inline std::optional<TutorialFeature> tutorialFeature(RecordingMode mode)
{
    switch (mode) {
    case RecordingMode::transcribe:
        return TutorialFeature::transcribe;
    case RecordingMode::translate:
        return TutorialFeature::translate;
    case RecordingMode::qa:
        return TutorialFeature::qa;
    case RecordingMode::instruction:
        return std::nullopt;
    }
    return std::nullopt;
}
