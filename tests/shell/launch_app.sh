#!/bin/sh
# Started by WebKitWebDriver in place of the app: runs the app with the driver's arguments and
# records its exit status and standard error, which the driver does not report.
"$VORNITEL_APP_BINARY" "$@" 2>"$VORNITEL_APP_STDERR_FILE"
status=$?
echo "$status" >"$VORNITEL_APP_STATUS_FILE"
exit "$status"
