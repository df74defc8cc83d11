#pragma once

class Error;

// The two controller operations the main window calls: whether an error means the network is
// unavailable, and opening the desktop's network settings. One place, so the window follows
// the controller's own rules.
namespace ControllerLinks {

bool isNetworkError(const Error &error);
void openNetworkSettings();

} // namespace ControllerLinks
