#!/usr/bin/env bash
# Sets up, builds and runs the Linux service in the foreground, the way a
# service manager runs it (under the bundled notify-socket supervisor). The
# build permits its demo program, build/service/demo-child. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/setup-debian.sh run
# Only what running takes: the service preset builds no tests, and only the
# service, the supervisor and the demo program are built. The empty digest
# permits the demo program even where build/service was once configured for
# another program, so the text below stays true.
cmake --preset service -DALLOWED_DIGEST= >/dev/null
cmake --build --preset service --target qz-helper-service qz-supervise demo-child

demo=$(realpath build/service/demo-child)
cat >&2 <<TEXT

The service permits $demo
(SHA-256 $(sha256sum "$demo" | cut -c1-64)). Try, from another terminal:

  curl http://127.0.0.1:47890/ping
  curl -X POST -H 'Content-Type: application/json' \\
       -d '{"path":"$demo","arg":"err:hello,errcrlf:world,sleep:60"}' http://127.0.0.1:47890/start
  curl http://127.0.0.1:47890/logs
  curl -X POST http://127.0.0.1:47890/stop

Ctrl-C stops the service (a running child keeps running).

TEXT
exec build/service/qz-supervise build/service/qz-helper-service
