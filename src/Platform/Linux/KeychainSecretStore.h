#pragma once

#include "Platform/SecretStore.h"

#include <atomic>

// Secrets in the Secret Service (GNOME Keyring, KWallet) through QtKeychain, under the service
// name "Dictra". The plain-text fallback of QtKeychain is never used.
class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Dictra"));

    ReadResult read(const QString &name) override;
    bool write(const QString &name, const QString &value, QString *error = nullptr) override;
    bool remove(const QString &name, QString *error = nullptr) override;
    void writeLater(const QString &name, const QString &value,
                    std::function<void(bool ok)> done = {}) override;
    bool isAvailable() const override { return m_available.load(); }

private:
    QString m_service;
    std::atomic_bool m_available{true};
};
