#pragma once

#include <QString>

// What a client of the built-in service needs of the signed-in account. The account objects of
// the application implement these and are handed to the client when it is made.
class ProxyTokenSource
{
public:
    virtual ~ProxyTokenSource() = default;
    // The current access token, empty when nobody is signed in. Callable from any thread.
    virtual QString accessToken() const = 0;
};

class UsageRefresher
{
public:
    virtual ~UsageRefresher() = default;
    // Asks for fresh usage figures after a completed reply. Returns at once, from any thread;
    // the refresh runs later on the refresher's own thread.
    virtual void refreshUsageSoon() = 0;
};
