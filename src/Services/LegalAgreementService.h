#pragma once

#include "Core/SettingsTypes.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

#include <QCoroTask>

// The terms of service and privacy policy as the backend sends them: documents made of
// sections made of blocks (a paragraph or a bullet list). Decoded strictly: a missing required
// key or a wrong type fails the whole reply.
struct LegalBlock
{
    QString type; // "list" (exactly) is a bullet list; anything else a paragraph
    std::optional<QString> text;
    std::optional<QStringList> items;

    bool isList() const { return type == QLatin1String("list"); }
    QString id() const;
};

struct LegalSection
{
    std::optional<QString> title;
    QList<LegalBlock> blocks;

    QString id() const;
};

struct LegalDocument
{
    QString type; // the document's identity in lists
    QString title;
    QString updatedText;
    QList<LegalSection> sections;
};

struct LegalAgreements
{
    QString version;
    QString updatedAt;
    QString contactEmail;
    QString language;
    QList<LegalDocument> documents;

    // The documents as nested maps and lists for the views.
    QVariantList documentsForView() const;
};

// Fetches the legal documents from the backend; keeps nothing between calls.
class LegalAgreementService
{
public:
    explicit LegalAgreementService(int timeoutMs = 12000);

    // Throws AuthError::invalidURL / authFailed, a transport Error (not wrapped) or a decoding
    // Error (a reply that is not a valid envelope).
    QCoro::Task<LegalAgreements> fetchAgreements(AppLanguage language, QString baseURL) const;

    // Reads a 2xx body: the agreements, or the errors above.
    static LegalAgreements readReply(const QByteArray &body);

private:
    int m_timeoutMs;
};
