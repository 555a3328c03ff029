#include "platform/service_registration.h"

namespace platform {

// The path is where the installer (MSI) puts the program. It is quoted
// within the quotes: it holds a space, and the manager must not read it as
// C:\Program followed by arguments.
std::string_view service_registration_help() {
  return R"(On Windows it is the service qzHelperService of the service control manager.
The installer (MSI) registers it; to register it by hand, from an elevated prompt:
  sc.exe create qzHelperService binPath= "\"C:\Program Files\qzHelperService\qz-helper-service.exe\"" start= auto
  sc.exe description qzHelperService "Runs one permitted program for local clients"
  sc.exe failure qzHelperService reset= 86400 actions= restart/5000/restart/5000/restart/60000
  sc.exe start qzHelperService
and to remove it: sc.exe stop qzHelperService, then sc.exe delete qzHelperService.
)";
}

}  // namespace platform
