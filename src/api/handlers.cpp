#include "api/handlers.h"

#include <string>
#include <utility>

#include "platform/child_process.h"
#include "platform/launch_arguments.h"
#include "runner/allowed_digest.h"
#include "runner/stderr_reader.h"

namespace api {

TextReply handle_ping() {
  return {std::string(runner::AllowedDigest), std::nullopt};
}

namespace {

std::string refusal_text(const std::string& digest) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(runner::AllowedDigest) + ".";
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

// Launches `program`; the new child goes into `child`. Returns the error
// text, empty on success. Called by Hub::replace_child, which holds the
// slot. The reader comes first (the launcher hands it the pipe before it
// starts anything): a child whose output nobody could read is never
// started.
std::string launch_child(runner::Hub& hub, const OpenStderrReader& open_reader,
                         std::optional<runner::ManagedChild>& child, platform::ProgramFile program,
                         const StartParams& params, const who::ClientIdentity& client) {
  std::optional<runner::StderrReader> reader;
  const platform::StderrTaker make_reader = [&](platform::StderrPipe read_end) -> platform::Status {
    platform::Result<runner::StderrReader> made = open_reader(hub, std::move(read_end));
    if (!made) return made.error();
    reader.emplace(std::move(made.value()));
    return platform::Ok{};
  };
  platform::Result<platform::ChildProcess> spawned =
      hub.launcher().spawn(std::move(program), params.path, params.arg, make_reader);
  if (!spawned) return platform::describe_launch_error(spawned.error());
  child.emplace(runner::ManagedChild{std::move(spawned.value()), std::move(*reader)});
  const std::uint32_t id = child->process.id();
  child->reader.start(id);
  const std::string path = base::loggable(params.path);
  const std::string pid = std::to_string(id);
  hub.events().info(client, events::EventBudget::kNever, "launched " + path + ", pid " + pid,
                    {{events::kFieldPath, path}, {events::kFieldChildPid, pid}});
  return {};
}

}  // namespace

StartCheck check_start(events::ServiceEvents& events, const StartParams& params,
                       const who::ClientIdentity& client, platform::HashedProgram hashed,
                       const platform::PathReach& reach) {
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
    events.warning(client, events::EventBudget::kRequests,
                   "refused to start " + path + ": its SHA-256 was not computed: " + why,
                   {{events::kFieldPath, path},
                    {events::kFieldAllowedDigest, std::string(runner::AllowedDigest)}});
    return {
        TextReply{"The SHA256 hash of the program requesting execution was not computed: " + why +
                      ". The helper program only allows execution of applications with the "
                      "SHA256 hash: " +
                      std::string(runner::AllowedDigest) + ".",
                  std::nullopt},
        {}};
  }
  if (hashed.digest_hex.size() != 64 || hashed.digest_hex != runner::AllowedDigest ||
      !hashed.file.is_open()) {
    // The digest tells about the file's contents (a short secret falls to
    // a search of its digests): it is shown only to a client that could
    // read the file itself. To any other, the file is as if missing, in
    // the reply and in the log (which on Windows every local user reads).
    std::string shown = std::move(hashed.digest_hex);
    if (!readable) shown.clear();
    const std::string path = base::loggable(params.path);
    events.warning(client, events::EventBudget::kRequests,
                   "refused to start " + path + ": its SHA-256 is " +
                       (shown.empty() ? "unknown (not a readable file)" : shown) +
                       ", the permitted program's is " + std::string(runner::AllowedDigest),
                   {{events::kFieldPath, path},
                    {events::kFieldDigest, shown},
                    {events::kFieldAllowedDigest, std::string(runner::AllowedDigest)}});
    return {TextReply{refusal_text(shown), std::nullopt}, {}};
  }
  return {std::nullopt, std::move(hashed.file)};
}

TextReply refuse_start_for_load(events::ServiceEvents& events, const StartParams& params,
                                const who::ClientIdentity& client, bool own_account) {
  const std::string path = base::loggable(params.path);
  const std::string whose = own_account ? "this account's" : "all accounts'";
  events.warning(client, events::EventBudget::kRequests,
                 "refused to start " + path + ": too many of " + whose +
                     " starts are waiting for their program to be checked",
                 {{events::kFieldPath, path}});
  std::string text = own_account
                         ? "Too many starts of this account are waiting for their program to be "
                           "checked; try again later."
                         : "Too many starts are waiting for their program to be checked; try "
                           "again later.";
  return TextReply::refused_for_load(std::move(text), own_account ? 429 : 503, 1);
}

TextReply launch_start(runner::Hub& hub, const OpenStderrReader& open_reader,
                       platform::ProgramFile program, const StartParams& params,
                       const who::ClientIdentity& client) {
  // Only a start that will launch may end the running child: a request
  // that cannot launch (an argument with a NUL, one the system would
  // refuse) is answered with the launch error and leaves the child alone.
  std::string error = argument_error(params);
  if (error.empty()) {
    error = hub.replace_child(client, [&](std::optional<runner::ManagedChild>& slot) {
      return launch_child(hub, open_reader, slot, std::move(program), params, client);
    });
  }
  if (!error.empty()) {
    hub.log_buffer().append(error);
    const std::string path = base::loggable(params.path);
    hub.events().error(client, events::EventBudget::kLaunchErrors,
                       "could not launch " + path + ": " + error, {{events::kFieldPath, path}});
  }
  return {std::move(error), std::nullopt};
}

TextReply handle_stop(runner::Hub& hub, const who::ClientIdentity& client) {
  hub.stop_child(client);
  return {};
}

TextReply handle_logs(runner::Hub& hub) {
  return {{}, "text/plain", hub.log_buffer().snapshot()};
}

}  // namespace api
