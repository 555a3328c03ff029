// The four route handlers of the process hub.
//
// Each returns the TextReply of a status-200 response; none ever refuses.
// handle_start and handle_stop block (hashing a file, waiting for a child
// to end): callers on the network threads run them on the blocking pool.
// All are safe to call concurrently; they synchronise through the Hub.
#pragma once

#include "service/hub/hub.h"
#include "service/hub/start_params.h"
#include "service/hub/text_reply.h"

namespace hub {

// The AllowedDigest, so a client learns which program is accepted.
TextReply handle_ping();

// Checks the digest of params.path; on a match replaces the managed child
// with a new one running params.path with params.arg. The body is empty on
// success, the refusal or the launch error otherwise.
TextReply handle_start(Hub& hub, const StartParams& params);

// Ends the managed child, if any. Always an empty body.
TextReply handle_stop(Hub& hub);

// The LogBuffer's lines, as "text/plain".
TextReply handle_logs(Hub& hub);

}  // namespace hub
