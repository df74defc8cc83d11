/*
 * Runs the sign-in dialogue: it takes an address, asks for consent, requests a one-time code and
 * exchanges that code for a session. Setters filter what is typed and emit a signal only when a
 * visible value moves. Requests run as coroutines that copy their inputs, and a generation number
 * taken at the start tells them on return whether their answer still fits what is shown. One
 * loading flag admits a single send or verify at a time. A verified session is handed to
 * AuthState, while the legal documents load on a separate path with their own flag.
 */
#include "SignInFlow.h"

#include "App/Account/AuthState.h"
#include "Core/SettingsStore.h"
#include "Services/AccountClient.h"
#include "Services/AuthModels.h"

#include <QPointer>

namespace {
// Blanks and tabs only: an address of line breaks still enables the button, as typed.
QString trimBlanks(const QString &text)
{
    // Works inwards from both ends with `end` exclusive, so a text of blanks only ends with start
    // == end and gives an empty string. Blanks inside the text stay.
    qsizetype start = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) {
        return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') && c != QChar(0x2028)
            && c != QChar(0x2029) && c != QChar(0x0B) && c != QChar(0x0C) && c != QChar(0x85);
    };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

// Counts code points, not UTF-16 units, so a digit stored as a surrogate pair counts once.
// numbersOnly() limits by the same unit, which keeps the two in step.
qsizetype characterCount(const QString &text)
{
    return text.toUcs4().size();
}
} // namespace

SignInFlow::SignInFlow(AccountClient &client, LegalAgreementService legal, AuthState &auth,
    SettingsStore &settings, Clock &clock, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_legal(legal)
    , m_auth(auth)
    , m_settings(settings)
    , m_clock(clock)
{
    // The error is stored as a value and worded on reading, so a change of language must also
    // announce errorMessage, or a shown failure would keep its old wording.
    connect(&m_settings, &SettingsStore::appLanguageChanged, this, [this] {
        Q_EMIT appLanguageChanged();
        if (m_error)
            Q_EMIT errorMessageChanged();
    });
}

SignInFlow::~SignInFlow()
{
    // Both timer callbacks capture `this`, so neither may be left pending when the object goes.
    m_resendTimer.cancel();
    m_focusTimer.cancel();
}

// This stricter trim also removes line breaks, so an input of line breaks alone is empty here and
// sendOTP() sends nothing for it.
QString SignInFlow::trimmedAddress() const
{
    return m_input.trimmed();
}

bool SignInFlow::canContinue() const
{
    return !trimBlanks(m_input).isEmpty() && !m_isLoading;
}

bool SignInFlow::canVerify() const
{
    return characterCount(m_otp) >= requiredLength() && !m_isLoading;
}

QVariantList SignInFlow::legalDocuments() const
{
    return m_legalAgreements ? m_legalAgreements->documentsForView() : QVariantList();
}

QString SignInFlow::appLanguage() const
{
    return AppLanguages::rawValue(m_settings.appLanguage());
}

void SignInFlow::setAppLanguage(const QString &raw)
{
    m_settings.setAppLanguageRaw(raw);
}

QString SignInFlow::numbersOnly(const QString &text, int limit)
{
    // With limit 4, "12-34 56" gives "1234": the dash is skipped without counting, and the loop
    // stops once four are kept.
    QString out;
    int kept = 0;
    for (const char32_t c : text.toUcs4()) {
        if (kept >= limit)
            break;
        if (QChar::isNumber(c)) {
            out.append(QString::fromUcs4(&c, 1));
            ++kept;
        }
    }
    return out;
}

void SignInFlow::setInput(const QString &input)
{
    const QString value = m_loginMode == LoginMode::Phone ? numbersOnly(input, MaxPhoneLength) : input;
    if (value == m_input) {
        // The field may hold the unfiltered text: tell it to show the kept one.
        if (value != input)
            Q_EMIT inputChanged();
        return;
    }
    // canContinue() is derived from the input and the loading flag, so it is read before and after
    // the change and announced only if it flipped.
    const bool could = canContinue();
    m_input = value;
    Q_EMIT inputChanged();
    if (could != canContinue())
        Q_EMIT canContinueChanged();
}

void SignInFlow::setOtp(const QString &otp)
{
    // The code is cut to the channel's length, 4 for phone and 6 for email, so a longer paste
    // still ends as a complete code.
    const QString value = numbersOnly(otp, requiredLength());
    const bool could = canVerify();
    const bool changed = value != m_otp;
    m_otp = value;
    if (changed || value != otp)
        Q_EMIT otpChanged();
    if (could != canVerify())
        Q_EMIT canVerifyChanged();
    // Completing the code submits it without a button press. Requiring a change keeps a rewrite of
    // the same code from submitting twice, and clearing the field never submits because the length
    // is then 0.
    if (changed && characterCount(value) == requiredLength())
        verifyOTP();
}

void SignInFlow::setLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    // Both button states depend on the loading flag, so they are sampled before it changes.
    const bool couldContinue = canContinue();
    const bool couldVerify = canVerify();
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
    if (couldContinue != canContinue())
        Q_EMIT canContinueChanged();
    if (couldVerify != canVerify())
        Q_EMIT canVerifyChanged();
}

QString SignInFlow::errorMessage() const
{
    return m_error ? AuthError::userText(*m_error, m_settings.appLanguage()) : QString();
}

void SignInFlow::setError(std::optional<Error> error)
{
    if (m_error == error)
        return;
    m_error = std::move(error);
    Q_EMIT errorMessageChanged();
}

void SignInFlow::setLegalAccepted(bool accepted)
{
    if (m_legalAccepted == accepted)
        return;
    m_legalAccepted = accepted;
    Q_EMIT legalAcceptedChanged();
}

void SignInFlow::setResendCountdown(int seconds)
{
    if (m_resendCountdown == seconds)
        return;
    m_resendCountdown = seconds;
    Q_EMIT resendCountdownChanged();
}

void SignInFlow::setStep(Step step)
{
    if (m_step == step)
        return;
    m_step = step;
    Q_EMIT stepChanged();
    // Going back within the 150 ms delay must not let the pending timer pull the focus to the code
    // field.
    m_focusTimer.cancel();
    if (step == Step::Otp) {
        startResendCountdown();
        QPointer<SignInFlow> self(this);
        m_focusTimer = m_clock.schedule(OtpFocusDelayMs, this, [this] { Q_EMIT otpFocusRequested(); });
    } else {
        Q_EMIT inputFocusRequested();
    }
}

void SignInFlow::sendOTP()
{
    // Without consent this only opens the dialog; the request then waits for agreeAndContinue().
    if (trimmedAddress().isEmpty() || m_isLoading)
        return;
    if (m_legalAccepted) {
        sendOTPAfterLegalAccepted();
        return;
    }
    setError(std::nullopt);
    if (!m_showLegalRequiredDialog) {
        m_showLegalRequiredDialog = true;
        Q_EMIT showLegalRequiredDialogChanged();
    }
}

void SignInFlow::agreeAndContinue()
{
    if (m_showLegalRequiredDialog) {
        m_showLegalRequiredDialog = false;
        Q_EMIT showLegalRequiredDialogChanged();
    }
    // Consent is recorded before sending, so later sends, resends included, do not ask again
    // unless the user unticks it.
    setLegalAccepted(true);
    sendOTPAfterLegalAccepted();
}

void SignInFlow::cancelLegalDialog()
{
    if (!m_showLegalRequiredDialog)
        return;
    m_showLegalRequiredDialog = false;
    Q_EMIT showLegalRequiredDialogChanged();
}

void SignInFlow::sendOTPAfterLegalAccepted()
{
    const QString address = trimmedAddress();
    if (address.isEmpty() || m_isLoading)
        return;
    // Loading is set before the coroutine starts, because the coroutine clears it at its end. The
    // other order could leave it on after an answer that came at once.
    setLoading(true);
    setError(std::nullopt);
    // The QCoro task starts at once and runs on after this handle is gone. Generation, mode,
    // address and base URL are taken now, so later edits do not affect the running request.
    auto task = runSend(m_requestGeneration, m_loginMode, address, m_settings.nimbarosaBaseURL());
    Q_UNUSED(task);
}

QCoro::Task<> SignInFlow::runSend(quint64 generation, LoginMode mode, QString address, QString baseURL)
{
    QPointer<SignInFlow> self(this);
    std::optional<QString> token;
    std::optional<Error> failure;
    try {
        if (mode == LoginMode::Phone)
            token = co_await m_client.sendSMSOTP(address, baseURL);
        else
            token = co_await m_client.sendEmailOTP(address, baseURL);
    } catch (const Error &error) {
        failure = error;
    }
    // The flow may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self)
        co_return;
    // The user went to another channel or step meanwhile: this answer is not for what is shown.
    if (generation != m_requestGeneration) {
        // The flag still belongs to this request, since no other could start while it was set.
        // Dropping the answer without clearing it would block the flow for good.
        setLoading(false);
        co_return;
    }
    if (token) {
        // The token is stored before the step changes, as verifyOTP() sends it along with the
        // code. After a resend the step is already Otp, so setStep() does nothing and only the
        // token is replaced.
        setOtpToken(*token);
        setStep(Step::Otp);
    } else {
        setError(failure);
    }
    setLoading(false);
}

void SignInFlow::verifyOTP()
{
    // The loading check matters because both setOtp() and the window can call this for the same
    // code.
    if (characterCount(m_otp) != requiredLength() || m_isLoading)
        return;
    setLoading(true);
    setError(std::nullopt);
    auto task = runVerify(
        m_requestGeneration, m_loginMode, trimmedAddress(), m_otpToken, m_otp, m_settings.nimbarosaBaseURL());
    Q_UNUSED(task);
}

QCoro::Task<> SignInFlow::runVerify(
    quint64 generation, LoginMode mode, QString address, QString token, QString code, QString baseURL)
{
    QPointer<SignInFlow> self(this);
    std::optional<AuthSession> session;
    std::optional<Error> failure;
    try {
        if (mode == LoginMode::Phone)
            session = co_await m_client.verifySMSOTP(address, token, code, baseURL);
        else
            session = co_await m_client.verifyEmailOTP(address, token, code, baseURL);
    } catch (const Error &error) {
        failure = error;
    }
    if (!self)
        co_return;
    if (generation != m_requestGeneration) {
        setLoading(false);
        co_return;
    }
    if (session) {
        m_auth.apply(*session);
        setLoading(false);
        co_return;
    }
    // A refused code is cleared so that the user can type afresh. Loading is still on here, and
    // its end below announces the button states.
    setOtp(QString());
    setError(failure);
    Q_EMIT otpFocusRequested();
    setLoading(false);
}

void SignInFlow::startResendCountdown()
{
    // Cancelling the old timer keeps two chains from ticking at once and counting down twice as
    // fast.
    m_resendTimer.cancel();
    setResendCountdown(ResendSeconds);
    m_resendTimer = m_clock.schedule(1000, this, [this] { tickCountdown(); });
}

void SignInFlow::tickCountdown()
{
    if (m_resendCountdown <= 0)
        return;
    setResendCountdown(m_resendCountdown - 1);
    // Each timer fires once and the tick orders the next: 60 becomes 59 after a second, and at 0
    // no further timer is set.
    if (m_resendCountdown > 0)
        m_resendTimer = m_clock.schedule(1000, this, [this] { tickCountdown(); });
}

void SignInFlow::selectMode(LoginMode mode)
{
    if (mode == m_loginMode)
        return;
    ++m_requestGeneration;
    // The required length changes with the channel, so a kept code of four digits can become
    // verifiable by a switch to phone alone. Both states are therefore sampled before the mode
    // changes.
    const bool couldContinue = canContinue();
    const bool couldVerify = canVerify();
    m_loginMode = mode;
    Q_EMIT loginModeChanged();
    if (!m_input.isEmpty()) {
        m_input.clear();
        Q_EMIT inputChanged();
    }
    setError(std::nullopt);
    if (couldContinue != canContinue())
        Q_EMIT canContinueChanged();
    if (couldVerify != canVerify())
        Q_EMIT canVerifyChanged();
}

void SignInFlow::changeAddress()
{
    // A running request is not cancelled, only outdated: loading stays on until its answer arrives
    // and is dropped.
    ++m_requestGeneration;
    setStep(Step::Input);
    setOtp(QString());
    m_otpToken.clear();
    setError(std::nullopt);
}

void SignInFlow::resend()
{
    if (m_resendCountdown > 0)
        return;
    sendOTP();
    // The step is already Otp on a resend, so setStep() would not restart the countdown; it has to
    // happen here.
    startResendCountdown();
}

void SignInFlow::toggleLegalAccepted()
{
    setLegalAccepted(!m_legalAccepted);
    if (m_legalAccepted)
        setError(std::nullopt);
}

void SignInFlow::openLegalSheet()
{
    if (!m_showLegalSheet) {
        m_showLegalSheet = true;
        Q_EMIT showLegalSheetChanged();
    }
    loadLegalAgreementsIfNeeded();
}

void SignInFlow::closeLegalSheet()
{
    if (!m_showLegalSheet)
        return;
    m_showLegalSheet = false;
    Q_EMIT showLegalSheetChanged();
}

void SignInFlow::loadLegalAgreementsIfNeeded()
{
    // A failed load leaves no documents, so opening the sheet again retries. A successful one is
    // kept for this object's life.
    if (m_legalAgreements || m_legalLoading)
        return;
    m_legalLoading = true;
    m_legalError.reset();
    Q_EMIT legalStateChanged();
    auto task = runLegalFetch(m_settings.appLanguage(), m_settings.nimbarosaBaseURL());
    Q_UNUSED(task);
}

// Needs no generation number, since the loading flag admits one fetch at a time.
QCoro::Task<> SignInFlow::runLegalFetch(AppLanguage language, QString baseURL)
{
    QPointer<SignInFlow> self(this);
    std::optional<LegalAgreements> result;
    QString failure;
    try {
        result = co_await m_legal.fetchAgreements(language, baseURL);
    } catch (const Error &error) {
        failure = error.description();
    }
    if (!self)
        co_return;
    if (result)
        m_legalAgreements = std::move(result);
    else
        m_legalError = failure;
    // Result or error and the flag are all set before the one signal, so views never see a
    // half-updated state.
    m_legalLoading = false;
    Q_EMIT legalStateChanged();
}
