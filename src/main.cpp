#include "App/Dictation/ServiceEndpoints.h"
#include "App/Process/LargeBlocks.h"
#include "App/Process/StandardDescriptors.h"
#include "Shell/DictraApplication.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Before anything opens a file: a closed 1 or 2 would be taken by it.
    ensureStandardDescriptors();
    keepLargeBlocksApart();
    QApplication app(argc, argv);
    // The shipped program always speaks to the services' own addresses.
    DictraApplication dictra(ServiceEndpoints::builtIn());
    return dictra.run();
}
