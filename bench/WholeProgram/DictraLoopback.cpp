// The program as `main` builds it, with every service it has no setting for on a loopback port
// where nothing listens: what the whole-program benchmark starts, so that an idle or starting
// program never reaches past this machine.
#include "App/Dictation/ServiceEndpoints.h"
#include "App/Process/LargeBlocks.h"
#include "App/Process/StandardDescriptors.h"
#include "Shell/DictraApplication.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    ensureStandardDescriptors();
    keepLargeBlocksApart();
    QApplication app(argc, argv);
    const QUrl nowhere(QStringLiteral("ws://127.0.0.1:9/"));
    DictraApplication dictra(ServiceEndpoints::withRouterBase(
        RealtimeProtocol::Endpoints { nowhere, nowhere }, QUrl(QStringLiteral("http://127.0.0.1:9"))));
    return dictra.run();
}
