#!/bin/sh
# Compiler launcher of the fuzz harnesses in the campaign build: compiles with AFL++'s
# compiler (the first argument) in place of the one CMake chose (the second), so that only the
# harness and the decoder sources it names are instrumented.
afl=$1
shift 2
exec "$afl" "$@"
