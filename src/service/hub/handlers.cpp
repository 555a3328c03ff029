/*
 * Answers the hub's requests with text, and decides which program may run as the one managed
 * child. A start takes two steps: check_start hashes the file and yields either a refusal or the
 * open file, then launch_start puts that file's process in the child slot. Launch failures also go
 * to the hub's log buffer, which handle_logs returns.
 */
#include "service/hub/handlers.h"

#include <string>
#include <utility>

#include "platform/child_process.h"
#include "service/hub/allowed_digest.h"
#include "service/hub/stderr_reader.h"

namespace hub {

TextReply handle_ping() {
  return {std::string(AllowedDigest), std::nullopt};
}

namespace {

std::string refusal_text(const std::string& digest) {
  return "The SHA256 hash of the program requesting execution is: " + digest +
         ". The helper program only allows execution of applications with the SHA256 hash: " +
         std::string(AllowedDigest) + ".";
}

// Launches `program`; the new child goes into `child`. Returns the error
// text, empty on success. Called with the ChildSlot held. The reader comes
// first: a child whose output nobody could read is never started.
std::string launch_child(Hub& hub, const OpenStderrReader& open_reader,
                         std::optional<ManagedChild>& child, platform::ProgramFile program,
                         const StartParams& params) {
  // A std::string can hold a NUL, but a C-style command line would end there: "a\0b" would arrive
  // as "a". Refused before any pipe or reader exists.
  if (params.arg.find('\0') != std::string::npos) return "nul byte found in provided data";
  platform::Result<platform::StderrPipePair> pipe = platform::create_stderr_pipe();
  if (!pipe) return platform::describe_launch_error(pipe.error());
  platform::Result<StderrReader> reader = open_reader(hub, std::move(pipe.value().read_end));
  if (!reader) return platform::describe_launch_error(reader.error());
  platform::Result<platform::ChildProcess> spawned = platform::spawn_child(
      std::move(program), params.path, params.arg, std::move(pipe.value().child_end));
  if (!spawned) return platform::describe_launch_error(spawned.error());
  // Filled only once every step has succeeded, so a failed launch leaves the slot empty.
  child.emplace(ManagedChild{std::move(spawned.value()), std::move(reader.value())});
  const std::uint32_t id = child->process.id();
  // The reader was opened before the process existed, so it learns the pid only now.
  child->reader.start(id);
  hub.events.info("launched " + loggable(params.path) + ", pid " + std::to_string(id));
  return {};
}

}  // namespace

StartCheck check_start(ServiceEvents& events, const StartParams& params) {
  // A path with a NUL names no file the system could open.
  platform::HashedProgram hashed;
  if (params.path.find('\0') == std::string::npos) {
    hashed = platform::open_and_hash(params.path, AllowedDigest);
  }
  // SHA-256 gives 32 bytes, hence 64 hex digits; an empty or shortened digest fails on length
  // alone.
  if (hashed.digest_hex.size() != 64 || hashed.digest_hex != AllowedDigest ||
      !hashed.file.is_open()) {
    events.warning(
        "refused to start " + loggable(params.path) + ": its SHA-256 is " +
        (hashed.digest_hex.empty() ? "unknown (not a readable file)" : hashed.digest_hex) +
        ", the permitted program's is " + std::string(AllowedDigest));
    return {TextReply{refusal_text(hashed.digest_hex), std::nullopt}, {}};
  }
  // Hands over the file that was hashed, since the path could name another file by the time of
  // launch.
  return {std::nullopt, std::move(hashed.file)};
}

TextReply launch_start(Hub& hub, const OpenStderrReader& open_reader, platform::ProgramFile program,
                       const StartParams& params) {
  // Held across both stop and launch, so two concurrent starts cannot interleave and overwrite
  // each other's child.
  std::lock_guard lock(hub.child_slot.mutex);
  // The old child goes first; if the launch then fails, nothing is left running in the slot.
  stop_child_locked(hub.child_slot.child, hub.events);
  std::string error =
      launch_child(hub, open_reader, hub.child_slot.child, std::move(program), params);
  if (!error.empty()) {
    append_log_line(hub.log_buffer, error);
    hub.events.error("could not launch " + loggable(params.path) + ": " + error);
  }
  return {std::move(error), std::nullopt};
}

TextReply handle_stop(Hub& hub) {
  stop_child(hub.child_slot, hub.events);
  return {};
}

TextReply handle_logs(Hub& hub) {
  return {hub.log_buffer.joined(), "text/plain"};
}

}  // namespace hub
