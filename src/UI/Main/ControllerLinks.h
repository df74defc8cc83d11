#pragma once

class Error;

// The controller's rule the main window follows: whether an error means the network is
// unavailable. One place, so the window follows the controller's own rule.
namespace ControllerLinks {

bool isNetworkError(const Error &error);

} // namespace ControllerLinks
