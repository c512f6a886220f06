#!/bin/sh
# Makes the Wine prefix in $WINEPREFIX for the tests, with the given graphics
# driver (null or x11), and starts its persistent wineserver and Wine's own
# services. The services start with their output going nowhere: started by
# a test, they would inherit its output pipe and keep it open, and ctest
# would wait for it and time the test out after it passed.
#   WINEPREFIX=<folder> tools/windows/prepare-wine-prefix.sh null|x11
set -e
[ -n "$WINEPREFIX" ] && { [ "$1" = null ] || [ "$1" = x11 ]; } || { echo "usage: WINEPREFIX=<folder> $0 null|x11" >&2; exit 2; }

wineserver -k 2>/dev/null || true
wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "$1" /f >/dev/null 2>&1
if [ "$1" = x11 ]; then
    # No window manager on Xvfb: Wine manages the windows itself, or hiding
    # one waits two seconds for a window manager that never answers.
    wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
fi
# A program that crashes ends at once, with the exception's code as its exit
# status. Wine's default starts its debugger, which waits on a crash dialog
# where there is no display (until the test's time limit) and otherwise ends
# the program with status 0. Without a Debugger value Wine still runs
# winedbg; an empty one starts nothing. Auto: no question asked first.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d "" /f >/dev/null 2>&1
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /d 1 /f >/dev/null 2>&1
wineserver -w
wineserver -p
wine wineboot >/dev/null 2>&1 </dev/null
