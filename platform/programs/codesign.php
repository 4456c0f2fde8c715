#!/bin/sh
# The code-signing tool's front: "php codesign.php ARGS" runs the platform's signing program
# (/usr/tavo/bin/codesign; its commands and exit statuses are described in docs/codesign.md).
exec /usr/tavo/bin/codesign "$@"
