#!/bin/sh
# Runs one compile through ccache. A precompiled header holds the absolute paths of the
# build folder it was made in; since the cache makes paths relative to the source folder,
# a header made in another clone would be handed out here and crash the compiler when it
# loads it. Precompiled headers are therefore always built, never taken from the cache
# (objects that use one still are: the cache hashes the header's content).
for arg in "$@"; do
    case "$arg" in
    *.gch) CCACHE_DISABLE=1; export CCACHE_DISABLE ;;
    esac
done
exec "$@"
