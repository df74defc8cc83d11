#include "KeychainSecretStore.h"

#include "Utils/Log.h"

#include <QEventLoop>
#include <QPointer>

#include <qt6keychain/keychain.h>

namespace {
const Logger logKeychain(u"Keychain");

template<class Job>
void configure(Job &job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
}

// Runs a job to completion; the event loop keeps serving while the keychain answers.
void runAndWait(QKeychain::Job &job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

bool serviceMissing(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::OtherError
        || error == QKeychain::NotImplemented;
}
} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : m_service(std::move(service))
{
}

SecretStore::ReadResult KeychainSecretStore::read(const QString &name)
{
    QKeychain::ReadPasswordJob job(m_service);
    configure(job);
    job.setKey(name);
    runAndWait(job);
    if (job.error() == QKeychain::NoError)
        return {Status::Ok, job.textData(), {}};
    if (job.error() == QKeychain::EntryNotFound)
        return {Status::NotFound, {}, {}};
    if (serviceMissing(job.error()))
        m_available = false;
    logKeychain(QStringLiteral("Reading \"%1\" failed: %2").arg(name, job.errorString()));
    return {Status::Failed, {}, job.errorString()};
}

bool KeychainSecretStore::write(const QString &name, const QString &value, QString *error)
{
    QKeychain::WritePasswordJob job(m_service);
    configure(job);
    job.setKey(name);
    job.setTextData(value);
    runAndWait(job);
    if (job.error() == QKeychain::NoError) {
        m_available = true;
        return true;
    }
    if (serviceMissing(job.error()))
        m_available = false;
    logKeychain(QStringLiteral("Writing \"%1\" failed: %2").arg(name, job.errorString()));
    if (error)
        *error = job.errorString();
    return false;
}

bool KeychainSecretStore::remove(const QString &name, QString *error)
{
    QKeychain::DeletePasswordJob job(m_service);
    configure(job);
    job.setKey(name);
    runAndWait(job);
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
        return true;
    if (serviceMissing(job.error()))
        m_available = false;
    if (error)
        *error = job.errorString();
    return false;
}

void KeychainSecretStore::writeLater(const QString &name, const QString &value,
                                     std::function<void(bool)> done)
{
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(name);
    job->setTextData(value);
    QObject::connect(job, &QKeychain::Job::finished, job, [this, name, done](QKeychain::Job *j) {
        const bool ok = j->error() == QKeychain::NoError;
        if (!ok) {
            if (serviceMissing(j->error()))
                m_available = false;
            logKeychain(QStringLiteral("Writing \"%1\" failed: %2").arg(name, j->errorString()));
        } else {
            m_available = true;
        }
        if (done)
            done(ok);
    });
    job->start();
}
