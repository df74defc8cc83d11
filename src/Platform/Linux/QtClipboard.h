#pragma once

#include "Platform/Clipboard.h"

#include <QObject>

#include <atomic>
#include <memory>

class X11Connection;

// The desktop clipboard through Qt (which serves our data when others ask for it), with a
// counter of its changes; the owner of the primary selection through X-Resource. Before Qt
// reads another client's clipboard (and would wait seconds for a hung one, with the GUI thread
// stopped), the owner must answer a short question on our own connection within a bound.
class QtClipboard : public QObject, public Clipboard
{
    Q_OBJECT
public:
    // How long another client may take to say what its clipboard holds.
    static constexpr int ownerAnswerBoundMs = 300;

    explicit QtClipboard(X11Connection *connection, QObject *parent = nullptr);
    ~QtClipboard() override;

    quint64 changeCount() const override { return m_count; }
    Snapshot snapshot() override;
    void restore(const Snapshot &snapshot) override;
    void setText(const QString &text) override;
    bool textWasRead() const override;
    QString text() override;
    QString selectionText() override;
    qint64 selectionOwnerPid() override;

private:
    // False when the selection's owner is another client that did not answer within the bound.
    bool ownerAnswers(bool primary);

    X11Connection *m_x;
    uint32_t m_probeWindow = 0;
    uint32_t m_clipboardAtom = 0;
    uint32_t m_targetsAtom = 0;
    uint32_t m_probeAtom = 0;
    quint64 m_count = 0;
    std::shared_ptr<std::atomic_bool> m_textRead = std::make_shared<std::atomic_bool>(true);
};
