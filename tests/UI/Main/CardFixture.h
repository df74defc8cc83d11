/*
 * Builds a ProviderCardModel whose surroundings a test controls, with the model services played by
 * a loopback server in the same process. The constructor starts the server and the account and
 * points the settings at that server; make() then builds the card over these parts, so a test can
 * arrange them beforehand. What the card asks the desktop to open lands in `actions` as one word
 * per request.
 */
#pragma once

#include "AccountFixture.h"
#include "App/Dictation/AppState.h"
#include "LoopbackHttpServer.h"

#include "Main/ProviderCardModel.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeReachability.h"

#include <QNetworkProxy>

#include <memory>

// A provider card over in-memory settings, a scripted account backend, fake permissions and
// reachability, and a loopback server that plays the model services (both Alibaba Cloud
// endpoints and the router, each under its own path).
struct CardFixture
{
    AccountFixture account;
    LoopbackHttpServer server;
    FakePermissions permissions;
    FakeReachability reachability;
    QStringList actions;
    bool networkSettingsExist = true;
    std::unique_ptr<ProviderCardModel> card;

    CardFixture()
    {
        // Holds for the whole process: requests must reach the loopback server directly, through
        // no application proxy.
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        server.listen();
        account.start();
        SettingsStore &settings = *account.settings;
        settings.setAppLanguage(AppLanguage::en);
        settings.setBailianBaseUrl(server.baseUrl().toString() + QStringLiteral("/bailian"));
        settings.setQwenCloudIntlBaseUrl(server.baseUrl().toString() + QStringLiteral("/intl"));
    }
    // The card goes first, while the members it works on still exist.
    ~CardFixture() { card.reset(); }

    ProviderCardModel &make()
    {
        card = std::make_unique<ProviderCardModel>(ProviderCardModel::Collaborators {
            *account.settings,
            *account.auth,
            *account.quota,
            account.client,
            account.clock,
            &permissions,
            &reachability,
            nullptr,
            makeModelClientFactory(*account.settings, *account.auth, *account.quota,
                ServiceEndpoints { {}, server.url(QStringLiteral("/router/chat")),
                    server.url(QStringLiteral("/router/models")) }),
            &AppState::isNetworkError,
            [this] { actions.append(QStringLiteral("accessibility")); },
            [this] { actions.append(QStringLiteral("screenRecording")); },
            [this] { actions.append(QStringLiteral("network")); },
            [this] { return networkSettingsExist; },
        });
        // The reference is good until the next make(), which replaces the card.
        return *card;
    }

    void signIn(const QString &token = QStringLiteral("at-1"), const QString &id = QStringLiteral("a@b.c"))
    {
        account.auth->apply(account.session(token, 3600, id));
    }

    // A streamed chat answer whose text is `text`.
    static LoopbackHttpServer::Reply chatReply(const QByteArray &text = "OK")
    {
        // Each event ends with a blank line, as server-sent events need. `text` enters the JSON
        // unescaped, so it must hold no bare quote or backslash.
        return LoopbackHttpServer::Reply::stream({
            { "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n" },
            { "data: [DONE]\n\n" },
        });
    }
};
