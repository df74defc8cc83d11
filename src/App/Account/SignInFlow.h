#pragma once

#include "Platform/Clock.h"
#include "Services/LegalAgreementService.h"
#include "Utils/Error.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <optional>

class AccountClient;
class AuthState;
class SettingsStore;

// The state and the operations behind the sign-in window: the channel and address, the code
// request behind the consent check, the code entry and verification, the 60 s resend
// countdown, and the legal documents sheet. The window only binds to it.
class SignInFlow : public QObject
{
    Q_OBJECT
    Q_PROPERTY(LoginMode loginMode READ loginMode WRITE selectMode NOTIFY loginModeChanged)
    Q_PROPERTY(QString input READ input WRITE setInput NOTIFY inputChanged)
    Q_PROPERTY(QString otp READ otp WRITE setOtp NOTIFY otpChanged)
    Q_PROPERTY(bool isPhone READ isPhone NOTIFY loginModeChanged)
    Q_PROPERTY(Step step READ step NOTIFY stepChanged)
    Q_PROPERTY(bool isOtpStep READ isOtpStep NOTIFY stepChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorMessageChanged)
    Q_PROPERTY(int resendCountdown READ resendCountdown NOTIFY resendCountdownChanged)
    Q_PROPERTY(int requiredLength READ requiredLength NOTIFY loginModeChanged)
    Q_PROPERTY(bool canContinue READ canContinue NOTIFY canContinueChanged)
    Q_PROPERTY(bool canVerify READ canVerify NOTIFY canVerifyChanged)
    Q_PROPERTY(bool legalAccepted READ legalAccepted NOTIFY legalAcceptedChanged)
    Q_PROPERTY(bool showLegalSheet READ showLegalSheet NOTIFY showLegalSheetChanged)
    Q_PROPERTY(
        bool showLegalRequiredDialog READ showLegalRequiredDialog NOTIFY showLegalRequiredDialogChanged)
    Q_PROPERTY(bool legalLoading READ legalLoading NOTIFY legalStateChanged)
    Q_PROPERTY(QString legalError READ legalError NOTIFY legalStateChanged)
    Q_PROPERTY(bool hasLegalError READ hasLegalError NOTIFY legalStateChanged)
    Q_PROPERTY(bool hasLegalAgreements READ hasLegalAgreements NOTIFY legalStateChanged)
    Q_PROPERTY(QVariantList legalDocuments READ legalDocuments NOTIFY legalStateChanged)
    Q_PROPERTY(QString appLanguage READ appLanguage WRITE setAppLanguage NOTIFY appLanguageChanged)

public:
    enum class LoginMode { Email, Phone };
    Q_ENUM(LoginMode)
    enum class Step { Input, Otp };
    Q_ENUM(Step)

    static constexpr int ResendSeconds = 60;
    static constexpr int MaxPhoneLength = 11;
    static constexpr int OtpFocusDelayMs = 150;

    SignInFlow(AccountClient &client, LegalAgreementService legal, AuthState &auth, SettingsStore &settings,
        Clock &clock, QObject *parent = nullptr);
    ~SignInFlow() override;

    LoginMode loginMode() const { return m_loginMode; }
    QString input() const { return m_input; }
    QString otp() const { return m_otp; }
    bool isPhone() const { return m_loginMode == LoginMode::Phone; }
    Step step() const { return m_step; }
    bool isOtpStep() const { return m_step == Step::Otp; }
    bool isLoading() const { return m_isLoading; }
    // The failure of the last request, in the current UI language.
    QString errorMessage() const;
    bool hasError() const { return m_error.has_value(); }
    int resendCountdown() const { return m_resendCountdown; }
    int requiredLength() const { return m_loginMode == LoginMode::Phone ? 4 : 6; }
    bool canContinue() const;
    bool canVerify() const;
    bool legalAccepted() const { return m_legalAccepted; }
    bool showLegalSheet() const { return m_showLegalSheet; }
    bool showLegalRequiredDialog() const { return m_showLegalRequiredDialog; }
    bool legalLoading() const { return m_legalLoading; }
    QString legalError() const { return m_legalError.value_or(QString()); }
    bool hasLegalError() const { return m_legalError.has_value(); }
    bool hasLegalAgreements() const { return m_legalAgreements.has_value(); }
    QVariantList legalDocuments() const;
    QString appLanguage() const;
    QString otpToken() const { return m_otpToken; }

    // The address as sent: the typed text without surrounding white space.
    QString trimmedAddress() const;

    // Keeps only numbers (any script), at most `limit` of them.
    static QString numbersOnly(const QString &text, int limit);

    void setInput(const QString &input);
    void setOtp(const QString &otp);
    void setAppLanguage(const QString &raw);

    // Continue button and Return in the address field.
    Q_INVOKABLE void sendOTP();
    // The consent dialog's buttons.
    Q_INVOKABLE void agreeAndContinue();
    Q_INVOKABLE void cancelLegalDialog();
    Q_INVOKABLE void verifyOTP();
    Q_INVOKABLE void selectMode(LoginMode mode);
    Q_INVOKABLE void selectEmail() { selectMode(LoginMode::Email); }
    Q_INVOKABLE void selectPhone() { selectMode(LoginMode::Phone); }
    // Back to the address step, keeping the typed address.
    Q_INVOKABLE void changeAddress();
    // The resend link: a new code and a fresh countdown at once.
    Q_INVOKABLE void resend();
    Q_INVOKABLE void toggleLegalAccepted();
    // The consent row's link: shows the sheet and loads the documents unless loaded or loading.
    Q_INVOKABLE void openLegalSheet();
    Q_INVOKABLE void closeLegalSheet();

Q_SIGNALS:
    void loginModeChanged();
    void inputChanged();
    void otpChanged();
    void stepChanged();
    void isLoadingChanged();
    void errorMessageChanged();
    void resendCountdownChanged();
    void canContinueChanged();
    void canVerifyChanged();
    void legalAcceptedChanged();
    void showLegalSheetChanged();
    void showLegalRequiredDialogChanged();
    void legalStateChanged();
    void appLanguageChanged();
    // The window moves the keyboard focus.
    void inputFocusRequested();
    void otpFocusRequested();

private:
    void sendOTPAfterLegalAccepted();
    void loadLegalAgreementsIfNeeded();
    void startResendCountdown();
    void tickCountdown();
    void setStep(Step step);
    void setLoading(bool loading);
    void setError(std::optional<Error> error);
    void setOtpToken(const QString &token) { m_otpToken = token; }
    void setLegalAccepted(bool accepted);
    void setResendCountdown(int seconds);
    QCoro::Task<> runSend(quint64 generation, LoginMode mode, QString address, QString baseURL);
    QCoro::Task<> runVerify(
        quint64 generation, LoginMode mode, QString address, QString token, QString code, QString baseURL);
    QCoro::Task<> runLegalFetch(AppLanguage language, QString baseURL);

    AccountClient &m_client;
    LegalAgreementService m_legal;
    AuthState &m_auth;
    SettingsStore &m_settings;
    Clock &m_clock;

    LoginMode m_loginMode = LoginMode::Email;
    QString m_input;
    QString m_otp;
    QString m_otpToken;
    Step m_step = Step::Input;
    bool m_isLoading = false;
    std::optional<Error> m_error;
    int m_resendCountdown = 0;
    bool m_legalAccepted = false;
    bool m_showLegalSheet = false;
    std::optional<LegalAgreements> m_legalAgreements;
    bool m_legalLoading = false;
    std::optional<QString> m_legalError;
    bool m_showLegalRequiredDialog = false;
    TimerHandle m_resendTimer;
    TimerHandle m_focusTimer;
    // Moves on when the user leaves a step or channel, so a late answer for it is dropped.
    quint64 m_requestGeneration = 0;
};
