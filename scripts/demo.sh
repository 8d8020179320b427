#!/usr/bin/env bash
# The fingerprint driver in the real biometric framework, on an emulated
# module, from a fresh machine:
#   1. installs the Debian packages (scripts/setup.sh),
#   2. builds the driver and the emulated module's runner (build dir:
#      $BUILD_DIR, default build-demo),
#   3. installs the driver into a private prefix (cmake --install),
#   4. in a private mount namespace, starts a private system bus, polkitd,
#      the emulated module and the framework daemon, registers the driver
#      with biometric-config-tool, and runs enroll -> list -> verify (the
#      enrolled finger, then another one) -> identify -> search -> delete
#      through biometric-auth-client and the daemon's D-Bus interface, with
#      the framework's messages shown (the driver's own texts, in Chinese,
#      with an English gloss); the touches on the sensor are scripted,
#   5. stops everything it started and removes its private directory.
# Runs as root (packages, mount namespace). Nothing outside the build
# directory, the private directory and the namespace is changed.
#   bash scripts/demo.sh [--keep]
# --keep keeps the private directory, ${TMPDIR:-/tmp}/q614-e2e.XXXXXX (named
# at the end), with the logs of the daemon, the driver (syslog.log), the bus,
# polkit and the client under logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

if ((EUID != 0)); then
  echo "demo: run as root (it installs packages and uses a private mount namespace)" >&2
  exit 1
fi

echo "== set-up"
bash scripts/setup.sh

build=${BUILD_DIR:-build-demo}
echo "== build ($build)"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/demo-configure.log" 2>&1 ||
  { cat "$build/demo-configure.log"; exit 1; }
# Only what the run needs: the driver and the emulated module's runner.
if ! cmake --build "$build" -j"$(nproc)" --target vxbio_driver fpemu-runner >"$build/demo-build.log" 2>&1; then
  tail -n 50 "$build/demo-build.log"
  echo "demo: the build failed (whole log: $build/demo-build.log)" >&2
  exit 1
fi

# The driver's progress and result texts are its own, in Chinese, beside the
# framework's English ones: each line that shows one (alone, after a
# progress figure, or as a "message:") gets an English gloss in brackets.
# The filter ignores Ctrl-C, so that the run still stops everything it started
# and shows its last lines.
gloss() {
  trap '' INT
  awk -F'\t' '
    FNR == NR { text[$1] = $2; next }
    {
      key = $0
      sub(/^ */, "", key)
      sub(/^[0-9]+% /, "", key)
      if (!(key in text) && (i = index($0, "message: ")) > 0) key = substr($0, i + 9)
      if (key in text) print $0 "   [" text[key] "]"; else print
      fflush()
    }' <(cat <<'TEXTS'
正在打开设备	opening the device
请按压传感器	press the sensor
很好，请继续放下和抬起手指	good, keep placing and lifting the finger
很好，每次触摸时移动一下你的手指	good, move the finger a little with each touch
很好，请继续录入	good, keep going
按压过短，请稳定放置手指	touch too short, hold the finger still
图像不全，请按压传感器中心区域	partial image, press the middle of the sensor
按压过短，请再次按压	touch too short, press again
图像不佳，请清洁手指或传感器	poor image, clean the finger or the sensor
图像重复过多，请平移手指以更换采集区域	same area again, move the finger to another area
按压的指纹与已有的指纹模板重复	this finger is enrolled already
成功	success
未知错误	unknown error
参数错误	bad parameter
通信错误	communication error
权限错误	permission error
文件未找到	file not found
加载第三方库失败	cannot load a library
初始化第三方库失败	cannot initialise a library
缓冲区过小	buffer too small
内存不足	out of memory
设备连接失败	cannot connect to the device
互斥量错误	lock error
不支持的操作	operation not supported
指令无效	invalid command
传入数据无效	invalid input data
设备返回数据无效	invalid answer from the device
注册失败	enrolment failed
设备枚举失败	cannot list the devices
设备名称过长	device name too long
设备名称解析失败	cannot parse the device name
设备类型无效	invalid device type
输入缓冲区不足	input buffer too small
固件类型不支持	firmware type not supported
磁盘格式化失败	disk format failed
函数未实现	not implemented
密码操作错误	cryptographic error
操作超时	timed out
设备忙	device busy
函数无效	invalid function
验证指纹失败	fingerprint verification failed
存储已满	storage full
传感器错误	sensor error
存储错误	storage error
PIN码验证失败	PIN verification failed
操作取消	operation cancelled
PIN码已死锁	PIN locked
设备状态错误	wrong device state
TEXTS
  ) -
}

echo "== install into a private prefix, then run the framework"
bash tests/e2e/e2e.sh --runner "$build/fpemu-runner" --install-from "$build" --demo "$@" | gloss
