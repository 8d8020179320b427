#!/usr/bin/env bash
# packager_install.sh [--twin <build dir>] <source dir> <work dir> <CA dir>
#                     [<cmake -D setting>...]
#
# The driver as a packager gets it, three times:
#  1. <work dir>/readme: <source dir> configured with no build type and the
#     README's options (no SDCP CA certificates), only the driver built,
#     installed stripped into an empty DESTDIR staging folder, the staged
#     files checked, then installed again over a changed configuration file;
#  2. <work dir>/twin: configured the same way in another build tree (at a
#     path of another length), built and installed the same way: its staged
#     library must be byte for byte the first one's. With --twin, that other
#     tree is <build dir>, an existing build of the same sources whose driver
#     is compiled and linked as the README's build does it (the calling
#     test's own tree: the options it adds, warnings as errors and the test
#     programs, change nothing in the driver); its driver, as it was built,
#     is installed the same way and compared;
#  3. <work dir>/distro: <source dir> configured as a distribution's package build does
#     (build type None, its compiler flags in CFLAGS/CXXFLAGS, which set
#     _FORTIFY_SOURCE=3 themselves) with the SDCP CA certificates given
#     (COS_SDCP_CA_INTERMEDIATE and COS_SDCP_CA_ROOT; <CA dir>/inter.der and
#     <CA dir>/root.der, the test CA of the calling build, stand in for the
#     published files), only the driver built, installed and checked the same
#     way.
# Checks on each:
#   - the build prints no compiler or linker warning;
#   - exactly the library and its configuration file are installed, under
#     /usr/lib/biometric-authentication/drivers, the configuration file being
#     the shipped one;
#   - the library is optimised (every compilation unit of the build tree's
#     library was compiled with -O1 or more), and the staged copy is that
#     code without debug sections or symbol table;
#   - it defines one dynamic symbol, ops_configure;
#   - every library it needs resolves, and so does every symbol (ldd -r);
#   - it is hardened: relocations read-only after loading (GNU_RELRO) and
#     resolved at load time (BIND_NOW), stack protector and fortified libc
#     calls in use (it imports __stack_chk_fail and __*_chk functions), no
#     absolute path of the source or build tree anywhere in it, and the
#     source file names it holds relative to the source tree;
#   - the configuration file stands at the fixed path the driver reads, and
#     the driver's sources are compiled to read that path;
#   - the SDCP CA certificates: without the settings the library holds no
#     DER certificate, no byte string of <CA dir>'s certificates and no
#     "SDCP-Test" text, and the build tree holds no generated CA; with them
#     it holds exactly the two files given, each byte for byte;
#   - a second install into the same staging folder keeps a configuration
#     file that was changed there, and says so (first tree only);
# then checks that configure refuses a prefix other than /usr.
# The build trees are kept between runs, so a second run only rebuilds what
# changed. The -D settings (e.g. a compiler launcher) are passed to every
# configure.
set -euo pipefail
twin_tree=""
if [[ ${1:-} == --twin ]]; then
  twin_tree=$(readlink -f "$2")
  shift 2
fi
src=$(readlink -f "$1") work=$2 ca=$(readlink -f "$3")
shift 3
mkdir -p "$work"
work=$(readlink -f "$work")
ca_files=("$ca/inter.der" "$ca/root.der")
for f in "${ca_files[@]}"; do [[ -s $f ]] || { echo "packaging: no CA certificate $f" >&2; exit 1; }; done
# Three compile jobs, fewer on a run pinned to fewer processors (nproc counts
# only those). The test takes one slot of a parallel run: the tests beside
# it mostly wait for emulated devices.
jobs=${VXBIO_PACKAGING_JOBS:-$(( $(nproc) < 3 ? $(nproc) : 3 ))}
drivers=/usr/lib/biometric-authentication/drivers
fixed_config=$drivers/q614/com.vexorindo.q614.json
shipped_config=$src/config/com.vexorindo.q614.json
# A distribution's flags (Debian's dpkg-buildflags, with the fortify level
# of its newer releases).
distro_flags="-g -O2 -D_FORTIFY_SOURCE=3 -fstack-protector-strong -Wformat -Werror=format-security"

# A packager's compiler sees the sources by their absolute paths: a
# compiler cache in the -D settings is kept from rewriting them relative to
# the build tree (which would hide the paths the compiler itself embeds).
export CCACHE_BASEDIR=

fail() { printf 'packaging: FAILED: %s\n' "$*" >&2; exit 1; }
# run LOG COMMAND...: runs COMMAND with its output in LOG, shown on failure.
run() {
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

# build_and_stage NAME <cmake configure arguments...>: configures
# $work/NAME/build (BUILD_DIR, when set, names another build folder in
# $work/NAME), builds only the driver, warning-free, and installs it
# stripped into the empty staging folder $work/NAME/stage.
build_and_stage() {
  local name=$1; shift
  local dir=$work/$name
  local build=$dir/${BUILD_DIR:-build}
  mkdir -p "$dir"
  # A test CA left by an earlier version of the build would pass for one
  # this configure made.
  rm -rf "$build/sdcp-test-ca"
  run "$dir/configure.log" cmake -S "$src" -B "$build" \
    -DCMAKE_INSTALL_PREFIX=/usr -DCOS_BUILD_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@"
  # A rebuild that finds nothing to do says nothing: the warnings of the
  # build that made the library are kept with it.
  run "$dir/build.log" cmake --build "$build" -j"$jobs" --target vxbio_driver
  if grep -q 'Linking' "$dir/build.log"; then cp "$dir/build.log" "$dir/build-last.log"; fi
  ! grep -E 'warning:|CMake Warning' "$dir/build-last.log" >&2 || fail "$name: the build warned (above)"
  rm -rf "$dir/stage"
  DESTDIR=$dir/stage run "$dir/install.log" cmake --install "$build" --strip
  ! grep -q 'CMake Warning' "$dir/install.log" || { cat "$dir/install.log" >&2; fail "$name: the install warned"; }
}

# hex_of FILE: the file's bytes as one line of hexadecimal digits.
hex_of() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# found_at NEEDLE HAYSTACK: the byte offsets at which the hex digits NEEDLE
# (a regular expression) stand in HAYSTACK (hex_of), one a line.
found_at() {
  { grep -oE -b -- "$1" <<<"$2" || true; } | while IFS=: read -r at _; do
    ((at % 2 == 0)) && echo $((at / 2)) || true
  done
}
# A DER-encoded X.509 v3 certificate starts with its SEQUENCE, the
# SEQUENCE of the signed part, and the version [0] INTEGER 2.
der_certificate='30(82....|81..)30(82....|81..)a003020102'

# check_ca NAME none|given [BUILD]: the SDCP CA certificates in $work/NAME's
# staged library (built in $work/NAME/BUILD, default build; "-" for a tree
# that builds the tests, whose programs carry the generated test CA): none
# at all, or exactly the two files of <CA dir>.
check_ca() {
  local name=$1 want=$2 build=$work/$1/${3:-build}
  [[ ${3:-} != - ]] || build=""
  local lib=$work/$name/stage$drivers/libvexorindo_q614.so
  local hex certs f at
  hex=$(hex_of "$lib")
  certs=$(found_at "$der_certificate" "$hex" | sort -n | tr '\n' ' ')
  if [[ $want == none ]]; then
    [[ -z $certs ]] || fail "$name: configured without the SDCP CA settings, the library holds DER certificates" \
                            "at byte offsets $certs"
    ! grep -qa 'SDCP-Test' "$lib" || fail "$name: the library holds the text SDCP-Test (a test CA)"
    for f in "${ca_files[@]}"; do
      [[ -z $(found_at "$(hex_of "$f")" "$hex") ]] || fail "$name: the library holds the bytes of $f"
    done
    [[ -z $build || ! -e $build/sdcp-test-ca ]] ||
      fail "$name: the build tree holds a generated CA ($build/sdcp-test-ca)"
    echo "$name: no SDCP CA certificate in the library"
  else
    local expected=""
    for f in "${ca_files[@]}"; do
      at=$(found_at "$(hex_of "$f")" "$hex")
      [[ $(wc -w <<<"$at") == 1 ]] || fail "$name: the library holds the bytes of $f ${at:+at $at }(once wanted)"
      expected+="$at "
    done
    expected=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort -n | tr '\n' ' ')
    [[ $certs == "$expected" ]] ||
      fail "$name: the library holds DER certificates at byte offsets ${certs:-none}, the given files at $expected"
    echo "$name: the library holds exactly the given SDCP CA certificates (at $expected)"
  fi
}

# check_staged NAME: the checks above on $work/NAME's build and staging trees.
check_staged() {
  local name=$1
  local dir=$work/$name
  local build=$dir/build stage=$dir/stage
  local lib=$stage$drivers/libvexorindo_q614.so built=$dir/build/libvexorindo_q614.so

  # Exactly the library and the configuration file, the shipped one.
  local installed expected
  installed=$(cd "$stage" && find . ! -type d | sed 's/^\.//' | sort)
  expected=$(printf '%s\n' "$fixed_config" "$drivers/libvexorindo_q614.so" | sort)
  [[ $installed == "$expected" ]] || fail "$name: installed files:
$installed
expected:
$expected"
  cmp -s "$shipped_config" "$stage$fixed_config" ||
    fail "$name: the first install into an empty staging folder did not install the shipped configuration:" \
         "$stage$fixed_config differs from config/com.vexorindo.q614.json"
  ! grep -q 'Keeping:' "$dir/install.log" || fail "$name: an install into an empty folder says it kept something:
$(cat "$dir/install.log")"

  # Optimised: the producer of every C and C++ compilation unit names its
  # options; the last -O option must not be -O0 or -Og (none at all is -O0).
  local producers p level
  producers=$(readelf --debug-dump=info --dwarf-depth=1 "$built" 2>/dev/null |
              sed -n 's/.*DW_AT_producer *:.*\(GNU C.*\)$/\1/p' | sort -u)
  [[ -n $producers ]] || fail "$name: $built has no debug information to tell how it was compiled"
  while IFS= read -r p; do
    level=$(grep -oE '(^| )-O[^ ]*' <<<"$p" | tail -n 1 | tr -d ' ' || true)
    [[ $level =~ ^-O([1-3s]|fast)$ ]] || fail "$name: not optimised (${level:-no -O}): $p"
  done <<<"$producers"
  echo "$name: compiled with: $(sed 's/.* \(-O[^ ]*\).*/\1/' <<<"$producers" | sort -u | tr '\n' ' ')"

  # Stripped: no debug section and no symbol table, and the same code as the
  # build tree's library.
  local sections bad
  sections=$(readelf -S --wide "$lib" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p')
  bad=$(grep -E '^\.(debug|zdebug|symtab|strtab)' <<<"$sections" || true)
  [[ -z $bad ]] || fail "$name: the installed library is not stripped: $(tr '\n' ' ' <<<"$bad")"
  objcopy -O binary --only-section=.text "$built" "$dir/text.built"
  objcopy -O binary --only-section=.text "$lib" "$dir/text.staged"
  cmp -s "$dir/text.built" "$dir/text.staged" || fail "$name: the installed library's code is not the build tree's"
  rm -f "$dir/text.built" "$dir/text.staged"

  # One dynamic symbol.
  run "$dir/exports.log" sh "$src/tests/driver_entry/check_exports.sh" "$lib"

  # Every needed library and every symbol resolves.
  local ldd_out
  ldd_out=$(ldd -r "$lib" 2>&1) || fail "$name: ldd -r $lib: $ldd_out"
  ! grep -Eq 'not found|undefined symbol' <<<"$ldd_out" ||
    fail "$name: unresolved: $(grep -E 'not found|undefined symbol' <<<"$ldd_out")"

  # Hardened. Relocations: a GNU_RELRO segment, and every symbol bound at
  # load time (DT_FLAGS BIND_NOW or DT_FLAGS_1 NOW), so that the whole GOT
  # is read-only.
  readelf -lW "$lib" | grep -q 'GNU_RELRO' ||
    fail "$name: $lib has no GNU_RELRO segment (not linked with -z relro)"
  readelf -dW "$lib" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
    fail "$name: $lib is not bound at load time (no BIND_NOW: not linked with -z now):
$(readelf -dW "$lib" | grep -E 'FLAGS' || echo '  no FLAGS entry')"
  # Stack protector and fortified calls: what the library imports.
  local imports chk
  imports=$(readelf --dyn-syms -W "$lib" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
  grep -qx '__stack_chk_fail' <<<"$imports" ||
    fail "$name: $lib does not import __stack_chk_fail (no stack protector)"
  chk=$(grep -E '^__.*_chk$' <<<"$imports" | grep -vx '__stack_chk_fail' | tr '\n' ' ' || true)
  [[ -n $chk ]] || fail "$name: $lib imports no fortified libc function (__*_chk): not built with _FORTIFY_SOURCE"
  # No absolute path of the source or build tree (file names of log records
  # and assertions, debug paths): they are relative to the source tree.
  local path found=""
  for path in "$src" "$(readlink -f "$build")"; do
    found+=$(strings -a "$lib" | grep -F "$path/" | head -n 3 || true)
  done
  [[ -z $found ]] || fail "$name: $lib holds absolute build paths, e.g.:
$found"
  # The source file names it holds (log records name their call sites) are
  # paths relative to the source tree.
  local names n
  names=$(strings -a "$lib" | grep -E '^[^ ]*/[^ ]*\.(c|cc|cpp|h|hpp)$' | sort -u || true)
  [[ -n $names ]] || fail "$name: $lib names no source file (its log records name their call sites)"
  while IFS= read -r n; do
    [[ $n != /* && -f $src/$n ]] || fail "$name: $lib names a source file by a path not relative to the source tree: $n"
  done <<<"$names"
  echo "$name: hardened: GNU_RELRO, BIND_NOW, __stack_chk_fail, ${chk}no build paths"

  # The path the driver's sources are compiled to read (VXBIO_CONFIG_PATH), as
  # the build recorded every compile command.
  local read_paths
  read_paths=$(grep -o 'VXBIO_CONFIG_PATH=[^ ]*' "$build/compile_commands.json" | sed 's/^[^"]*"//; s/[\\"].*//' |
               tr -s / | sort -u)
  [[ $read_paths == "$fixed_config" ]] ||
    fail "$name: the driver is built to read its configuration from: ${read_paths:-nothing}"
}

# 1. The README's configure. -U drops a build type left in the cache by an
# earlier run, so that the default is chosen afresh every time; the SDCP CA
# settings left by an earlier run are dropped too.
readme_args=(-U CMAKE_BUILD_TYPE -U COS_SDCP_CA_INTERMEDIATE -U COS_SDCP_CA_ROOT "$@")
build_and_stage readme "${readme_args[@]}"
check_staged readme
check_ca readme none

# 2. The same configure in another tree: the same library, byte for byte.
if [[ -n $twin_tree ]]; then
  [[ -f $twin_tree/libvexorindo_q614.so ]] || fail "twin: $twin_tree holds no built driver"
  rm -rf "$work/twin"
  mkdir -p "$work/twin"
  DESTDIR=$work/twin/stage run "$work/twin/install.log" cmake --install "$twin_tree" --strip
  check_ca twin none -
else
  BUILD_DIR=b build_and_stage twin "${readme_args[@]}"
  check_ca twin none b
fi
cmp "$work/readme/stage$drivers/libvexorindo_q614.so" "$work/twin/stage$drivers/libvexorindo_q614.so" ||
  fail "two build trees of the same sources configured the same way installed different libraries:" \
       "$(cmp -l "$work/readme/stage$drivers/libvexorindo_q614.so" "$work/twin/stage$drivers/libvexorindo_q614.so" |
          wc -l) bytes differ"
echo "twin: the same library as readme, byte for byte${twin_tree:+ (built in $twin_tree)}"

# A reinstall keeps the configuration the driver has rewritten, and says so.
stage=$work/readme/stage
changed='{ "changed": "by the driver at run time" }'
printf '%s\n' "$changed" >"$stage$fixed_config"
DESTDIR=$stage run "$work/readme/reinstall.log" cmake --install "$work/readme/build" --strip
[[ $(cat "$stage$fixed_config") == "$changed" ]] ||
  fail "a second install overwrote the changed configuration $stage$fixed_config:
$(cat "$work/readme/reinstall.log")"
grep -qF -- "-- Keeping: $stage$fixed_config (already there)" "$work/readme/reinstall.log" ||
  fail "a second install kept the configuration without saying so:
$(cat "$work/readme/reinstall.log")"
[[ -f $stage$drivers/libvexorindo_q614.so ]] || fail "the second install lost the library"
echo "readme: a reinstall keeps a changed configuration: $(grep -F -- '-- Keeping:' "$work/readme/reinstall.log")"

# 3. As a distribution builds it: its flags, given through the environment,
# replace any left in the cache by an earlier run; the SDCP CA certificates
# given.
CFLAGS=$distro_flags CXXFLAGS=$distro_flags \
  build_and_stage distro -DCMAKE_BUILD_TYPE=None -U CMAKE_C_FLAGS -U CMAKE_CXX_FLAGS \
  -DCOS_SDCP_CA_INTERMEDIATE="${ca_files[0]}" -DCOS_SDCP_CA_ROOT="${ca_files[1]}" "$@"
check_staged distro
check_ca distro given
# The distribution's fortify level is the one in force, not redefined.
levels=$(grep -oE -- '-D_FORTIFY_SOURCE=[0-9]' "$work/distro/build/compile_commands.json" | sort | uniq -c)
[[ $(wc -l <<<"$levels") == 1 && $levels == *"-D_FORTIFY_SOURCE=3" ]] ||
  fail "distro: compiled with other fortify levels than the distribution's =3: $levels"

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
echo "packaging: installed three times (README twice, distribution flags): optimised, stripped, one export, all" \
     "resolved, hardened, configuration in place and kept on reinstall, the same library from two trees, SDCP CA" \
     "certificates only where given"
