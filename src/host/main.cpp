// Process entry point: hands the process to the service manager.
//
// Started by the manager, the process lives inside the dispatcher call
// until the service has reported itself stopped: after a stop control (exit
// code 0), or because it could not start (exit code 1; the service has
// logged why). Other threads of the service may still run then, so the
// process ends at once, without static destructors. Started by hand, the
// dispatcher call fails at once: one error line on standard error and exit
// code 1.
//
// Two command lines are answered without the manager: "--version" and
// "--help", each as the one and only argument, print to standard output and
// exit with code 0 (1 when the text could not be written). Any other
// command line is not read: the process goes to the manager as always.

#include <cstdio>
#include <string>
#include <string_view>

#include "host/service_main.h"
#include "host/service_name.h"
#include "platform/process_exit.h"
#include "platform/service_host.h"
#include "platform/service_registration.h"

namespace {

// The version comes from the build (the CMake project version).
constexpr std::string_view kVersionLine = "qz-helper-service " QZ_VERSION "\n";

std::string help_text() {
  std::string text =
      "Usage: qz-helper-service            (started by the service manager)\n"
      "       qz-helper-service --version  print the version and exit\n"
      "       qz-helper-service --help     print this help and exit\n"
      "\n" +
      std::string(host::ServiceName) +
      " lets local clients run one permitted program and read its\n"
      "standard error through an HTTP API on 127.0.0.1:47890 (GET /ping, POST /start,\n"
      "POST /stop, GET /logs). It runs under a service manager; started by hand it\n"
      "prints one \"Error:\" line and exits with code 1.\n"
      "\n";
  text += platform::service_registration_help();
  return text;
}

// False when the text did not reach standard output (a full disk, a closed
// descriptor): the exit code must not claim it was printed.
bool print(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) {
    const std::string_view argument = argv[1];
    if (argument == "--version") return print(kVersionLine) ? 0 : 1;
    if (argument == "--help") return print(help_text()) ? 0 : 1;
  }
  platform::Result<std::uint32_t> dispatched =
      platform::run_service_dispatcher(host::ServiceName, host::service_main);
  if (dispatched) {
    // A service that stopped because it could not start ends with exit code 1.
    platform::flush_standard_output();
    platform::exit_process_now(dispatched.value() == 0 ? 0 : 1);
  }
  platform::write_error_line("Error: " + platform::describe_dispatcher_failure(dispatched.error()) +
                             "\n");
  return 1;
}
