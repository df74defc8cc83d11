#pragma once

#include "App/Dictation/ServiceEndpoints.h"

#include <QObject>

#include <memory>

class AppDelegate;
class QQmlApplicationEngine;
class TrayStatusItem;

// The whole program on the Linux desktop: installs the platform's implementations, makes sure
// it runs once per user, builds the application delegate with the shared services, the tray,
// the main window and the floating windows, and runs its life from launch to quit.
// `main` builds it with the services' own endpoints; end-to-end tests with loopback ones.
class DictraApplication : public QObject
{
    Q_OBJECT
public:
    explicit DictraApplication(ServiceEndpoints endpoints, QObject *parent = nullptr);
    ~DictraApplication() override;

    // Runs the program in the existing QApplication and returns its exit status: 0 after a
    // quit, and also when a running Dictra took this launch over.
    int run();

    const ServiceEndpoints &endpoints() const { return m_endpoints; }
    // Exist while run() runs, from the start of launch.
    AppDelegate *delegate() const;
    TrayStatusItem *statusItem() const;
    QQmlApplicationEngine *engine() const;

Q_SIGNALS:
    // Launch has completed; the event loop is about to run.
    void launched();

private:
    struct Running;
    int runLaunched(Running &running);

    ServiceEndpoints m_endpoints;
    Running *m_running = nullptr;
};
