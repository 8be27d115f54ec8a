#!/bin/sh
# The strip the package build installs with (CMAKE_STRIP): as Debian's own packaging tools do, it
# also drops the compiler's version notes, which an installed program never reads.
exec strip --remove-section=.comment --remove-section=.note "$@"
