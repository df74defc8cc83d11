/*
 * Keeps four floating windows in line with the flags of AppState. A one-shot timer or a change
 * signal leads to tick(), which compares what is wanted with what is shown and acts on the
 * differences. The recording pill beats the reply pill, which beats the overlay; the answer window
 * is independent of them. The timer is set again while there is work, otherwise the loop rests
 * until a signal wakes it. The copy prompt's notification takes a separate path that works even
 * when the loop is stopped.
 */
#include "FloatingWindowCoordinator.h"

#include "App/Dictation/AppState.h"
#include "Core/AudioRecorder.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"

using namespace Qt::StringLiterals;

namespace {
const Logger logger(u"AppDelegate");
} // namespace

FloatingWindowCoordinator::FloatingWindowCoordinator(
    AppState &appState, FloatingWindowFactory &factory, Notifier &notifier, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_appState(appState)
    , m_factory(factory)
    , m_clock(clock)
    , m_overlay(factory)
{
    // The recorder is looked up on each call because it may be null or change; no recorder counts
    // as no Bluetooth.
    bluetoothInput = [this] {
        const AudioRecorder *recorder = m_appState.audioRecorder();
        return recorder && recorder->isBluetoothInput();
    };
    // Not kept in m_changeConnections, so stop() leaves it in place.
    connect(&notifier, &Notifier::posted, this,
        [this](const QString &name, const QVariantMap &) { handleNotification(name); });
}

FloatingWindowCoordinator::~FloatingWindowCoordinator()
{
    stop();
}

void FloatingWindowCoordinator::start()
{
    // Drops the old timer and connections first; otherwise a second start() would connect each
    // signal twice.
    stop();
    m_running = true;
    // A change shows at once and wakes a resting loop.
    for (auto signal :
        { &AppState::statusChanged, &AppState::showOverlayChanged, &AppState::showInstructionInputChanged,
            &AppState::showReplyOverlayChanged, &AppState::showQAWindowChanged })
        m_changeConnections.append(connect(&m_appState, signal, this, &FloatingWindowCoordinator::wake));
    // The first pass comes one tick later, even if nothing is asked for yet.
    scheduleNext();
}

// Ends the observing but hides nothing: windows on screen stay there, and their shown flags remain
// for a later start() to continue from.
void FloatingWindowCoordinator::stop()
{
    m_running = false;
    m_looping = false;
    m_timer.cancel();
    for (const QMetaObject::Connection &connection : std::as_const(m_changeConnections))
        disconnect(connection);
    m_changeConnections.clear();
}

void FloatingWindowCoordinator::scheduleNext()
{
    // True while a timer is pending, which keeps wake() from setting a second one.
    m_looping = true;
    m_timer = m_clock.schedule(tickMs, this, [this] {
        m_looping = false;
        tick();
        // All three are checked after the pass: tick() may have led to a stop(), or to a wake()
        // that already set the next timer.
        if (m_running && !m_looping && hasWork())
            scheduleNext();
    });
}

// A pending timer is left alone, so frequent changes do not push back the regular pass. A resting
// loop gets one more pass, after which hasWork() decides.
void FloatingWindowCoordinator::wake()
{
    tick();
    if (m_running && !m_looping)
        scheduleNext();
}

bool FloatingWindowCoordinator::hasWork() const
{
    // The shown flags count as well as the wanted ones: a window whose flag has dropped still
    // needs a pass to hide it.
    return m_overlayShown || m_recordingPillShown || m_replyPillShown || m_answerWindowShown
        || m_appState.showOverlay() || m_appState.showInstructionInput() || m_appState.showReplyOverlay()
        || m_appState.showQAWindow();
}

void FloatingWindowCoordinator::tick()
{
    // Status and window flags are read once at the top, so the decisions below rest on one set of
    // values.
    const AppStatus status = m_appState.status();
    const bool recordingPillWanted = m_appState.showInstructionInput();
    const bool replyFlag = m_appState.showReplyOverlay();
    const bool overlayWanted = m_appState.showOverlay() && !recordingPillWanted && !replyFlag;
    bool replyWanted = replyFlag;

    if (recordingPillWanted) {
        // The recording pill wins over the overlay and the reply pill.
        hideOverlay();
        hidePill(m_replyPill.get(), m_replyPillShown);
        // Placed only when it first appears; while shown, the pill does not follow the cursor.
        if (!m_recordingPillShown)
            showPill(
                m_recordingPill, m_recordingPillShown, FloatingWindowKind::recordingPill, recordingPillSize);
        // hideOverlay() leaves this flag alone. Clearing it here lets the overlay come back
        // through the comparison below once the recording pill goes, if it is still wanted.
        m_overlayShown = false;
        replyWanted = false;
    } else {
        hidePill(m_recordingPill.get(), m_recordingPillShown);
        if (overlayWanted != m_overlayShown) {
            if (overlayWanted) {
                logger(u"Showing overlay"_s);
                const QSize size = overlaySize(status, bluetoothInput());
                m_overlay.show(std::nullopt, size.width(), size.height());
                // After show(): the first showing builds the window the status configures.
                configureOverlay(status);
            } else {
                logger(u"Hiding overlay"_s);
                hideOverlay();
            }
            m_overlayShown = overlayWanted;
        }
    }

    // Remembered even while the overlay is hidden, because showing it configures it with the
    // current status anyway.
    if (status != m_lastStatus) {
        if (overlayWanted)
            configureOverlay(status);
        m_lastStatus = status;
    }

    const bool answerWanted = m_appState.showQAWindow();
    if (answerWanted != m_answerWindowShown) {
        if (answerWanted) {
            showAnswerWindow();
        } else if (m_answerWindow) {
            m_answerWindow->orderOut();
            m_answerWindowShown = false;
        }
    }

    // Decided last, after the recording pill has had its chance to clear replyWanted.
    if (replyWanted) {
        if (!m_replyPillShown)
            showPill(m_replyPill, m_replyPillShown, FloatingWindowKind::replyPill, replyPillSize);
    } else {
        hidePill(m_replyPill.get(), m_replyPillShown);
    }
}

void FloatingWindowCoordinator::configureOverlay(const AppStatus &status)
{
    // Only the error pill takes clicks (its dismiss button).
    if (FloatingWindow *window = m_overlay.window())
        window->setIgnoresMouse(!status.isError());
    // Measured anew for every status: going from ready to error turns 100x36 into 220x44.
    const QSize size = overlaySize(status, bluetoothInput());
    m_overlay.updateSize(size.width(), size.height());
}

void FloatingWindowCoordinator::hideOverlay()
{
    m_overlay.hide();
}

void FloatingWindowCoordinator::showAnswerWindow()
{
    m_answerWindowShown = true; // a window that cannot be built is not tried again until then
    if (!m_answerWindow) {
        m_answerWindow = m_factory.create(FloatingWindowKind::answerWindow);
        if (!m_answerWindow)
            return;
        m_answerWindow->setIgnoresMouse(false);
    }
    // Every opening starts at the usual size in the middle of the screen.
    m_answerWindow->resize(answerWindowSize);
    // Uses the window's own size, so the resize has to come first.
    const auto origin = FloatingPlacement::centredOnScreen(
        m_answerWindow->size(), m_factory.cursorPosition(), m_factory.screens(), m_factory.primaryScreen());
    // With no screen to centre on, the window is still shown, wherever it was.
    if (origin)
        m_answerWindow->move(*origin);
    m_answerWindow->orderFront();
}

// Leaves the shown flag false, so the pill does not count as on screen; showPill() later finds it
// built and only places and raises it.
void FloatingWindowCoordinator::prepareRecordingPill()
{
    buildPill(m_recordingPill, FloatingWindowKind::recordingPill, recordingPillSize);
}

void FloatingWindowCoordinator::buildPill(
    std::unique_ptr<FloatingWindow> &pill, FloatingWindowKind kind, QSize size)
{
    if (pill)
        return;
    // On failure the pointer stays null, so the next call tries again.
    pill = m_factory.create(kind);
    if (!pill)
        return;
    pill->resize(size);
    // The recording pill takes clicks on its buttons; the reply pill never does.
    pill->setIgnoresMouse(kind == FloatingWindowKind::replyPill);
}

void FloatingWindowCoordinator::showPill(
    std::unique_ptr<FloatingWindow> &pill, bool &shown, FloatingWindowKind kind, QSize size)
{
    buildPill(pill, kind, size);
    // The shown flag stays false here, so tick() tries again on its next pass while the pill is
    // wanted.
    if (!pill)
        return;
    // Placed before it is raised, so it does not flash up at its previous spot.
    positionPanel(*pill);
    pill->orderFront();
    shown = true;
}

void FloatingWindowCoordinator::hidePill(FloatingWindow *pill, bool &shown)
{
    // tick() calls this on every pass, so a pill already hidden must cost nothing.
    if (!shown)
        return;
    if (pill)
        pill->orderOut();
    shown = false;
}

void FloatingWindowCoordinator::positionPanel(FloatingWindow &panel)
{
    const auto origin = FloatingPlacement::nearCursor(
        panel.size(), m_factory.cursorPosition(), m_factory.screens(), m_factory.primaryScreen());
    // Without a screen the panel keeps its position.
    if (origin)
        panel.move(*origin);
}

void FloatingWindowCoordinator::handleEscapeKey()
{
    // Only the flag is cleared; the next pass hides the window, so flag and window stay in step.
    if (m_answerWindowShown && m_answerWindow && m_answerWindow->isVisible())
        m_appState.setShowQAWindow(false);
}

void FloatingWindowCoordinator::handleNotification(const QString &name)
{
    if (name != Notifications::PasteTargetPromptWillShow)
        return;
    // The copy panel comes up: get the overlay and the reply pill out of its way at once.
    m_appState.setShowOverlay(false);
    // Cleared after the overlay flag: the other way round, a pass between the two would see the
    // overlay wanted with no reply pill in its way, and show it. Both flags go before the windows,
    // or a pass could bring them back.
    m_appState.setShowReplyOverlay(false);
    hideOverlay();
    hidePill(m_replyPill.get(), m_replyPillShown);
}
