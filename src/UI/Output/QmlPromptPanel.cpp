/*
 * Drives a window built from QML as a prompt panel, passing its two click signals on as the
 * panel's own. If the build fails the panel exists without a window: showAt returns false and the
 * other calls do nothing.
 */
#include "QmlPromptPanel.h"

#include "Utils/Log.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

QmlPromptPanel::QmlPromptPanel(QQmlEngine &engine, const QString &displayText, QObject *parent)
    : PromptPanel(parent)
{
    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Dictra/UI/Output/PasteTargetPanel.qml")));
    QObject *object
        = component.createWithInitialProperties({ { QStringLiteral("displayText"), displayText } });
    m_window = qobject_cast<QQuickWindow *>(object);
    if (!m_window) {
        Log::write(u"OutputManager",
            QStringLiteral("The copy prompt could not be built: ") + component.errorString());
        // An object that was built but is no window has no other owner; deleting null is harmless.
        delete object;
        return;
    }
    // The signals are declared in QML, so they can be connected by name only.
    connect(m_window, SIGNAL(copyClicked()), this, SIGNAL(copyRequested()));
    connect(m_window, SIGNAL(closeClicked()), this, SIGNAL(closeRequested()));
}

QmlPromptPanel::~QmlPromptPanel()
{
    // Null if the window is already gone, which delete accepts.
    delete m_window;
}

bool QmlPromptPanel::showAt(QPoint topLeft)
{
    if (!m_window)
        return false;
    m_window->setPosition(topLeft);
    m_window->show(); // shown, never activated: the application in front keeps the focus
    return true;
}

void QmlPromptPanel::close()
{
    if (m_window)
        m_window->close();
}

void QmlPromptPanel::setDidCopy(bool didCopy)
{
    if (m_window)
        m_window->setProperty("didCopy", didCopy);
}

PromptPanel *QmlPromptPanelFactory::create(const QString &text, const QString &displayText)
{
    Q_UNUSED(text)
    return new QmlPromptPanel(m_engine, displayText);
}
