#include "QmlFloatingWindows.h"

#include "App/Dictation/AppState.h"
#include "App/Windows/FloatingWindowCoordinator.h"
#include "Core/KeyListener.h"
#include "FirstFrame.h"
#include "FloatingViewModel.h"
#include "Platform/FloatingWindowSupport.h"
#include "Platform/PointerHint.h"
#include "QAResultModel.h"
#include "Utils/Log.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMetaProperty>
#include <QPainterPath>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include <algorithm>

using namespace Qt::StringLiterals;

QmlFloatingWindow::QmlFloatingWindow(
    FloatingWindowKind kind, QQuickView *view, FloatingWindowSupport &support, QObject *owned)
    : m_kind(kind)
    , m_view(view)
    , m_support(support)
{
    if (owned)
        owned->setParent(this);
    // The clickable parts and the outline move with the layout: follow them.
    followRootProperty("clickableRects", "applyInputRegion()");
    followRootProperty("visibleOutline", "applyVisibleRegion()");
    connect(&m_support.compositingWatch(), &CompositingWatch::compositingChanged, this,
        &QmlFloatingWindow::applyVisibleRegion);
    if (m_view && m_kind != FloatingWindowKind::answerWindow) {
        // The pills draw their own soft shadow inside their window; a compositing manager's
        // shadow would outline the whole window as a grey box.
        m_support.castNoShadow(m_view->winId());
        // They bypass the window manager and keep what they are given once: given here, while
        // the window is built, it costs the first showing nothing.
        m_support.setOnAllDesktops(m_view->winId());
    }
}

void QmlFloatingWindow::followRootProperty(const char *name, const char *slot)
{
    QQuickItem *root = m_view ? m_view->rootObject() : nullptr;
    if (!root)
        return;
    const int index = root->metaObject()->indexOfProperty(name);
    if (index < 0)
        return;
    const QMetaProperty property = root->metaObject()->property(index);
    if (property.hasNotifySignal())
        QMetaObject::connect(root, property.notifySignalIndex(), this, metaObject()->indexOfSlot(slot));
}

QmlFloatingWindow::~QmlFloatingWindow()
{
    if (m_view && m_view->handle())
        m_support.stopKeepingAbove(m_view->winId());
    delete m_view;
}

QSize QmlFloatingWindow::size() const
{
    return m_view ? m_view->size() : QSize();
}

void QmlFloatingWindow::resize(QSize size)
{
    if (!m_view)
        return;
    m_view->resize(size);
    // A hidden view passes its size on to its root item only when it is shown again; a reused
    // window lays its new content out for the new size at once.
    if (QQuickItem *root = m_view->rootObject())
        root->setSize(size);
    applyInputRegion();
    applyVisibleRegion();
}

QPoint QmlFloatingWindow::position() const
{
    return m_view ? m_view->position() : QPoint();
}

void QmlFloatingWindow::move(QPoint topLeft)
{
    if (m_view)
        m_view->setPosition(topLeft);
}

void QmlFloatingWindow::orderFront()
{
    if (!m_view)
        return;
    // Read by the window manager at mapping, and dropped when it withdraws a window it
    // manages (the pills have theirs from the start).
    if (!m_view->isVisible() && m_kind == FloatingWindowKind::answerWindow)
        m_support.setOnAllDesktops(m_view->winId());
    m_view->show();
    m_view->raise();
    if (m_kind == FloatingWindowKind::answerWindow)
        m_view->requestActivate();
    else
        m_support.keepAbove(m_view->winId());
    applyInputRegion();
    applyVisibleRegion();
}

void QmlFloatingWindow::orderOut()
{
    if (!m_view)
        return;
    m_support.stopKeepingAbove(m_view->winId());
    m_view->hide();
}

bool QmlFloatingWindow::isVisible() const
{
    return m_view && m_view->isVisible();
}

void QmlFloatingWindow::setIgnoresMouse(bool ignores)
{
    if (m_ignoresMouse == ignores)
        return;
    m_ignoresMouse = ignores;
    applyInputRegion();
}

void QmlFloatingWindow::applyInputRegion()
{
    if (!m_view)
        return;
    const WId id = m_view->winId();
    if (m_ignoresMouse) {
        m_support.setInputRegion(id, QRegion());
        return;
    }
    // The view names the parts that take clicks; without such a list the whole window does.
    QQuickItem *root = m_view->rootObject();
    const QVariant rects = root ? root->property("clickableRects") : QVariant();
    if (!rects.isValid()) {
        m_support.clearInputRegion(id);
        return;
    }
    QRegion region;
    for (const QVariant &value : rects.toList()) {
        const QRectF rect = value.toRectF();
        if (!rect.isEmpty())
            region += rect.toAlignedRect();
    }
    m_support.setInputRegion(id, region);
}

namespace {
// The union of the view's rounded rectangles ({x, y, width, height, radius} in view points),
// in device pixels.
QRegion outlineRegion(const QVariantList &outline, qreal scale)
{
    QRegion region;
    for (const QVariant &value : outline) {
        const QVariantMap shape = value.toMap();
        const QRectF rect(shape.value(u"x"_s).toReal() * scale, shape.value(u"y"_s).toReal() * scale,
            shape.value(u"width"_s).toReal() * scale, shape.value(u"height"_s).toReal() * scale);
        if (rect.isEmpty())
            continue;
        const qreal radius
            = std::min(shape.value(u"radius"_s).toReal() * scale, std::min(rect.width(), rect.height()) / 2);
        QPainterPath path;
        path.addRoundedRect(rect, radius, radius);
        region += QRegion(path.toFillPolygon().toPolygon());
    }
    return region;
}
} // namespace

void QmlFloatingWindow::applyVisibleRegion()
{
    if (!m_view)
        return;
    // A compositing manager draws the clear parts as clear, the shadow included.
    QQuickItem *root = m_view->rootObject();
    const QVariant outline = root ? root->property("visibleOutline") : QVariant();
    const WId id = m_view->winId();
    if (m_support.isCompositing() || !outline.isValid()) {
        m_support.clearVisibleRegion(id);
        return;
    }
    m_support.setVisibleRegion(id, outlineRegion(outline.toList(), m_view->devicePixelRatio()));
}

QmlFloatingWindowFactory::QmlFloatingWindowFactory(QQmlEngine &engine, AppState &appState,
    SettingsStore &settings, Clipboard &clipboard, FloatingWindowSupport &support, Clock &clock)
    : m_engine(engine)
    , m_appState(appState)
    , m_clipboard(clipboard)
    , m_support(support)
    , m_clock(clock)
    , m_viewModel(std::make_unique<FloatingViewModel>(appState, settings))
{ }

QmlFloatingWindowFactory::~QmlFloatingWindowFactory() = default;

std::unique_ptr<FloatingWindow> QmlFloatingWindowFactory::create(FloatingWindowKind kind)
{
    QString file;
    QVariantMap properties;
    QObject *owned = nullptr;
    switch (kind) {
    case FloatingWindowKind::statusOverlay:
        file = u"OverlayPanel.qml"_s;
        break;
    case FloatingWindowKind::recordingPill:
        file = u"InstructionInputView.qml"_s;
        break;
    case FloatingWindowKind::replyPill:
        file = u"ReplyOverlayView.qml"_s;
        break;
    case FloatingWindowKind::answerWindow: {
        file = u"QAResultView.qml"_s;
        auto *model = new QAResultModel(m_appState, m_clipboard, m_clock);
        QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
        properties.insert(u"qa"_s, QVariant::fromValue(model));
        owned = model;
        break;
    }
    }
    if (kind != FloatingWindowKind::answerWindow) {
        QJSEngine::setObjectOwnership(m_viewModel.get(), QJSEngine::CppOwnership);
        properties.insert(u"viewModel"_s, QVariant::fromValue(m_viewModel.get()));
    }

    auto *view = new QQuickView(&m_engine, nullptr);
    QSurfaceFormat format = view->format();
    format.setAlphaBufferSize(8);
    view->setFormat(format);
    view->setColor(Qt::transparent);
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    Qt::WindowFlags flags = Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if (kind == FloatingWindowKind::answerWindow) {
        flags |= Qt::Window;
        view->setMinimumSize(QSize(400, 200));
        view->setTitle(u"Dictra"_s);
    } else {
        // Window managers keep even their "above" layer under a focused full-screen window: the
        // pills bypass the window manager, so they stack where they are raised, above it.
        flags |= Qt::Tool | Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint;
    }
    view->setFlags(flags);
    view->setInitialProperties(properties);
    view->setSource(QUrl(u"qrc:/Dictra/UI/Overlay/"_s + file));
    if (view->status() != QQuickView::Ready || !view->rootObject()) {
        QStringList errors;
        for (const QQmlError &error : view->errors())
            errors.append(error.toString());
        Log::write(u"AppDelegate", u"A floating window could not be built: "_s + errors.join(u"; "_s));
        delete view;
        delete owned;
        return nullptr;
    }
    return std::make_unique<QmlFloatingWindow>(kind, view, m_support, owned);
}

QList<ScreenArea> QmlFloatingWindowFactory::screens() const
{
    QList<ScreenArea> areas;
    for (QScreen *screen : QGuiApplication::screens())
        areas.append(ScreenArea { screen->geometry(), screen->availableGeometry() });
    return areas;
}

int QmlFloatingWindowFactory::primaryScreen() const
{
    return int(QGuiApplication::screens().indexOf(QGuiApplication::primaryScreen()));
}

QPoint QmlFloatingWindowFactory::cursorPosition() const
{
    // In answer to a key, where the key's event found the pointer: no round trip to the X
    // server before the window shows. Its pixels are the screens' own, which are Qt's only
    // where no screen is scaled.
    if (const auto hint = PointerHint::current()) {
        const QList<QScreen *> screens = QGuiApplication::screens();
        if (std::all_of(
                screens.begin(), screens.end(), [](QScreen *s) { return s->devicePixelRatio() == 1.0; }))
            return *hint;
    }
    return QCursor::pos();
}

QmlFloatingWindows::QmlFloatingWindows(QQmlApplicationEngine &engine, AppState &appState,
    SettingsStore &settings, Clipboard &clipboard, FloatingWindowSupport &support, Notifier &notifier)
    : m_engine(engine)
    , m_appState(appState)
    , m_settings(settings)
    , m_clipboard(clipboard)
    , m_support(support)
    , m_notifier(notifier)
{ }

QmlFloatingWindows::~QmlFloatingWindows() = default;

void QmlFloatingWindows::createOverlayController()
{
    if (m_coordinator)
        return;
    m_factory = std::make_unique<QmlFloatingWindowFactory>(
        m_engine, m_appState, m_settings, m_clipboard, m_support);
    m_coordinator = std::make_unique<FloatingWindowCoordinator>(m_appState, *m_factory, m_notifier);
}

void QmlFloatingWindows::startObserving()
{
    if (!m_coordinator)
        return;
    m_coordinator->start();
    // The recording pill is built ahead of the first fn tap, which then shows it without
    // waiting for it to be built: as soon as the main window has drawn, so that a tap in the
    // first second after the start finds it built too.
    runAfterFirstFrame(windowsOf(m_engine), m_coordinator.get(),
        [coordinator = m_coordinator.get()] { coordinator->prepareRecordingPill(); });
}

// Esc reaches us through the key listener's cancel: the answer window closes, then the
// controller's cancel runs as before.
void QmlFloatingWindows::setupEscMonitor()
{
    KeyListener *listener = m_appState.keyListener();
    if (!listener || !m_coordinator)
        return;
    listener->onCancel = [coordinator = m_coordinator.get(), previous = listener->onCancel] {
        coordinator->handleEscapeKey();
        if (previous)
            previous();
    };
}

void QmlFloatingWindows::stopObserving()
{
    if (m_coordinator)
        m_coordinator->stop();
}
