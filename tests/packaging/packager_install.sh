#!/usr/bin/env bash
# packager_install.sh <source dir> <work dir> [<cmake -D setting>...]
#
# The driver as a packager gets it: configures <source dir> in
# <work dir>/build with no build type and the README's options, builds only
# the driver, installs it stripped into a DESTDIR staging folder and checks
# the staged files:
#   - exactly the library and its configuration file are installed, under
#     /usr/lib/biometric-authentication/drivers;
#   - the library is optimised (every compilation unit of the build tree's
#     library was compiled with -O1 or more), and the staged copy is that
#     code without debug sections or symbol table;
#   - it defines one dynamic symbol, ops_configure;
#   - every library it needs resolves, and so does every symbol (ldd -r);
#   - the configuration file stands at the fixed path the driver reads, and
#     the driver's sources are compiled to read that path;
# then checks that configure refuses a prefix other than /usr.
# The build tree is kept between runs, so a second run only rebuilds what
# changed. The -D settings (e.g. a compiler launcher) are passed to the
# configure.
set -euo pipefail
src=$(readlink -f "$1") work=$2
shift 2
build=$work/build stage=$work/stage
# Three compile jobs (the test's PROCESSORS), fewer on a run pinned to fewer
# processors (nproc counts only those).
jobs=${VXBIO_PACKAGING_JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}
drivers=/usr/lib/biometric-authentication/drivers
fixed_config=$drivers/q614/com.vexorindo.q614.json
lib=$stage$drivers/libvexorindo_q614.so

fail() { printf 'packaging: FAILED: %s\n' "$*" >&2; exit 1; }
# run LOG COMMAND...: runs COMMAND with its output in LOG, shown on failure.
run() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}
mkdir -p "$work"

# The README's configure. -U drops a build type left in the cache by an
# earlier run, so that the default is chosen afresh every time.
run "$work/configure.log" cmake -S "$src" -B "$build" -U CMAKE_BUILD_TYPE \
  -DCMAKE_INSTALL_PREFIX=/usr -DCOS_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
run "$work/build.log" cmake --build "$build" -j"$jobs" --target vxbio_driver
rm -rf "$stage"
DESTDIR=$stage run "$work/install.log" cmake --install "$build" --strip
! grep -q 'CMake Warning' "$work/install.log" || { cat "$work/install.log" >&2; fail "the install warned"; }

# Exactly the library and the configuration file.
installed=$(cd "$stage" && find . ! -type d | sed 's/^\.//' | sort)
expected=$(printf '%s\n' "$fixed_config" "$drivers/libvexorindo_q614.so" | sort)
[[ $installed == "$expected" ]] || fail "installed files:
$installed
expected:
$expected"

# Optimised: the producer of every C and C++ compilation unit names its
# options; the last -O option must not be -O0 or -Og (none at all is -O0).
built=$build/libvexorindo_q614.so
producers=$(readelf --debug-dump=info --dwarf-depth=1 "$built" 2>/dev/null |
            sed -n 's/.*DW_AT_producer *:.*\(GNU C.*\)$/\1/p' | sort -u)
[[ -n $producers ]] || fail "$built has no debug information to tell how it was compiled"
while IFS= read -r p; do
  level=$(grep -oE '(^| )-O[^ ]*' <<<"$p" | tail -n 1 | tr -d ' ' || true)
  [[ $level =~ ^-O([1-3s]|fast)$ ]] || fail "not optimised (${level:-no -O}): $p"
done <<<"$producers"
echo "compiled with: $(sed 's/.* \(-O[^ ]*\).*/\1/' <<<"$producers" | sort -u | tr '\n' ' ')"

# Stripped: no debug section and no symbol table, and the same code as the
# build tree's library.
sections=$(readelf -S --wide "$lib" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
bad=$(grep -E '^\.(debug|zdebug|symtab|strtab)' <<<"$sections" || true)
[[ -z $bad ]] || fail "the installed library is not stripped: $(tr '\n' ' ' <<<"$bad")"
objcopy -O binary --only-section=.text "$built" "$work/text.built"
objcopy -O binary --only-section=.text "$lib" "$work/text.staged"
cmp -s "$work/text.built" "$work/text.staged" || fail "the installed library's code is not the build tree's"
rm -f "$work/text.built" "$work/text.staged"

# One dynamic symbol.
run "$work/exports.log" sh "$src/tests/driver_entry/check_exports.sh" "$lib"

# Every needed library and every symbol resolves.
ldd_out=$(ldd -r "$lib" 2>&1) || fail "ldd -r $lib: $ldd_out"
! grep -Eq 'not found|undefined symbol' <<<"$ldd_out" || fail "unresolved: $(grep -E 'not found|undefined symbol' <<<"$ldd_out")"

# The configuration file where the library reads it.
cmp -s "$src/config/com.vexorindo.q614.json" "$stage$fixed_config" ||
  fail "$stage$fixed_config differs from config/com.vexorindo.q614.json"
# The path the driver's sources are compiled to read (VXBIO_CONFIG_PATH), as
# the build recorded every compile command.
read_paths=$(grep -o 'VXBIO_CONFIG_PATH=[^ ]*' "$build/compile_commands.json" | sed 's/^[^"]*"//; s/[\\"].*//' |
             tr -s / | sort -u)
[[ $read_paths == "$fixed_config" ]] || fail "the driver is built to read its configuration from: ${read_paths:-nothing}"

# Another prefix is refused at configure time, saying why and what to do.
refused=$work/refused
rm -rf "$refused"
if cmake -S "$src" -B "$refused" -DCMAKE_INSTALL_PREFIX=/usr/local -DCOS_BUILD_TESTS=OFF "$@" \
     >"$work/refused.log" 2>&1; then
  fail "configure accepted the prefix /usr/local"
fi
msg=$(tr -s ' \n' ' ' <"$work/refused.log")
for w in "CMAKE_INSTALL_PREFIX is /usr/local" "$fixed_config" "DESTDIR"; do
  [[ $msg == *"$w"* ]] || { cat "$work/refused.log" >&2; fail "the refusal does not say '$w'"; }
done
rm -rf "$refused"
echo "packaging: installed into $stage: optimised, stripped, one export, all resolved, configuration in place"
