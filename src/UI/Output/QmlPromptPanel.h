/*
 * Declares a prompt panel that owns its QML window, and the factory that makes such panels with
 * one shared engine.
 */
#pragma once

#include "Core/PasteTargetPrompt.h"

#include <QPointer>
#include <QQuickWindow>

class QQmlEngine;
class QQuickWindow;

// The copy prompt's panel, drawn by PasteTargetPanel.qml.
class QmlPromptPanel : public PromptPanel
{
    Q_OBJECT
public:
    QmlPromptPanel(QQmlEngine &engine, const QString &displayText, QObject *parent = nullptr);
    ~QmlPromptPanel() override;

    bool showAt(QPoint topLeft) override;
    void close() override;
    void setDidCopy(bool didCopy) override;

    QQuickWindow *window() const { return m_window; }

private:
    // Becomes null by itself if the window is destroyed elsewhere, so check it before use.
    QPointer<QQuickWindow> m_window;
};

class QmlPromptPanelFactory : public PromptPanelFactory
{
public:
    explicit QmlPromptPanelFactory(QQmlEngine &engine)
        : m_engine(engine)
    { }
    PromptPanel *create(const QString &text, const QString &displayText) override;

private:
    // Held by reference: the engine must outlive the factory.
    QQmlEngine &m_engine;
};
