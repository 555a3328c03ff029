// The four route handlers of the Control API.
//
// Each returns the TextReply of a status-200 response; none ever refuses.
// A start is three steps, so that each runs where it belongs: the
// HashingQueue checks what the client could reach and hashes the file (on
// threads of its own), check_start judges the outcome, and launch_start
// replaces the child (on the blocking pool); the route's handle_start
// (route_binding.cpp) chains them. handle_stop blocks until the child has
// ended. All are safe to call concurrently; they synchronise through the
// ChildSlot. `client` is who asks: the events a request causes name it.
// `permitted` is the SHA-256 (64 lowercase hex digits) of the one program
// the service runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "api/start_params.h"
#include "api/text_reply.h"
#include "platform/child_process.h"
#include "platform/path_reach.h"
#include "platform/program_file.h"
#include "runner/child_slot.h"
#include "runner/log_buffer.h"

namespace api {

// The permitted digest, so a client learns which program is accepted.
TextReply handle_ping(std::string_view permitted);

// The allow-check of a start, given how hashing its file went and what the
// client could do with it (the HashingQueue's work): either the refusal
// (also logged), which names both digests or says why the file's could not
// be computed in time; or the permitted program, held ready for its
// launch. The refusal names the file's digest, or that it is too large to
// hash, only when `client` could read that file itself
// (platform/path_reach.h); for any other client it is the refusal of a
// missing file. Whoever could reach it, or whose account is unknown, may
// start the permitted program; a path its client could not reach was not
// even hashed.
struct StartCheck {
  std::optional<TextReply> refusal;
  platform::ProgramFile program;
};
StartCheck check_start(events::ServiceEvents& events, std::string_view permitted,
                       const StartParams& params, const who::ClientIdentity& client,
                       platform::HashedProgram hashed, const platform::PathReach& reach);

// The limits the texts of check_start's refusals name.
inline constexpr std::uint64_t kMaxHashedBytes = std::uint64_t{1} << 30;
inline constexpr int kHashingSeconds = 10;

// The answer to a start refused at once because too many of the asking
// account's starts (`own_account`), or of all accounts, wait to be checked:
// 429 or 503, with a Retry-After. Also logged.
TextReply refuse_start_for_load(events::ServiceEvents& events, const StartParams& params,
                                const who::ClientIdentity& client, bool own_account);

// Replaces the managed child with a new one running `program` (checked by
// check_start) as [params.path, params.arg] (runner/child_slot.h). The body
// is empty on success, the launch error otherwise (also added to `log` and
// logged): among them a reader that could not be made, after which no child
// is started. An argument that cannot be launched (a NUL, over the system's
// limits) is answered before the running child is touched, and that child
// goes on.
TextReply launch_start(runner::ChildSlot& slot, runner::LogBuffer& log,
                       events::ServiceEvents& events, platform::ProgramFile program,
                       const StartParams& params, const who::ClientIdentity& client);

// Ends the managed child, if any. Always an empty body.
TextReply handle_stop(runner::ChildSlot& slot, const who::ClientIdentity& client);

// The LogBuffer's lines, as "text/plain".
TextReply handle_logs(const runner::LogBuffer& log);

}  // namespace api
