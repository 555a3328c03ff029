// The four route handlers of the process hub.
//
// Each returns the TextReply of a status-200 response; none ever refuses.
// A start is three steps, so that each runs where it belongs: the
// HashingQueue checks what the client could reach and hashes the file (on
// threads of its own), check_start judges the outcome, and launch_start
// replaces the child (on the blocking pool); the route's handle_start
// (route_handlers.cpp) chains them. handle_stop blocks until the child has
// ended. All are safe to call
// concurrently; they synchronise through the Hub. `client` is who asks:
// the events a request causes name it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "api/start_params.h"
#include "api/text_reply.h"
#include "platform/child_process.h"
#include "platform/path_reach.h"
#include "platform/program_file.h"
#include "runner/child_slot.h"
#include "runner/stderr_reader.h"

namespace api {

// The AllowedDigest, so a client learns which program is accepted.
TextReply handle_ping();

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
StartCheck check_start(events::ServiceEvents& events, const StartParams& params,
                       const who::ClientIdentity& client, platform::HashedProgram hashed,
                       const platform::PathReach& reach);

// The limits the texts of check_start's refusals name.
inline constexpr std::uint64_t kMaxHashedBytes = std::uint64_t{1} << 30;
inline constexpr int kHashingSeconds = 10;

// The answer to a start refused at once because too many of the asking
// account's starts (`own_account`), or of all accounts, wait to be checked:
// 429 or 503, with a Retry-After. Also logged.
TextReply refuse_start_for_load(events::ServiceEvents& events, const StartParams& params,
                                const who::ClientIdentity& client, bool own_account);

// Makes the reader of a new child's standard error before the child exists
// (StderrReader::open on the executor that reads the pipes). A failure is
// the launch's failure.
using OpenStderrReader = std::function<platform::Result<runner::StderrReader>(
    runner::Hub& hub, platform::StderrPipe pipe)>;

// Replaces the managed child with a new one running `program` (checked by
// check_start) as [params.path, params.arg], its standard error read by
// the reader `open_reader` makes. The body is empty on success, the launch
// error otherwise (also added to the LogBuffer): among them a reader that
// could not be made, after which no child is started. An argument that
// cannot be launched (a NUL, over the system's limits) is answered before
// the running child is touched, and that child goes on. Every launch,
// launch error and stop is logged.
TextReply launch_start(runner::Hub& hub, const OpenStderrReader& open_reader,
                       platform::ProgramFile program, const StartParams& params,
                       const who::ClientIdentity& client);

// Ends the managed child, if any. Always an empty body.
TextReply handle_stop(runner::Hub& hub, const who::ClientIdentity& client);

// The LogBuffer's lines, as "text/plain".
TextReply handle_logs(runner::Hub& hub);

}  // namespace api
