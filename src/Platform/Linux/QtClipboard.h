#pragma once

#include "Platform/Clipboard.h"

#include <QObject>

#include <atomic>
#include <memory>

class X11Connection;

// The desktop clipboard through Qt (which serves our data when others ask for it), with a
// counter of its changes; the owner of the primary selection through X-Resource.
class QtClipboard : public QObject, public Clipboard
{
    Q_OBJECT
public:
    explicit QtClipboard(X11Connection *connection, QObject *parent = nullptr);

    quint64 changeCount() const override { return m_count; }
    Snapshot snapshot() override;
    void restore(const Snapshot &snapshot) override;
    void setText(const QString &text) override;
    bool textWasRead() const override;
    QString text() override;
    QString selectionText() override;
    qint64 selectionOwnerPid() override;

private:
    X11Connection *m_x;
    quint64 m_count = 0;
    std::shared_ptr<std::atomic_bool> m_textRead = std::make_shared<std::atomic_bool>(true);
};
