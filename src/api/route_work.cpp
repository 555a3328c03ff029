#include "api/route_work.h"

#include <string>
#include <utility>

#include "platform/child_process.h"
#include "platform/launch_arguments.h"

namespace api {

TextReply handle_ping(std::string_view permitted) {
  return {std::string(permitted), std::nullopt};
}

namespace {

// The sentence every refusal ends with.
std::string only_allowed(std::string_view permitted) {
  return "The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(permitted) + ".";
}

// Why [path, arg] cannot be launched, known from the request alone; empty
// when nothing in it stands in the way.
std::string argument_error(const StartParams& params) {
  if (params.arg.find('\0') != std::string::npos) return "nul byte found in provided data";
  if (std::optional<platform::OsError> error =
          platform::check_launch_arguments(params.path, params.arg)) {
    return platform::describe_launch_error(*error);
  }
  return {};
}

}  // namespace

StartCheck check_start(events::ServiceEvents& events, std::string_view permitted,
                       const StartParams& params, const who::ClientIdentity& client,
                       platform::HashedProgram hashed, const platform::PathReach& reach) {
  // What the file holds (its digest, its size) is told only to a client
  // that could read it itself; to any other it is as if missing.
  const bool readable = client.known() && reach.readable;
  // (That reading took too long is no secret: a missing file is answered
  // at once.)
  const bool size_shown = hashed.failure == platform::HashFailure::kTooLarge && readable;
  if (size_shown || hashed.failure == platform::HashFailure::kStopped) {
    const std::string why =
        hashed.failure == platform::HashFailure::kTooLarge
            ? "the file is larger than " + std::to_string(kMaxHashedBytes) +
                  " bytes (1 GiB), the most the helper program hashes"
            : "reading the file took longer than " + std::to_string(kHashingSeconds) + " seconds";
    const std::string path = base::loggable(params.path);
    events.report(
        client, events::EventBudget::kRequests, events::EventKind::kStartNotChecked, {path, why},
        {{events::kFieldPath, path}, {events::kFieldAllowedDigest, std::string(permitted)}});
    return {TextReply{"The SHA256 hash of the program requesting execution was not computed: " +
                          why + ". " + only_allowed(permitted),
                      std::nullopt},
            {}};
  }
  if (hashed.digest_hex.size() != 64 || hashed.digest_hex != permitted || !hashed.file.is_open()) {
    // The digest tells about the file's contents (a short secret falls to
    // a search of its digests): it is shown only to a client that could
    // read the file itself. To any other, the file is as if missing, in
    // the reply and in the log (which on Windows every local user reads).
    std::string shown = std::move(hashed.digest_hex);
    if (!readable) shown.clear();
    const std::string path = base::loggable(params.path);
    events.report(
        client, events::EventBudget::kRequests, events::EventKind::kStartRefused,
        {path, shown.empty() ? "unknown (not a readable file)" : shown, std::string(permitted)},
        {{events::kFieldPath, path},
         {events::kFieldDigest, shown},
         {events::kFieldAllowedDigest, std::string(permitted)}});
    return {TextReply{"The SHA256 hash of the program requesting execution is: " + shown + ". " +
                          only_allowed(permitted),
                      std::nullopt},
            {}};
  }
  return {std::nullopt, std::move(hashed.file)};
}

TextReply refuse_start_for_load(events::ServiceEvents& events, const StartParams& params,
                                const who::ClientIdentity& client, bool own_account) {
  const std::string path = base::loggable(params.path);
  const std::string whose = own_account ? "this account's" : "all accounts'";
  events.report(client, events::EventBudget::kRequests, events::EventKind::kStartRefusedForLoad,
                {path, whose}, {{events::kFieldPath, path}});
  std::string text = own_account
                         ? "Too many starts of this account are waiting for their program to be "
                           "checked; try again later."
                         : "Too many starts are waiting for their program to be checked; try "
                           "again later.";
  return TextReply::refused_for_load(std::move(text), own_account ? 429 : 503, 1);
}

TextReply launch_start(runner::ChildSlot& slot, runner::LogBuffer& log,
                       events::ServiceEvents& events, platform::ProgramFile program,
                       const StartParams& params, const who::ClientIdentity& client) {
  // Only a start that will launch may end the running child: a request
  // that cannot launch (an argument with a NUL, one the system would
  // refuse) is answered with the launch error and leaves the child alone.
  std::string error = argument_error(params);
  if (error.empty()) {
    base::Result<std::uint32_t, runner::LaunchError> launched =
        slot.replace(client, std::move(program), params.path, params.arg);
    if (launched) return {};
    error = launched.error().text;
  }
  log.append(error);
  const std::string path = base::loggable(params.path);
  events.report(client, events::EventBudget::kLaunchErrors, events::EventKind::kLaunchError,
                {path, error}, {{events::kFieldPath, path}});
  return {std::move(error), std::nullopt};
}

TextReply handle_stop(runner::ChildSlot& slot, const who::ClientIdentity& client) {
  slot.stop(client);
  return {};
}

TextReply handle_logs(const runner::LogBuffer& log) {
  return {{}, "text/plain", log.snapshot()};
}

}  // namespace api
