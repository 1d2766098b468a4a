#!/usr/bin/env bash
# The outside tools the suite measures against are found when the build is
# configured; a tool installed after that (make run configures before make
# test installs the test packages) would leave its tests compiled to skip.
# This check fails when a tool is here now that the build was configured
# without, so that a skip never passes for a measurement.
# Arguments: NAME=WHAT-THE-CONFIGURATION-FOUND (empty or *-NOTFOUND: nothing).
status=0
for arg in "$@"; do
  name=${arg%%=*}
  configured=${arg#*=}
  case $configured in *-NOTFOUND) configured= ;; esac
  [ -n "$configured" ] && continue
  now=
  case $name in
    python3-scipy) /usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null && now=/usr/bin/python3 ;;
    libsoxr) pkg-config --exists soxr 2>/dev/null && now="pkg-config soxr" ;;
    *) now=$(command -v "$name" 2>/dev/null) ;;
  esac
  if [ -n "$now" ]; then
    echo "$name is installed ($now), but the build was configured without it, so its tests skip:" \
         "configure again (cmake --preset NAME, or make test)"
    status=1
  fi
done
[ $status = 0 ] && echo "every installed oracle tool was found by the configuration"
exit $status
