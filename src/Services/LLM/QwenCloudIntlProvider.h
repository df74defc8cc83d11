#pragma once

#include "Services/LLM/AlibabaCloudProvider.h"

// The international endpoint of Alibaba Cloud's model service.
class QwenCloudIntlProvider : public AlibabaCloudProvider
{
public:
    explicit QwenCloudIntlProvider(SettingsStore &settings, Timeouts timeouts = {});
};
