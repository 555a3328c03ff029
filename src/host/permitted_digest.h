// PermittedDigest: the SHA-256 of the one program this build will run, as 64
// lowercase hexadecimal digits. Set when the service is configured
// (ALLOWED_DIGEST); never read from a file or a request.
#pragma once

#include <string_view>

namespace host {

extern const std::string_view PermittedDigest;

// True only in the test service (which permits the tests' child program and
// is never installed): it then takes files whose name begins with
// "qz-read-never-returns" for files whose read never returns, as on a hung
// network or FUSE mount, which the tests cannot make otherwise; and it runs
// its connection timeouts faster when QZ_TEST_SERVICE_CLOCK_DIVISOR says so
// (host/control_port.cpp), so that proving them takes seconds.
extern const bool TestServiceHooks;

}  // namespace host
