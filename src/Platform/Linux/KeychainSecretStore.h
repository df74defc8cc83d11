#pragma once

#include "Platform/SecretStore.h"

#include <chrono>
#include <memory>

namespace QKeychain {
class Job;
}

// Secrets in the Secret Service (GNOME Keyring, KWallet) through QtKeychain, under the service
// name "Dictra". The plain-text fallback of QtKeychain is never used.
//
// A waiting call gives the keychain `bound` to answer. A service that does not answer in time
// (hung, or waiting on an unlock prompt) counts as no keychain for the rest of the run: later
// calls fail at once, so start-up pays the bound once. Should the late answer still come, the
// keychain is used again from then on.
class KeychainSecretStore : public SecretStore
{
public:
    static constexpr std::chrono::milliseconds DefaultBound { 3000 };

    explicit KeychainSecretStore(
        QString service = QStringLiteral("Dictra"), std::chrono::milliseconds bound = DefaultBound);

    ReadResult read(const QString &name) override;
    bool write(const QString &name, const QString &value, QString *error = nullptr) override;
    bool remove(const QString &name, QString *error = nullptr) override;
    void writeLater(
        const QString &name, const QString &value, std::function<void(bool ok)> done = {}) override;
    bool isAvailable() const override;

    // Ends every wait at once and fails the calls that follow (the program is quitting).
    void interruptWaits();

    // Loads, on a pool thread, the library through which QtKeychain reaches the Secret Service,
    // so that the first read at start does not wait for it (and GIO with it) to load and link;
    // nothing on a desktop whose keychain QtKeychain reaches another way.
    static void loadServiceLibraryAhead();

private:
    struct State;
    struct Outcome;
    Outcome runAndWait(QKeychain::Job *job);
    void noteFailure(const Outcome &outcome);

    QString m_service;
    std::chrono::milliseconds m_bound;
    std::shared_ptr<State> m_state;
};
