#!/usr/bin/env bash
# Prepares AFL++'s compilers in FOLDER for the instrumented fuzz harnesses (the campaign build
# of run.sh, the short campaign of the test command, campaign.sh): AFL++'s compilers find their
# plugin and run-time objects beside the program they were called as (<bin>/../lib/afl), so a
# private copy of that layout lets us swap in the plugin shim when Debian's plugin refuses this
# compiler (see afl_gcc_plugin_shim.cpp). Idempotent; says on stderr what is missing.
#
#   tests/fuzz/afl_toolchain.sh FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
toolchain=${1:?usage: afl_toolchain.sh FOLDER}
for tool in afl-fuzz afl-cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool: install the afl++ package (scripts/install-deps.sh)" >&2; exit 1; }
done
plugin_dir=$(gcc -print-file-name=plugin)
[[ -f $plugin_dir/include/gcc-plugin.h ]] || { echo "missing GCC plugin headers: install gcc-12-plugin-dev" >&2; exit 1; }

mkdir -p "$toolchain/bin" "$toolchain/lib/afl"
for f in /usr/lib/afl/*; do
  # The shim, once built, stands in for Debian's plugin: it is not linked back over.
  [[ $(basename "$f") == afl-gcc-pass.so && -f $toolchain/lib/afl/afl-gcc-pass.so && ! -L $toolchain/lib/afl/afl-gcc-pass.so ]] && continue
  ln -sfn "$f" "$toolchain/lib/afl/"
done
ln -sfn "$(command -v afl-cc)" "$toolchain/bin/afl-gcc-fast"
ln -sfn "$(command -v afl-cc)" "$toolchain/bin/afl-g++-fast"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'int main() { return 0; }' >"$probe/p.c"
if ! "$toolchain/bin/afl-gcc-fast" "$probe/p.c" -o "$probe/p" >"$probe/log" 2>&1; then
  if ! grep -q "incompatible versions" "$probe/log"; then
    cat "$probe/log" >&2
    exit 1
  fi
  echo "== AFL++'s GCC plugin refuses this compiler's build; loading it through the shim" >&2
  configure_line=$(strings /usr/lib/afl/afl-gcc-pass.so | grep -m1 '^\.\./src/configure' || true)
  [[ -n $configure_line ]] || { echo "cannot read the configure line of afl-gcc-pass.so" >&2; exit 1; }
  rm -f "$toolchain/lib/afl/afl-gcc-pass.so"
  g++ -shared -fPIC -fno-rtti -O1 -I"$plugin_dir/include" \
    -DAFL_REAL_PLUGIN="\"/usr/lib/afl/afl-gcc-pass.so\"" -DAFL_PLUGIN_CONFIGURE="\"$configure_line\"" \
    "$here/afl_gcc_plugin_shim.cpp" -o "$toolchain/lib/afl/afl-gcc-pass.so"
  "$toolchain/bin/afl-gcc-fast" "$probe/p.c" -o "$probe/p" >"$probe/log" 2>&1 || { cat "$probe/log" >&2; exit 1; }
fi
