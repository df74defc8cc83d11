/*
 * Runs the tutorial as a small state machine: a step (page and feature), the state of the practice
 * on it, and the last result text. Navigation goes through go(), which resets the practice, while
 * controller events move the state and text of the step on screen. The setters signal only real
 * changes, and the constructor chains those signals to textsChanged so that bound texts are read
 * again. appear() must run before events arrive, and disappear() or the destructor ends the
 * listening.
 */
#include "TutorialModel.h"

#include "App/Dictation/AppState.h"
#include "Core/L.h"
#include "Core/SettingsStore.h"
#include "Platform/KeyCodes.h"
#include "Platform/Permissions.h"
#include "Platform/UserDefaults.h"

#include <QMetaEnum>

namespace {

// The last page counts as the last practice step's place: seven dots, counter up to 7.
constexpr int DotCount = 7;

int orderPosition(TutorialFeature feature)
{
    // The result is -1 for a feature missing from the order; callers check for that or clamp it.
    return int(TutorialModel::featureOrder().indexOf(feature));
}

QString instructionKey(TutorialFeature feature)
{
    switch (feature) {
    case TutorialFeature::transcribe:
        return QStringLiteral("tutorialInstructionTranscribe");
    case TutorialFeature::translate:
        return QStringLiteral("tutorialInstructionTranslate");
    case TutorialFeature::qa:
        return QStringLiteral("tutorialInstructionQa");
    case TutorialFeature::autoReply:
        return QStringLiteral("tutorialInstructionAutoReply");
    case TutorialFeature::instructionReply:
        return QStringLiteral("tutorialInstructionInstructionReply");
    }
    return {};
}

} // namespace

const QString TutorialModel::CompletedKey = QStringLiteral("dictra.onboarding.completed.v1");

const QList<TutorialFeature> &TutorialModel::featureOrder()
{
    // This list alone decides the dot a feature lights and its neighbours for back and next.
    // currentIndex() and DotCount assume it has five entries.
    static const QList<TutorialFeature> order { TutorialFeature::transcribe, TutorialFeature::autoReply,
        TutorialFeature::instructionReply, TutorialFeature::translate, TutorialFeature::qa };
    return order;
}

TutorialModel::TutorialModel(const Dependencies &dependencies, QObject *parent)
    : QObject(parent)
    , m_deps(dependencies)
{
    // languageChanged serves only the chinese property; the translated texts are bound to
    // textsChanged, so both are needed.
    connect(m_deps.settings, &SettingsStore::appLanguageChanged, this, [this] {
        Q_EMIT languageChanged();
        Q_EMIT textsChanged();
    });
    // Every computed text follows the state it reads.
    connect(this, &TutorialModel::stepChanged, this, &TutorialModel::textsChanged);
    connect(this, &TutorialModel::stepStateChanged, this, &TutorialModel::textsChanged);
    connect(this, &TutorialModel::resultTextChanged, this, &TutorialModel::textsChanged);
}

TutorialModel::~TutorialModel()
{
    // AppState is used here only if the handler is still installed, so it must outlive a model
    // that is on screen.
    clearHandler();
}

bool TutorialModel::chinese() const
{
    return m_deps.settings->appLanguage() == AppLanguage::zh;
}

QString TutorialModel::pageName() const
{
    // The string is the enumerator's own spelling, so renaming a Page value changes what the pages
    // receive.
    return QString::fromLatin1(QMetaEnum::fromType<Page>().valueToKey(int(m_step.page)));
}

QString TutorialModel::stateName() const
{
    return QString::fromLatin1(QMetaEnum::fromType<StepState>().valueToKey(int(m_stepState)));
}

int TutorialModel::currentIndex() const
{
    switch (m_step.page) {
    case Page::welcome:
        return 0;
    case Page::permissions:
        return 1;
    case Page::practice:
        // Practice follows the two opening pages: translate is at position 3, so its index is 5
        // and the counter reads "6 / 7". A feature missing from the order counts as the first.
        return 2 + std::max(0, orderPosition(m_step.feature));
    case Page::complete:
        return 6;
    }
    return 0;
}

QString TutorialModel::counterText() const
{
    // The last practice step and the final page both have index 6, so both read "7 / 7".
    return QStringLiteral("%1 / %2").arg(std::min(currentIndex() + 1, DotCount)).arg(DotCount);
}

QList<TutorialModel::Dot> TutorialModel::dots() const
{
    QList<Dot> out;
    const int index = currentIndex();
    // At index 2 the dots are two done, one current and four upcoming. On the final page the
    // seventh dot is current, not done.
    for (int i = 0; i < DotCount; ++i)
        out.append(i < index ? Dot::done : i == index ? Dot::current : Dot::upcoming);
    return out;
}

QVariantList TutorialModel::dotsValue() const
{
    QVariantList out;
    for (Dot dot : dots())
        out.append(int(dot));
    return out;
}

QString TutorialModel::headerTitle() const
{
    switch (m_step.page) {
    case Page::welcome:
        return L::text(u"tutorialTitleWelcome", m_deps.settings->appLanguage());
    case Page::permissions:
        return L::text(u"tutorialTitlePermissions", m_deps.settings->appLanguage());
    case Page::practice:
        return L::text(u"tutorialTitlePractice", m_deps.settings->appLanguage());
    case Page::complete:
        return L::text(u"tutorialDone", m_deps.settings->appLanguage());
    }
    return {};
}

QString TutorialModel::footerActionTitle() const
{
    const AppLanguage language = m_deps.settings->appLanguage();
    if (m_step.page == Page::complete)
        return L::text(u"tutorialClose", language);
    // These conditions match footerAction(); change both together so that the label fits what the
    // button does.
    if (m_step.page == Page::practice && m_stepState == StepState::success)
        return L::text(u"tutorialNext", language);
    return L::text(u"tutorialSkipStep", language);
}

QString TutorialModel::featureTitle() const
{
    return L::text(featureTitleKey(m_step.feature), m_deps.settings->appLanguage());
}

QString TutorialModel::featureSymbol() const
{
    switch (m_step.feature) {
    case TutorialFeature::transcribe:
        return QStringLiteral("mic.fill");
    case TutorialFeature::translate:
        return QStringLiteral("globe");
    case TutorialFeature::qa:
        return QStringLiteral("questionmark.circle.fill");
    case TutorialFeature::autoReply:
        return QStringLiteral("arrowshape.turn.up.left.fill");
    case TutorialFeature::instructionReply:
        return QStringLiteral("text.bubble.fill");
    }
    return {};
}

QString TutorialModel::instruction() const
{
    return KeyCodes::withFnKeyNamed(
        L::text(instructionKey(m_step.feature), m_deps.settings->appLanguage()), fnKeyCaption());
}

QString TutorialModel::statusText() const
{
    const AppLanguage language = m_deps.settings->appLanguage();
    switch (m_stepState) {
    case StepState::waiting:
        return L::text(u"tutorialStatusWaiting", language);
    case StepState::detected:
        return L::text(u"tutorialStatusDetected", language);
    case StepState::running:
        return L::text(u"tutorialStatusRunning", language);
    case StepState::success:
        return L::text(u"tutorialDone", language);
    case StepState::failed:
        return L::text(u"tutorialStatusFailed", language);
    }
    return {};
}

QString TutorialModel::statusSymbol() const
{
    switch (m_stepState) {
    case StepState::waiting:
        return QStringLiteral("keyboard");
    case StepState::detected:
        return QStringLiteral("hand.tap.fill");
    case StepState::running:
        return QStringLiteral("ellipsis");
    case StepState::success:
        return QStringLiteral("checkmark");
    case StepState::failed:
        return QStringLiteral("xmark");
    }
    return {};
}

QString TutorialModel::resultPlaceholderOrText() const
{
    // A result wins over the placeholder in every state, so text that is still held stays visible
    // after a later failure or a retry.
    if (!m_resultText.isEmpty())
        return m_resultText;
    const AppLanguage language = m_deps.settings->appLanguage();
    switch (m_stepState) {
    case StepState::detected:
    case StepState::running:
        return L::text(u"tutorialPlaceholderWorking", language);
    case StepState::waiting:
    // Success gets here only when the completed event carried no text.
    case StepState::success:
        return L::format(L::text(u"tutorialPlaceholderAfter", language), { featureTitle() });
    case StepState::failed:
        return L::text(u"tutorialPlaceholderFailed", language);
    }
    return {};
}

QString TutorialModel::fnKeyCaption() const
{
    return KeyCodes::fnKeyCaption(*m_deps.defaults);
}

QList<QStringList> TutorialModel::keyGroups() const
{
    const QString fn = fnKeyCaption();
    switch (m_step.feature) {
    case TutorialFeature::transcribe:
        return { { fn } };
    case TutorialFeature::translate:
        return { { fn, QStringLiteral("Shift") }, { fn, QStringLiteral("T") } };
    case TutorialFeature::qa:
        return { { fn, QStringLiteral("Q") } };
    case TutorialFeature::autoReply:
        return { { fn, QStringLiteral("R") } };
    case TutorialFeature::instructionReply:
        return { { fn, QStringLiteral("I") } };
    }
    return {};
}

QVariantList TutorialModel::keyGroupsValue() const
{
    QVariantList out;
    // Each group is wrapped as one value, so QML gets a list of lists: translate gives two entries
    // of two captions, not four captions in a row.
    for (const QStringList &group : keyGroups())
        out.append(QVariant(group));
    return out;
}

// --- controller events ----------------------------------------------------------------------

bool TutorialModel::handleTutorialEvent(const TutorialEvent &event)
{
    // The welcome, permissions and final pages leave every result to be pasted as usual.
    if (m_step.page != Page::practice)
        return false;
    // Another feature's result (a page the user skipped, fn+Shift on the dictation page) is
    // taken all the same: while the user practises, nothing lands in the application in front.
    if (m_step.feature != event.feature)
        return true;
    // The event sets the state whatever it was before, so pressing the keys again after a failure
    // restarts the step without retry().
    switch (event.kind) {
    case TutorialEvent::Kind::detected:
        setStepState(StepState::detected);
        break;
    case TutorialEvent::Kind::running:
        setStepState(StepState::running);
        break;
    case TutorialEvent::Kind::completed:
        // The text is set before the state, so whoever reacts to success can already read the
        // result.
        setResultText(event.text);
        setStepState(StepState::success);
        break;
    case TutorialEvent::Kind::failed:
        // For a failure the event's text is the error message; it goes to failureMessage and
        // leaves the result text alone.
        setStepState(StepState::failed, event.text);
        break;
    }
    return true;
}

void TutorialModel::installHandler()
{
    // The handler acts on this live model; should the controller outlive it, events find no
    // one and go their usual way.
    const QPointer<TutorialModel> self(this);
    // A handler whose model is gone returns false, the same answer as for an event the tutorial
    // does not take.
    m_deps.appState->setTutorialEventHandler(
        [self](const TutorialEvent &event) { return self && self->handleTutorialEvent(event); });
    m_handlerInstalled = true;
}

void TutorialModel::clearHandler()
{
    // A model that never installed a handler must not clear one, or destroying it would remove the
    // handler of another model on the same AppState.
    if (!m_handlerInstalled)
        return;
    m_handlerInstalled = false;
    m_deps.appState->setTutorialEventHandler({});
}

// --- page flow -------------------------------------------------------------------------------

void TutorialModel::appear()
{
    // The reset comes before shownChanged, so a tutorial opened again does not first show the page
    // it was closed on.
    go(Step::welcome());
    refreshPermissions();
    if (!m_pulse) {
        m_pulse = true;
        Q_EMIT pulseChanged();
    }
    // Listening starts on the welcome page, where events are still declined; they are taken from
    // the first practice step on.
    installHandler();
    if (!m_shown) {
        m_shown = true;
        Q_EMIT shownChanged();
    }
}

void TutorialModel::disappear()
{
    // The step is kept as it is; the next appear() resets it. Results that arrive from now on are
    // no longer held back by the tutorial.
    clearHandler();
    if (m_shown) {
        m_shown = false;
        Q_EMIT shownChanged();
    }
}

void TutorialModel::go(const Step &step)
{
    // Compared before m_step is overwritten. Going to the step already on screen still resets its
    // state and result, but sends no stepChanged.
    const bool stepDiffers = !(m_step == step);
    m_step = step;
    // Both setters may signal at once, so m_step is already the new one here: their listeners must
    // not read the old page with the new state.
    setStepState(StepState::waiting);
    setResultText(QString());
    if (stepDiffers)
        Q_EMIT stepChanged();
}

void TutorialModel::goBack()
{
    switch (m_step.page) {
    case Page::welcome:
        return;
    case Page::permissions:
        go(Step::welcome());
        return;
    case Page::practice: {
        const int position = orderPosition(m_step.feature);
        if (position < 0)
            return;
        // From translate, position 3, back leads to instructionReply at 2; from the first feature
        // it leads to the permissions page, where the grants may have changed meanwhile.
        if (position == 0) {
            go(Step::permissions());
            refreshPermissions();
        } else {
            go(Step::practice(featureOrder().at(position - 1)));
        }
        return;
    }
    case Page::complete:
        // The last practice opens in the waiting state, without its earlier result.
        go(Step::practice(featureOrder().isEmpty() ? TutorialFeature::qa : featureOrder().last()));
        return;
    }
}

void TutorialModel::skipCurrentStep()
{
    switch (m_step.page) {
    case Page::welcome:
        go(Step::permissions());
        refreshPermissions();
        return;
    case Page::permissions:
        // The first feature is written out here and in goToFirstPractice(); if featureOrder()
        // begins with another one, both must change with it.
        go(Step::practice(TutorialFeature::transcribe));
        return;
    case Page::practice:
        advanceFromFeature(m_step.feature);
        return;
    case Page::complete:
        finishTutorial();
        return;
    }
}

void TutorialModel::advanceFromFeature(TutorialFeature feature)
{
    // A call for a feature that is no longer on screen does nothing, so a late call cannot skip
    // the step that followed it.
    if (m_step.page != Page::practice || m_step.feature != feature)
        return;
    const int position = orderPosition(feature);
    if (position < 0)
        return;
    // From translate, 3 + 1 < 5 leads to qa; from qa, 4 + 1 is not below 5, so the final page
    // comes next.
    if (position + 1 < featureOrder().size())
        go(Step::practice(featureOrder().at(position + 1)));
    else
        go(Step::complete());
}

void TutorialModel::advance()
{
    if (m_step.page == Page::practice)
        advanceFromFeature(m_step.feature);
}

void TutorialModel::footerAction()
{
    if (m_step.page == Page::practice && m_stepState == StepState::success)
        advanceFromFeature(m_step.feature);
    else
        skipCurrentStep();
}

void TutorialModel::startTutorial()
{
    // A second call finds the permissions page and does nothing, so a double click does not skip
    // it.
    if (m_step.page == Page::welcome)
        skipCurrentStep();
}

void TutorialModel::goToFirstPractice()
{
    go(Step::practice(TutorialFeature::transcribe));
}

void TutorialModel::retry()
{
    // The step and result text stay; setStepState() clears the failure message, as the new state
    // is not failed.
    setStepState(StepState::waiting);
}

void TutorialModel::refreshPermissions()
{
    const bool accessibility = m_deps.permissions->accessibilityTrusted();
    const bool screenRecording = m_deps.permissions->screenRecordingGranted();
    // Nothing is signalled while both answers stay the same, so this can be called repeatedly.
    // Both fields start false, so a first probe that finds neither permission is silent too.
    if (accessibility == m_hasAccessibility && screenRecording == m_hasScreenRecording)
        return;
    m_hasAccessibility = accessibility;
    m_hasScreenRecording = screenRecording;
    Q_EMIT permissionsChanged();
}

void TutorialModel::requestAccessibility()
{
    // Calling an empty std::function would throw. The request does not update hasAccessibility;
    // the next refreshPermissions() does.
    if (m_deps.requestAccessibility)
        m_deps.requestAccessibility();
}

void TutorialModel::requestScreenRecording()
{
    if (m_deps.requestScreenRecording)
        m_deps.requestScreenRecording();
}

void TutorialModel::finishTutorial()
{
    // The flag is written first, so a host reacting to the signal already finds the tutorial
    // completed. The handler stays installed until disappear().
    m_deps.defaults->setValue(CompletedKey, true);
    Q_EMIT closeRequested();
}

void TutorialModel::setStepState(StepState state, const QString &message)
{
    // A message is kept only with the failed state, so failureMessage is empty in the others. A
    // second failure with a different message still signals, because both values are compared.
    const QString failure = state == StepState::failed ? message : QString();
    if (m_stepState == state && m_failureMessage == failure)
        return;
    m_stepState = state;
    m_failureMessage = failure;
    Q_EMIT stepStateChanged();
}

void TutorialModel::setResultText(const QString &text)
{
    if (m_resultText == text)
        return;
    m_resultText = text;
    Q_EMIT resultTextChanged();
}
