#include "App/ServiceEndpoints.h"
#include "Shell/DictraApplication.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // The shipped program always speaks to the services' own addresses.
    DictraApplication dictra(ServiceEndpoints::builtIn());
    return dictra.run();
}
