/*
 * Returns one string literal, so the view handed out stays valid for the whole run and the caller
 * has nothing to free.
 */
#include "platform/service_registration.h"

namespace platform {

std::string_view service_registration_help() {
  return "On Linux the service manager is systemd: the package installs and enables the\n"
         "unit qz-helper-service.service (Type=notify); by hand:\n"
         "  systemctl enable --now qz-helper-service\n"
         "Without systemd, the bundled supervisor runs it in the foreground:\n"
         "  qz-supervise /usr/sbin/qz-helper-service\n";
}

}  // namespace platform
