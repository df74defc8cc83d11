#pragma once

#include <QObject>
#include <QPoint>
#include <QString>

// The panel on screen; the view layer makes it.
class PromptPanel : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // False when the panel could not be shown; the prompt then ends at once.
    virtual bool showAt(QPoint topLeft) = 0;
    virtual void close() = 0;
    virtual void setDidCopy(bool didCopy) = 0;

Q_SIGNALS:
    void copyRequested();
    void closeRequested();
};

// Makes the panel for a result text (the view layer installs one).
class PromptPanelFactory
{
public:
    virtual ~PromptPanelFactory() = default;
    virtual PromptPanel *create(const QString &text, const QString &displayText) = 0;
};
