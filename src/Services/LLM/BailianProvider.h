#pragma once

#include "Services/LLM/AlibabaCloudProvider.h"

// The mainland endpoint of Alibaba Cloud's model service.
class BailianProvider : public AlibabaCloudProvider
{
public:
    explicit BailianProvider(SettingsStore &settings, Timeouts timeouts = {});
};
