#pragma once

#include "App/Dictation/AppStatus.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <functional>

class AppState;
class Permissions;
class SettingsStore;
class UserDefaults;

// The first-run tutorial: which page shows, how far the current practice has got, the last
// permission probes, and every text the pages compute from that state. The pages only draw it.
//
// While the tutorial is on screen (between appear() and disappear()) it listens to the
// controller's practice events. It takes an event only when it belongs to the practice step on
// screen; anything else goes back to the controller, which then pastes a dictation as usual.
class TutorialModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The tutorial's view is given its model")
    Q_PROPERTY(Page page READ page NOTIFY stepChanged)
    Q_PROPERTY(int feature READ featureValue NOTIFY stepChanged)
    Q_PROPERTY(int currentIndex READ currentIndex NOTIFY stepChanged)
    Q_PROPERTY(StepState stepState READ stepState NOTIFY stepStateChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY stepStateChanged)
    Q_PROPERTY(QString resultText READ resultText NOTIFY resultTextChanged)
    Q_PROPERTY(bool hasAccessibility READ hasAccessibility NOTIFY permissionsChanged)
    Q_PROPERTY(bool hasScreenRecording READ hasScreenRecording NOTIFY permissionsChanged)
    Q_PROPERTY(bool pulse READ pulse NOTIFY pulseChanged)
    Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)
    Q_PROPERTY(bool chinese READ chinese NOTIFY languageChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY stepChanged)
    Q_PROPERTY(QVariantList dots READ dotsValue NOTIFY stepChanged)
    Q_PROPERTY(bool backEnabled READ backEnabled NOTIFY stepChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY textsChanged)
    Q_PROPERTY(QString footerActionTitle READ footerActionTitle NOTIFY textsChanged)
    Q_PROPERTY(QString featureTitle READ featureTitle NOTIFY textsChanged)
    Q_PROPERTY(QString featureSymbol READ featureSymbol NOTIFY stepChanged)
    Q_PROPERTY(QString instruction READ instruction NOTIFY textsChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY textsChanged)
    Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY stepStateChanged)
    Q_PROPERTY(QString resultDisplay READ resultPlaceholderOrText NOTIFY textsChanged)
    Q_PROPERTY(bool showsResult READ showsResult NOTIFY resultTextChanged)
    Q_PROPERTY(QVariantList keyGroups READ keyGroupsValue NOTIFY textsChanged)
    // For the pages: "welcome", "permissions", "practice", "complete" and "waiting", "detected",
    // "running", "success", "failed".
    Q_PROPERTY(QString pageName READ pageName NOTIFY stepChanged)
    Q_PROPERTY(QString stateName READ stateName NOTIFY stepStateChanged)
    // The system orange of the running state and the missing-permission sign.
    Q_PROPERTY(QColor orange READ orange CONSTANT)

public:
    enum class Page { welcome, permissions, practice, complete };
    Q_ENUM(Page)
    enum class StepState { waiting, detected, running, success, failed };
    Q_ENUM(StepState)
    // The look of one progress dot.
    enum class Dot { done, current, upcoming };
    Q_ENUM(Dot)

    // One page of the tutorial: the practice steps carry their feature.
    struct Step
    {
        Page page = Page::welcome;
        TutorialFeature feature = TutorialFeature::transcribe;

        static Step welcome() { return { Page::welcome, TutorialFeature::transcribe }; }
        static Step permissions() { return { Page::permissions, TutorialFeature::transcribe }; }
        static Step practice(TutorialFeature f) { return { Page::practice, f }; }
        static Step complete() { return { Page::complete, TutorialFeature::transcribe }; }
        friend bool operator==(const Step &a, const Step &b)
        {
            return a.page == b.page && (a.page != Page::practice || a.feature == b.feature);
        }
    };

    // What the tutorial works with; every member is set.
    struct Dependencies
    {
        AppState *appState = nullptr;
        Permissions *permissions = nullptr;
        UserDefaults *defaults = nullptr;
        SettingsStore *settings = nullptr;
        std::function<void()> requestAccessibility;
        std::function<void()> requestScreenRecording;
    };

    // The defaults user-defaults key of the finished tutorial.
    static const QString CompletedKey;
    // The order in which the five features are practised.
    static const QList<TutorialFeature> &featureOrder();

    explicit TutorialModel(const Dependencies &dependencies, QObject *parent = nullptr);
    ~TutorialModel() override;

    Step step() const { return m_step; }
    Page page() const { return m_step.page; }
    int featureValue() const { return int(m_step.feature); }
    int currentIndex() const;
    StepState stepState() const { return m_stepState; }
    QString failureMessage() const { return m_failureMessage; }
    QString resultText() const { return m_resultText; }
    bool hasAccessibility() const { return m_hasAccessibility; }
    bool hasScreenRecording() const { return m_hasScreenRecording; }
    bool pulse() const { return m_pulse; }
    bool isShown() const { return m_shown; }
    bool chinese() const;
    QString pageName() const;
    QString stateName() const;
    QColor orange() const { return QColor(0xFF, 0x9F, 0x0A); }

    // "n / 7".
    QString counterText() const;
    QList<Dot> dots() const;
    QVariantList dotsValue() const;
    bool backEnabled() const { return m_step.page != Page::welcome; }
    QString headerTitle() const;
    QString footerActionTitle() const;
    // The title, symbol and instruction of the practice step's feature (the current one).
    QString featureTitle() const;
    QString featureSymbol() const;
    QString instruction() const;
    QString statusText() const;
    QString statusSymbol() const;
    QString resultPlaceholderOrText() const;
    bool showsResult() const { return !m_resultText.isEmpty(); }
    // The captions of the current feature's keys: alternatives, each pressed together. The fn
    // caption names the key that stands in for fn on this machine when one is set.
    QList<QStringList> keyGroups() const;
    QVariantList keyGroupsValue() const;
    // The caption of the fn key: "fn", or the stand-in key set in "linuxFnKey".
    QString fnKeyCaption() const;

    // The controller's event; true while a practice step is on screen, whichever feature the
    // event is of (the result is the tutorial's then, and nothing is pasted). Only the step's
    // own feature changes what the step shows.
    bool handleTutorialEvent(const TutorialEvent &event);

    // On screen: starts afresh at the welcome page, probes the permissions, starts the pulse
    // and listens to the controller. Off screen: stops listening.
    Q_INVOKABLE void appear();
    Q_INVOKABLE void disappear();

    void go(const Step &step);
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void skipCurrentStep();
    void advanceFromFeature(TutorialFeature feature);
    // The "Next" of the current practice step.
    Q_INVOKABLE void advance();
    // The footer's right-hand button.
    Q_INVOKABLE void footerAction();
    // "Start Tutorial" on the welcome page: as skip.
    Q_INVOKABLE void startTutorial();
    // "Continue" on the permissions page and "Review Shortcuts" on the completion page.
    Q_INVOKABLE void goToFirstPractice();
    Q_INVOKABLE void retry();
    Q_INVOKABLE void refreshPermissions();
    Q_INVOKABLE void requestAccessibility();
    Q_INVOKABLE void requestScreenRecording();
    // Writes the completion flag, then asks the host to close.
    Q_INVOKABLE void finishTutorial();

Q_SIGNALS:
    void stepChanged();
    void stepStateChanged();
    void resultTextChanged();
    void permissionsChanged();
    void pulseChanged();
    void shownChanged();
    void languageChanged();
    // Any computed text may read differently.
    void textsChanged();
    // The user finished the tutorial; the host hides it.
    void closeRequested();

private:
    void setStepState(StepState state, const QString &message = {});
    void setResultText(const QString &text);
    void installHandler();
    void clearHandler();

    Dependencies m_deps;
    Step m_step;
    StepState m_stepState = StepState::waiting;
    QString m_failureMessage;
    QString m_resultText;
    bool m_hasAccessibility = false;
    bool m_hasScreenRecording = false;
    bool m_pulse = false;
    bool m_shown = false;
    bool m_handlerInstalled = false;
};
