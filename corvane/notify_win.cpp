// Notifications on Windows: there is no service manager's socket to tell,
// so every notifier is disabled and sending does nothing.
#include "corvane/notify.h"

namespace corvane {

Notifier Notifier::FromEnv(Error*) { return Notifier(); }

Error Notifier::Send(std::string_view) const { return {}; }

}  // namespace corvane
