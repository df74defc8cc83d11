#include "App/AppState.h"

// Recording start, hold hint, cancel, confirm and processing. Filled in with the controller.

void AppState::handlePersistentRecordingStart(RecordingMode) { }
void AppState::handleFnHoldHintChanged(bool) { }
void AppState::handleCancel() { }
void AppState::cancelPersistentRecording() { }
void AppState::handlePersistentRecordingConfirm() { }
