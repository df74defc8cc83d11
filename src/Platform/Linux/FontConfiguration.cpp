/*
 * Runs FcInit() on Qt's global thread pool and returns without waiting.
 */
#include "FontConfiguration.h"

#include <QThreadPool>

#include <fontconfig/fontconfig.h>

void readFontConfigurationAhead()
{
    QThreadPool::globalInstance()->start([] { FcInit(); });
}
