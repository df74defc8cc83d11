#pragma once

#include "Services/LLM/AlibabaCloudProvider.h"

// The international endpoint of Alibaba Cloud's model service.
class QwenCloudIntlProvider : public AlibabaCloudProvider
{
public:
    explicit QwenCloudIntlProvider(SettingsStore &settings, double timeoutInterval = 30,
                                   Timeouts timeouts = {});
};
