#include "Core/AppEnvironment.h"
#include "Core/SettingsStore.h"
#include "Platform/AppPaths.h"
#include "Platform/Linux/KeychainSecretStore.h"
#include "Platform/Linux/PulseAudioInput.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UserDefaults.h"

#include <QApplication>
#include <QQmlApplicationEngine>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Dictra"));
    QApplication::setApplicationVersion(QStringLiteral(DICTRA_VERSION));

    JsonFileUserDefaults defaults(AppPaths::userDefaultsFile());
    KeychainSecretStore secrets;
    SystemProcessRunner processes;
    PulseAudioInput audioInput;
    UserDefaults::install(&defaults);
    SecretStore::install(&secrets);
    ProcessRunner::install(&processes);
    AudioInput::install(&audioInput);

    SettingsStore::shared();

    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/Dictra/UI/Main/MainWindow.qml")));
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
