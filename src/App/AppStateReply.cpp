#include "App/AppState.h"

// The fn+R and fn+I chat reply flows. Filled in with the reply assistant.

void AppState::handleAutoReply() { }
void AppState::handleInstructionReplyTrigger() { }
void AppState::confirmInstructionInput() { }
void AppState::cancelInstructionInput() { }
void AppState::cancelAutoReply() { }
