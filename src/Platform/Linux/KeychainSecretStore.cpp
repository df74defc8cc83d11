/*
 * Turns QtKeychain's asynchronous jobs into calls that block for a bounded time. Reading, writing
 * and removing build a job and hand it to runAndWait, which runs a local event loop until the job
 * finishes, the bound runs out or interruptWaits ends it; the Outcome says which. writeLater skips
 * the wait and reports through its callback. The shared State steers later calls: stalled or
 * interrupted makes them fail without starting a job, while available records whether the keychain
 * answered as missing.
 */
#include "KeychainSecretStore.h"

#include "Utils/Log.h"

#include <QEventLoop>
#include <QLibrary>
#include <QList>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <qt6keychain/keychain.h>

#include <atomic>

namespace {
const Logger logKeychain(u"Keychain");

// Errors taken to mean that there is no usable keychain at all. EntryNotFound is not among them:
// it is an answer about one entry and leaves the store available.
bool serviceMissing(QKeychain::Error error)
{
    return error == QKeychain::NoBackendAvailable || error == QKeychain::OtherError
        || error == QKeychain::NotImplemented;
}

template <class Job> Job *makeJob(const QString &service, const QString &name)
{
    auto *job = new Job(service);
    // runAndWait owns the job: it deletes it after an answer and turns auto-delete back on only
    // when it stops waiting.
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(name);
    return job;
}
} // namespace

// Shared with jobs that outlive their wait, so a late answer finds it even after the store went.
struct KeychainSecretStore::State
{
    std::atomic_bool available { true };
    std::atomic_bool stalled { false }; // a wait ran out; calls fail at once
    std::atomic_bool interrupted { false }; // quitting; calls fail at once
    QList<QPointer<QEventLoop>> waits; // the waits in progress (main thread only)
};

// error means something only when kind is Answered. After a timeout or an interruption it still
// holds NoError, which is why ok() tests both.
struct KeychainSecretStore::Outcome
{
    enum Kind { Answered, TimedOut, Interrupted } kind = Answered;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString text;

    bool ok() const { return kind == Answered && error == QKeychain::NoError; }
};

KeychainSecretStore::KeychainSecretStore(QString service, std::chrono::milliseconds bound)
    : m_service(std::move(service))
    , m_bound(bound)
    , m_state(std::make_shared<State>())
{ }

bool KeychainSecretStore::isAvailable() const
{
    // Optimistic until a call shows otherwise: available starts true, is cleared by an answer that
    // serviceMissing accepts, and is set again by a successful write.
    return m_state->available && !m_state->stalled;
}

void KeychainSecretStore::loadServiceLibraryAhead()
{
    // In a KDE session QtKeychain keeps the keys in KWallet and never opens libsecret.
    if (qgetenv("XDG_CURRENT_DESKTOP") == "KDE")
        return;
    // QtKeychain opens libsecret by this name when it first needs it; a library loaded twice is
    // shared, and it stays loaded (QLibrary unloads only when asked to).
    QThreadPool::globalInstance()->start([] { QLibrary(QStringLiteral("secret-1"), 0).load(); });
}

void KeychainSecretStore::interruptWaits()
{
    // Set before the loops are told to quit, so that a wait that returns sees the interruption and
    // does not take it for a timeout.
    m_state->interrupted = true;
    // A copy, because each runAndWait that returns removes its own loop from waits.
    const auto waits = m_state->waits;
    for (const QPointer<QEventLoop> &loop : waits) {
        if (loop)
            loop->quit();
    }
}

// Takes ownership of the job, whatever the result. Waits can nest, since an event served by the
// loop may call the store again; that is why State keeps a list of loops.
KeychainSecretStore::Outcome KeychainSecretStore::runAndWait(QKeychain::Job *job)
{
    Outcome outcome;
    // Tested before stalled, so a call made while quitting is reported as interrupted even if the
    // keychain had stalled earlier.
    if (m_state->interrupted) {
        delete job;
        outcome.kind = Outcome::Interrupted;
        outcome.errorString = QStringLiteral("the program is quitting");
        return outcome;
    }
    if (m_state->stalled) {
        delete job;
        outcome.kind = Outcome::TimedOut;
        outcome.errorString = QStringLiteral("the keychain did not answer earlier in this run");
        return outcome;
    }

    bool finished = false;
    QEventLoop loop;
    // The loop is the context object, so the connection ends with it. A late answer therefore
    // never reaches this handler, whose captured locals would be gone by then.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job *j) {
        finished = true;
        outcome.error = j->error();
        outcome.errorString = j->errorString();
        if (auto *read = qobject_cast<QKeychain::ReadPasswordJob *>(j))
            outcome.text = read->textData();
        loop.quit();
    });
    QTimer::singleShot(m_bound, &loop, &QEventLoop::quit);
    m_state->waits.append(&loop);
    job->start();
    // The event loop keeps serving (a quit signal included) while the keychain answers.
    if (!finished && !m_state->interrupted)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    m_state->waits.removeAll(&loop);
    // An answer counts even when the bound or an interruption came at the same moment. The job is
    // deleted here and not in the handler, after its finished signal has returned.
    if (finished) {
        delete job;
        return outcome;
    }

    // The job is still waiting for the service: let it finish on its own and clean up after
    // itself. A late answer means the keychain works after all.
    std::weak_ptr<State> state = m_state;
    // The caller has already been told of a failure, so the late result is dropped, though a late
    // write or removal may still have taken effect. EntryNotFound also shows that the service
    // answers and lifts stalled just as a success does. The weak pointer leaves nothing to update
    // once the store is gone.
    QObject::connect(job, &QKeychain::Job::finished, job, [state](QKeychain::Job *j) {
        if (const auto s = state.lock();
            s && j->error() != QKeychain::OtherError && j->error() != QKeychain::NoBackendAvailable)
            s->stalled = false;
    });
    job->setAutoDelete(true);
    // Quitting says nothing about the service, so stalled is left as it was.
    if (m_state->interrupted) {
        outcome.kind = Outcome::Interrupted;
        outcome.errorString = QStringLiteral("the program is quitting");
        return outcome;
    }
    m_state->stalled = true;
    outcome.kind = Outcome::TimedOut;
    outcome.errorString = QStringLiteral("no answer within %1 ms").arg(m_bound.count());
    // Logged in seconds: a bound of 3000 ms reads as 3 s, 1500 ms as 1.5 s.
    logKeychain(
        QStringLiteral("The keychain did not answer within %1 s; keys are kept in memory for this run")
            .arg(double(m_bound.count()) / 1000.0));
    return outcome;
}

void KeychainSecretStore::noteFailure(const Outcome &outcome)
{
    // Timeouts are left to stalled, which a late answer can lift; available changes only on a real
    // answer.
    if (outcome.kind == Outcome::Answered && serviceMissing(outcome.error))
        m_state->available = false;
}

SecretStore::ReadResult KeychainSecretStore::read(const QString &name)
{
    const Outcome outcome = runAndWait(makeJob<QKeychain::ReadPasswordJob>(m_service, name));
    if (outcome.ok())
        return { Status::Ok, outcome.text, {} };
    // A missing entry is an ordinary answer, kept apart from Failed so that the caller can tell
    // "nothing stored" from "could not look". It is neither logged nor noted as a failure.
    if (outcome.kind == Outcome::Answered && outcome.error == QKeychain::EntryNotFound)
        return { Status::NotFound, {}, {} };
    noteFailure(outcome);
    // Timeouts are not logged again here: runAndWait logs the one that stalls the keychain, and
    // the refusals after it stay quiet.
    if (outcome.kind == Outcome::Answered)
        logKeychain(QStringLiteral("Reading \"%1\" failed: %2").arg(name, outcome.errorString));
    return { Status::Failed, {}, outcome.errorString };
}

bool KeychainSecretStore::write(const QString &name, const QString &value, QString *error)
{
    auto *job = makeJob<QKeychain::WritePasswordJob>(m_service, name);
    job->setTextData(value);
    const Outcome outcome = runAndWait(job);
    if (outcome.ok()) {
        // A stored value proves that the service works, so an earlier verdict of no keychain is
        // withdrawn.
        m_state->available = true;
        return true;
    }
    noteFailure(outcome);
    if (outcome.kind == Outcome::Answered)
        logKeychain(QStringLiteral("Writing \"%1\" failed: %2").arg(name, outcome.errorString));
    if (error)
        *error = outcome.errorString;
    return false;
}

bool KeychainSecretStore::remove(const QString &name, QString *error)
{
    const Outcome outcome = runAndWait(makeJob<QKeychain::DeletePasswordJob>(m_service, name));
    // An entry that is already absent counts as removed, so removing twice succeeds both times.
    if (outcome.ok() || (outcome.kind == Outcome::Answered && outcome.error == QKeychain::EntryNotFound))
        return true;
    noteFailure(outcome);
    if (error)
        *error = outcome.errorString;
    return false;
}

// Does not wait and sets no time bound: done runs when the job finishes, however late. When the
// write is skipped, done runs with false before this method returns, so a caller must be ready for
// both.
void KeychainSecretStore::writeLater(
    const QString &name, const QString &value, std::function<void(bool)> done)
{
    if (m_state->stalled || m_state->interrupted) {
        logKeychain(QStringLiteral("Writing \"%1\" skipped: the keychain does not answer").arg(name));
        if (done)
            done(false);
        return;
    }
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(name);
    job->setTextData(value);
    std::weak_ptr<State> weak = m_state;
    // The handler holds copies of name and done and only a weak pointer to the state, so done is
    // still called when the store has been destroyed meanwhile.
    QObject::connect(job, &QKeychain::Job::finished, job, [weak, name, done](QKeychain::Job *j) {
        const auto state = weak.lock();
        const bool ok = j->error() == QKeychain::NoError;
        if (!ok) {
            if (state && serviceMissing(j->error()))
                state->available = false;
            logKeychain(QStringLiteral("Writing \"%1\" failed: %2").arg(name, j->errorString()));
        } else if (state) {
            state->available = true;
        }
        if (done)
            done(ok);
    });
    job->start();
}
